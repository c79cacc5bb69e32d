// Base64 (RFC 4648): the standard alphabet with padding, and the URL-safe
// alphabet.

#ifndef PLATFORM_BASE_BASE64_H_
#define PLATFORM_BASE_BASE64_H_

#include <string>
#include <string_view>

namespace base {

std::string Base64Encode(std::string_view input);
// Strict: standard alphabet, length a multiple of four with correct padding,
// no whitespace, no bits left over. `output` is untouched on failure.
bool Base64Decode(std::string_view input, std::string* output);

enum class Base64UrlPadding { kInclude, kOmit };
std::string Base64UrlEncode(std::string_view input, Base64UrlPadding padding);
// URL-safe alphabet; padding optional.
bool Base64UrlDecode(std::string_view input, std::string* output);

}  // namespace base

#endif  // PLATFORM_BASE_BASE64_H_
