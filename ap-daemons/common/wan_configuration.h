// WAN set-up from the phone application: a WAN request applied to the
// device configuration, and a PPPoE discovery probe on the WAN port.

#ifndef AP_DAEMONS_COMMON_WAN_CONFIGURATION_H_
#define AP_DAEMONS_COMMON_WAN_CONFIGURATION_H_

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/base/time.h"

namespace dbus {
class Bus;
}  // namespace dbus

namespace quorvane {
namespace ap {

class ConfigurationMonitor;

enum WanConfigurationResult {
  kWanConfigurationApplied = 0,
  kWanConfigurationUnavailable = 1,
  kWanConfigurationOnline = 2,
  kWanConfigurationMissingType = 3,
  kWanConfigurationUnexpectedType = 4,
  kWanConfigurationInvalidSettings = 5,
  kWanConfigurationApplyFailed = 6,
};

// Applies |request| ({"type": "dhcp"|"static"|"pppoe", and the type's
// settings}) to a copy of the configuration |monitor| holds and stores it
// through the controller. Refused while the device is online, unless its LAN
// conflicts with the WAN. Nothing is stored unless the result is
// kWanConfigurationApplied. Blocks on the connection manager and the
// controller.
WanConfigurationResult ApplyWanConfiguration(
    const std::shared_ptr<dbus::Bus>& bus, const nlohmann::json& request,
    const ConfigurationMonitor& monitor);

// Whether a PPPoE access concentrator answers a discovery broadcast on
// |interface| within |timeout|. Blocks for up to |timeout|.
bool ProbePppoe(const std::string& interface, base::TimeDelta timeout);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_COMMON_WAN_CONFIGURATION_H_
