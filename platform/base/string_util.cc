#include "platform/base/string_util.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <cmath>
#include <limits>
#include <type_traits>

namespace base {

namespace {

template <typename Piece>
std::vector<Piece> SplitImpl(std::string_view input,
                             std::string_view separators, bool substring,
                             WhitespaceHandling whitespace,
                             SplitResult result) {
  std::vector<Piece> out;
  auto add = [&](std::string_view piece) {
    if (whitespace == TRIM_WHITESPACE) piece = TrimWhitespaceASCII(piece);
    if (result == SPLIT_WANT_ALL || !piece.empty()) out.emplace_back(piece);
  };
  if (separators.empty()) {
    add(input);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t end = substring ? input.find(separators, start)
                           : input.find_first_of(separators, start);
    if (end == std::string_view::npos) {
      add(input.substr(start));
      break;
    }
    add(input.substr(start, end - start));
    start = end + (substring ? separators.size() : 1);
  }
  return out;
}

template <typename T>
bool ParseInteger(std::string_view input, T* output, int base = 10) {
  if (input.empty()) return false;
  size_t i = 0;
  bool negative = false;
  if (input[0] == '+' || input[0] == '-') {
    negative = input[0] == '-';
    if (negative && !std::is_signed_v<T>) return false;
    ++i;
  }
  if (i == input.size()) return false;
  using U = std::make_unsigned_t<T>;
  // Magnitude limit: for negative signed values one more than max.
  U limit = negative ? static_cast<U>(std::numeric_limits<T>::max()) + 1
                     : static_cast<U>(std::numeric_limits<T>::max());
  U value = 0;
  for (; i < input.size(); ++i) {
    char c = input[i];
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return false;
    if (value > (limit - digit) / base) return false;
    value = value * base + digit;
  }
  if (negative) {
    *output = static_cast<T>(0 - value);
  } else {
    *output = static_cast<T>(value);
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char ToLower(char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

}  // namespace

std::vector<std::string> SplitString(std::string_view input,
                                     std::string_view separators,
                                     WhitespaceHandling whitespace,
                                     SplitResult result) {
  return SplitImpl<std::string>(input, separators, false, whitespace, result);
}

std::vector<std::string_view> SplitStringPiece(std::string_view input,
                                               std::string_view separators,
                                               WhitespaceHandling whitespace,
                                               SplitResult result) {
  return SplitImpl<std::string_view>(input, separators, false, whitespace,
                                     result);
}

std::vector<std::string> SplitStringUsingSubstr(std::string_view input,
                                                std::string_view delimiter,
                                                WhitespaceHandling whitespace,
                                                SplitResult result) {
  return SplitImpl<std::string>(input, delimiter, true, whitespace, result);
}

std::string_view TrimString(std::string_view input, std::string_view trim_chars,
                            TrimPositions positions) {
  size_t begin = 0, end = input.size();
  if (positions & TRIM_LEADING) {
    begin = input.find_first_not_of(trim_chars);
    if (begin == std::string_view::npos) return std::string_view();
  }
  if (positions & TRIM_TRAILING) {
    size_t last = input.find_last_not_of(trim_chars);
    if (last == std::string_view::npos) return std::string_view();
    end = last + 1;
  }
  return begin < end ? input.substr(begin, end - begin) : std::string_view();
}

std::string_view TrimWhitespaceASCII(std::string_view input,
                                     TrimPositions positions) {
  return TrimString(input, kWhitespaceASCII, positions);
}

std::string TrimWhitespace(std::string_view input) {
  return std::string(TrimWhitespaceASCII(input));
}

bool StringToInt(std::string_view input, int* output) {
  return ParseInteger(input, output);
}
bool StringToInt64(std::string_view input, int64_t* output) {
  return ParseInteger(input, output);
}
bool StringToUint(std::string_view input, unsigned* output) {
  return ParseInteger(input, output);
}
bool StringToUint64(std::string_view input, uint64_t* output) {
  return ParseInteger(input, output);
}
bool StringToSizeT(std::string_view input, size_t* output) {
  return ParseInteger(input, output);
}

bool HexStringToUInt64(std::string_view input, uint64_t* output) {
  if (input.size() > 2 && input[0] == '0' &&
      (input[1] == 'x' || input[1] == 'X'))
    input.remove_prefix(2);
  if (input.empty() || input[0] == '+' || input[0] == '-') return false;
  return ParseInteger(input, output, 16);
}

bool StringToDouble(std::string_view input, double* output) {
  if (input.empty()) return false;
  // Only a plain decimal number: strtod would also take hex, "inf", "nan"
  // and leading whitespace.
  for (char c : input) {
    if (!(IsAsciiDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' ||
          c == '-'))
      return false;
  }
  std::string copy(input);
  char* end = nullptr;
  errno = 0;
  double value = strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || !std::isfinite(value) ||
      errno == ERANGE) {
    return false;
  }
  *output = value;
  return true;
}

std::string StringPrintV(const char* format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char buf[256];
  int n = vsnprintf(buf, sizeof(buf), format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof(buf)) return std::string(buf, n);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(out.data(), out.size(), format, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string StringPrintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string out = StringPrintV(format, ap);
  va_end(ap);
  return out;
}

void StringAppendF(std::string* dst, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  dst->append(StringPrintV(format, ap));
  va_end(ap);
}

std::string ToLowerASCII(std::string_view input) {
  std::string out(input);
  for (char& c : out) c = ToLower(c);
  return out;
}

std::string ToUpperASCII(std::string_view input) {
  std::string out(input);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c -= 32;
  return out;
}

bool EqualsCaseInsensitiveASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  return true;
}

bool StartsWith(std::string_view str, std::string_view prefix,
                CompareCase compare) {
  if (prefix.size() > str.size()) return false;
  std::string_view head = str.substr(0, prefix.size());
  return compare == CompareCase::SENSITIVE
             ? head == prefix
             : EqualsCaseInsensitiveASCII(head, prefix);
}

bool EndsWith(std::string_view str, std::string_view suffix,
              CompareCase compare) {
  if (suffix.size() > str.size()) return false;
  std::string_view tail = str.substr(str.size() - suffix.size());
  return compare == CompareCase::SENSITIVE
             ? tail == suffix
             : EqualsCaseInsensitiveASCII(tail, suffix);
}

void ReplaceSubstringsAfterOffset(std::string* str, size_t offset,
                                  std::string_view find,
                                  std::string_view replace) {
  if (find.empty()) return;
  size_t pos = offset;
  while ((pos = str->find(find, pos)) != std::string::npos) {
    str->replace(pos, find.size(), replace);
    pos += replace.size();
  }
}

std::string HexEncode(const void* bytes, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  const auto* p = static_cast<const uint8_t*>(bytes);
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  return HexEncode(bytes.data(), bytes.size());
}

bool HexDecode(std::string_view hex, std::string* bytes) {
  if (hex.size() % 2 != 0) return false;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  *bytes = std::move(out);
  return true;
}

bool HexStringToBytes(std::string_view hex, std::vector<uint8_t>* bytes) {
  std::string out;
  if (!HexDecode(hex, &out)) return false;
  bytes->assign(out.begin(), out.end());
  return true;
}

bool IsStringUTF8(std::string_view input) {
  const auto* s = reinterpret_cast<const uint8_t*>(input.data());
  size_t n = input.size(), i = 0;
  while (i < n) {
    uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp, min;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

namespace {

void AppendEscaped(unsigned char c, std::string* out) {
  switch (c) {
    case '\n':
      *out += "\\n";
      return;
    case '\r':
      *out += "\\r";
      return;
    case '\t':
      *out += "\\t";
      return;
  }
  char buf[5];
  snprintf(buf, sizeof(buf), "\\x%02x", c);
  *out += buf;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string Quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (IsControl(c)) {
      AppendEscaped(c, &out);
    } else {
      out += static_cast<char>(c);  // Printable, or part of UTF-8.
    }
  }
  out += '"';
  return out;
}

std::string EscapeControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (IsControl(c) && c != '\t')
      AppendEscaped(c, &out);
    else
      out += static_cast<char>(c);
  }
  return out;
}

bool IsStringASCII(std::string_view input) {
  for (char c : input)
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  return true;
}

}  // namespace base
