// Picks the attributes the monitor keeps out of a UPnP device description:
// the texts of a few elements directly inside the top-level <device>.

#ifndef AP_DAEMONS_MONITOR_PARSERS_DEVICE_DESCRIPTION_H_
#define AP_DAEMONS_MONITOR_PARSERS_DEVICE_DESCRIPTION_H_

#include <cstddef>
#include <map>
#include <string>

namespace quorvane {
namespace ap {

// The element names kept, in no particular order.
extern const char* const kDeviceAttributeNames[5];
// Longer texts are not kept.
constexpr size_t kMaxDeviceAttributeLength = 100;

// Name -> trimmed text of every kept element of /root/device/ whose text has
// 1 to 100 bytes; a later element of a name replaces an earlier one. A
// document that breaks off keeps the elements before the break; one that is
// refused (not XML, declared entities) gives none.
std::map<std::string, std::string> ReadDeviceAttributes(
    const std::string& description);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PARSERS_DEVICE_DESCRIPTION_H_
