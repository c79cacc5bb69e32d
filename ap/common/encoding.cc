#include "ap/common/encoding.h"

#include "platform/base/base64.h"
#include "platform/base/sha256.h"

namespace quorvane {
namespace ap {

std::string Base64UrlEncode(const std::string& input) {
  return base::Base64UrlEncode(input, base::Base64UrlPadding::kInclude);
}

std::string Sha256HexString(const std::string& input) {
  return base::SHA256HashHex(input);
}

}  // namespace ap
}  // namespace quorvane
