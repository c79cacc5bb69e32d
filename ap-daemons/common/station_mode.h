// Station mode during set-up: the phone names a wireless network for the
// node to join as a client.

#ifndef AP_DAEMONS_COMMON_STATION_MODE_H_
#define AP_DAEMONS_COMMON_STATION_MODE_H_

#include <nlohmann/json_fwd.hpp>

namespace dbus {
class Bus;
}  // namespace dbus

namespace quorvane {
namespace ap {

class ConfigurationMonitor;

// Stores the "ssid" and "psk" of |request| as the group set-up network of a
// copy of the configuration |monitor| holds. Only while set-up is active;
// false, with nothing stored, on any refusal. Blocks on the controller.
bool ActivateStationMode(dbus::Bus* bus, const nlohmann::json& request,
                         const ConfigurationMonitor& monitor);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_COMMON_STATION_MODE_H_
