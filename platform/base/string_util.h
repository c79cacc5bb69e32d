// String helpers: splitting, trimming, strict number parsing, formatting,
// joining, ASCII case, hex and UTF-8 checks.

#ifndef PLATFORM_BASE_STRING_UTIL_H_
#define PLATFORM_BASE_STRING_UTIL_H_

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

enum WhitespaceHandling { KEEP_WHITESPACE, TRIM_WHITESPACE };
enum SplitResult { SPLIT_WANT_ALL, SPLIT_WANT_NONEMPTY };

// Splits at any of the characters in `separators`. With TRIM_WHITESPACE each
// piece is trimmed of ASCII whitespace; with SPLIT_WANT_NONEMPTY empty pieces
// (after trimming) are dropped. An empty input gives no piece with
// SPLIT_WANT_NONEMPTY and one empty piece otherwise.
std::vector<std::string> SplitString(std::string_view input,
                                     std::string_view separators,
                                     WhitespaceHandling whitespace,
                                     SplitResult result);
std::vector<std::string_view> SplitStringPiece(std::string_view input,
                                               std::string_view separators,
                                               WhitespaceHandling whitespace,
                                               SplitResult result);
// Splits at every occurrence of the string `delimiter`.
std::vector<std::string> SplitStringUsingSubstr(std::string_view input,
                                                std::string_view delimiter,
                                                WhitespaceHandling whitespace,
                                                SplitResult result);

enum TrimPositions {
  TRIM_NONE = 0,
  TRIM_LEADING = 1,
  TRIM_TRAILING = 2,
  TRIM_ALL = 3
};
constexpr char kWhitespaceASCII[] = " \t\n\v\f\r";

std::string_view TrimString(std::string_view input, std::string_view trim_chars,
                            TrimPositions positions = TRIM_ALL);
std::string_view TrimWhitespaceASCII(std::string_view input,
                                     TrimPositions positions = TRIM_ALL);
std::string TrimWhitespace(std::string_view input);

// Strict conversions: the whole text must be the number, without
// surrounding whitespace, within range. An optional leading '+' or (for
// signed types) '-' is accepted. On failure the output is left as is.
bool StringToInt(std::string_view input, int* output);
bool StringToInt64(std::string_view input, int64_t* output);
bool StringToUint(std::string_view input, unsigned* output);
bool StringToUint64(std::string_view input, uint64_t* output);
bool StringToSizeT(std::string_view input, size_t* output);
// Decimal notation with optional exponent; no hex, infinity or NaN.
bool StringToDouble(std::string_view input, double* output);
// Hexadecimal with an optional "0x"; no sign.
bool HexStringToUInt64(std::string_view input, uint64_t* output);

std::string StringPrintf(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
std::string StringPrintV(const char* format, va_list ap)
    __attribute__((format(printf, 1, 0)));
void StringAppendF(std::string* dst, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

template <typename Container>
std::string JoinString(const Container& parts, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) out.append(separator.data(), separator.size());
    first = false;
    out.append(std::string_view(part));
  }
  return out;
}
inline std::string JoinString(std::initializer_list<std::string_view> parts,
                              std::string_view separator) {
  return JoinString<std::initializer_list<std::string_view>>(parts, separator);
}

std::string ToLowerASCII(std::string_view input);
std::string ToUpperASCII(std::string_view input);
bool EqualsCaseInsensitiveASCII(std::string_view a, std::string_view b);

enum class CompareCase { SENSITIVE, INSENSITIVE_ASCII };
bool StartsWith(std::string_view str, std::string_view prefix,
                CompareCase compare = CompareCase::SENSITIVE);
bool EndsWith(std::string_view str, std::string_view suffix,
              CompareCase compare = CompareCase::SENSITIVE);

// Replaces every `find` at or after `offset` with `replace`.
void ReplaceSubstringsAfterOffset(std::string* str, size_t offset,
                                  std::string_view find,
                                  std::string_view replace);

// Upper-case hex, two digits per byte.
std::string HexEncode(const void* bytes, size_t size);
std::string HexEncode(std::string_view bytes);
// Accepts upper and lower case; fails on odd length or other characters.
bool HexDecode(std::string_view hex, std::string* bytes);
bool HexStringToBytes(std::string_view hex, std::vector<uint8_t>* bytes);

// Well-formed UTF-8: no overlong forms, surrogates or code points beyond
// U+10FFFF.
bool IsStringUTF8(std::string_view input);

// For outside text in log lines and messages: |text| in double quotes, with
// quotes, backslashes and control bytes escaped (\n, \t, \x01, ...), so
// that it can neither end the line nor be taken for the text around it.
std::string Quoted(std::string_view text);
// Control bytes (but tabs) escaped as Quoted does, nothing else touched: what
// a log writer applies to every line so that no line can hold a second one.
std::string EscapeControlCharacters(std::string_view text);
bool IsStringASCII(std::string_view input);

inline bool IsAsciiWhitespace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
inline bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsHexDigit(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace base

#endif  // PLATFORM_BASE_STRING_UTIL_H_
