#ifndef AP_COMMON_ENCODING_H_
#define AP_COMMON_ENCODING_H_

#include <string>

namespace quorvane {
namespace ap {

// Standard Base64 with '+' and '/' replaced by '-' and '_'; the '=' padding
// stays.
std::string Base64UrlEncode(const std::string& input);

// The SHA-256 digest of |input| as 64 upper-case hexadecimal digits.
std::string Sha256HexString(const std::string& input);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_COMMON_ENCODING_H_
