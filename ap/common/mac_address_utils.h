#ifndef AP_COMMON_MAC_ADDRESS_UTILS_H_
#define AP_COMMON_MAC_ADDRESS_UTILS_H_

#include <string>

#include "ap/common/mac_address.h"

namespace quorvane {
namespace ap {

// Reads the interface's own address from sysfs.
bool ReadMacAddress(const std::string& interface_name, MacAddress* out);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_COMMON_MAC_ADDRESS_UTILS_H_
