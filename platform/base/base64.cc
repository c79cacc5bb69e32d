#include "platform/base/base64.h"

#include <cstdint>

namespace base {

namespace {

constexpr char kStandard[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view input, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((input.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const uint8_t*>(input.data());
  size_t i = 0;
  for (; i + 3 <= input.size(); i += 3) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = input.size() - i;
  if (rest > 0) {
    uint32_t v = p[i] << 16;
    if (rest == 2) v |= p[i + 1] << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

int Value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

bool Decode(std::string_view input, bool url, bool padding_required,
            std::string* output) {
  size_t pad = 0;
  if (input.size() % 4 == 0) {
    while (pad < 2 && pad < input.size() &&
           input[input.size() - 1 - pad] == '=')
      ++pad;
  } else if (padding_required) {
    return false;
  }
  std::string_view body = input.substr(0, input.size() - pad);
  if (body.size() % 4 == 1) return false;
  if (pad > 0 && (body.size() + pad) % 4 != 0) return false;

  std::string out;
  out.reserve(body.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    int v = Value(c, url);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Bits left in the last character must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return false;
  *output = std::move(out);
  return true;
}

}  // namespace

std::string Base64Encode(std::string_view input) {
  return Encode(input, kStandard, true);
}

bool Base64Decode(std::string_view input, std::string* output) {
  return Decode(input, false, true, output);
}

std::string Base64UrlEncode(std::string_view input, Base64UrlPadding padding) {
  return Encode(input, kUrlSafe, padding == Base64UrlPadding::kInclude);
}

bool Base64UrlDecode(std::string_view input, std::string* output) {
  return Decode(input, true, false, output);
}

}  // namespace base
