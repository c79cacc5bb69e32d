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
    LOG(WARNING) << "Failed to retrieve configuration from controller";
    return false;
  }
  if (!IsSetupActive(*current)) {
    LOG(WARNING) << "Unable to activate station mode when not in setup mode";
    return false;
  }
  std::string ssid, psk;
  if (!GetStringMember(request, "ssid", &ssid) ||
      !GetStringMember(request, "psk", &psk)) {
    LOG(WARNING) << "Missing ssid or psk";
    return false;
  }
  DeviceConfiguration next = *current;
  next.mutable_group_setup_network()->set_ssid(ssid);
  next.mutable_group_setup_network()->set_psk(psk);
  if (!SetDeviceConfiguration(bus, next)) {
    LOG(WARNING) << "Failed to apply updated configuration";
    return false;
  }
  return true;
}

}  // namespace ap
}  // namespace quorvane
