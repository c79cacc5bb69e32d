#include "ap-daemons/common/station_mode.h"

#include <nlohmann/json.hpp>
#include <string>

#include "ap-daemons/common/configuration_monitor.h"
#include "ap-daemons/common/configuration_writer.h"
#include "ap-daemons/common/local_api_server.h"
#include "ap-daemons/common/setup_network.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

bool ActivateStationMode(dbus::Bus* bus, const nlohmann::json& request,
                         const ConfigurationMonitor& monitor) {
  const DeviceConfiguration* current = monitor.GetConfiguration();
  if (!current) {
    LOG_LIMITED(WARNING) << "Failed to retrieve configuration from controller";
    return false;
  }
  if (!IsSetupActive(*current)) {
    LOG_LIMITED(WARNING)
        << "Unable to activate station mode when not in setup mode";
    return false;
  }
  std::string ssid, psk;
  // An SSID has at most 32 bytes, a WPA passphrase 63 (64 hexadecimal
  // digits for a raw key).
  if (!GetTextMember(request, "ssid", 32, &ssid) ||
      !GetTextMember(request, "psk", 64, &psk)) {
    LOG_LIMITED(WARNING) << "Missing or invalid ssid or psk";
    return false;
  }
  DeviceConfiguration next = *current;
  next.mutable_group_setup_network()->set_ssid(ssid);
  next.mutable_group_setup_network()->set_psk(psk);
  if (!SetDeviceConfiguration(bus, next)) {
    LOG_LIMITED(WARNING) << "Failed to apply updated configuration";
    return false;
  }
  return true;
}

}  // namespace ap
}  // namespace quorvane
