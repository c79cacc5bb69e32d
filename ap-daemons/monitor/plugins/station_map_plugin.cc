#include "ap-daemons/monitor/plugins/station_map_plugin.h"

#include <string>
#include <vector>

#include "ap-daemons/monitor/monitor.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap/common/tessaly_command_proxy.h"
#include "platform/base/logging.h"
#include "platform/stavro/error.h"

namespace quorvane {
namespace ap {

StationMapPlugin::StationMapPlugin() = default;
StationMapPlugin::~StationMapPlugin() = default;

void StationMapPlugin::Start() {
  monitor()->RegisterZeqCommand(
      kCommandName, [weak = weak_factory_.GetWeakPtr()](
                        org::salvetto::Tessaly::CommandProxyInterface* command) {
        if (weak) weak->OnGetStationMacAddresses(command);
      });
}

void StationMapPlugin::Stop() { monitor()->UnregisterZeqCommand(kCommandName); }

void StationMapPlugin::OnGetStationMacAddresses(
    org::salvetto::Tessaly::CommandProxyInterface* command) {
  std::vector<std::string> ids;
  auto it = command->parameters().find("_ids");
  if (it != command->parameters().end()) {
    ids = it->second.TryGet<std::vector<std::string>>();
  }
  std::vector<std::string> mac_addresses;
  mac_addresses.reserve(ids.size());
  for (const std::string& id : ids) {
    MacAddress mac_address;
    if (!monitor()->station_map()->GetMacAddress(id, &mac_address)) {
      LOG(WARNING) << "Unknown station ID: " << id;
      command->Abort("", "", nullptr);
      return;
    }
    mac_addresses.push_back(mac_address.ToHexString());
  }
  stavro::ErrorPtr error;
  if (!command->Complete({{"_macAddresses", mac_addresses}}, &error)) {
    LOG(WARNING) << "SetResults failed: "
                 << (error ? error->GetMessage() : std::string());
    command->Abort("", "", nullptr);
  }
}

}  // namespace ap
}  // namespace quorvane
