#include "ap/common/mac_address_utils.h"

#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"

namespace quorvane {
namespace ap {

bool ReadMacAddress(const std::string& interface_name, MacAddress* out) {
  const std::string path =
      base::RootedPath("/sys/class/net/" + interface_name + "/address")
          .string();
  std::string text;
  if (!base::ReadFileToString(path, &text)) {
    LOG(WARNING) << "Unable to read interface mac address";
    return false;
  }
  return MacAddress::ParseFromString(
      std::string(base::TrimWhitespaceASCII(text)), out);
}

}  // namespace ap
}  // namespace quorvane
