#include "ap-daemons/monitor/plugins/client_wireless_interface_plugin.h"

#include <linux/nl80211.h>

#include <utility>

#include "ap-daemons/common/nl80211_manager.h"
#include "ap-daemons/common/nl80211_station.h"
#include "ap-daemons/monitor/monitor.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap/common/mac_address.h"
#include "ap/common/network_interfaces.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/log_rate_limit.h"
#include "platform/base/logging.h"
#include "platform/kestro/nl80211_message.h"

namespace quorvane {
namespace ap {

ClientWirelessInterfacePlugin::ClientWirelessInterfacePlugin(
    std::set<std::string> interfaces)
    : ClientWirelessInterfacePlugin(std::move(interfaces),
                                    std::make_unique<NetworkInterfaces>()) {}

ClientWirelessInterfacePlugin::ClientWirelessInterfacePlugin(
    std::set<std::string> interfaces,
    std::unique_ptr<NetworkInterfaces> network_interfaces)
    : interfaces_(std::move(interfaces)),
      nl80211_manager_(std::make_unique<Nl80211Manager>()),
      network_interfaces_(std::move(network_interfaces)) {}

ClientWirelessInterfacePlugin::~ClientWirelessInterfacePlugin() = default;

void ClientWirelessInterfacePlugin::ClearWirelessInterface(Station* station) {
  station->clear_wireless();
  station->clear_wireless_interface();
}

void ClientWirelessInterfacePlugin::OnNl80211PluginStarted() {
  // What was recorded before this start may have left while we were away;
  // the dumps below bring back whoever is still associated.
  monitor()->station_map()->ForEachStation(
      [](Station* station) { ClearWirelessInterface(station); });
  base::WeakPtr<ClientWirelessInterfacePlugin> weak =
      weak_factory_.GetWeakPtr();
  for (const std::string& name : interfaces_) {
    nl80211_manager_->GetStations(
        name, monitor()->netlink_manager(),
        [weak](const Nl80211Station& station) {
          if (weak) weak->OnStationInfo(station);
        },
        &Nl80211Manager::LogError);
  }
}

void ClientWirelessInterfacePlugin::OnBroadcastMessage(
    const kestro::Nl80211Message& message) {
  switch (message.command()) {
    case NL80211_CMD_NEW_STATION: {
      // The station is usually not authorized yet when it associates.
      auto event = std::make_shared<kestro::Nl80211Message>(message);
      base::WeakPtr<ClientWirelessInterfacePlugin> weak =
          weak_factory_.GetWeakPtr();
      monitor()->PostDelayedTask(
          [weak, event] {
            if (weak) weak->RequestStationForEvent(*event);
          },
          kLookupDelay);
      break;
    }
    case NL80211_CMD_DEL_STATION:
      OnStationDeleted(message);
      break;
    default:
      break;
  }
}

void ClientWirelessInterfacePlugin::OnStationDeleted(
    const kestro::Nl80211Message& message) {
  kestro::ByteString bytes;
  if (!message.const_attributes()->GetRawAttributeValue(NL80211_ATTR_MAC,
                                                        &bytes)) {
    LOG(WARNING) << "Failed to get MAC for deleted station.";
    return;
  }
  MacAddress mac;
  if (!MacAddress::ParseFromByteString(bytes, &mac)) {
    LOG_LIMITED(WARNING) << "Ignoring a deleted station whose address has "
                         << bytes.GetLength() << " bytes";
    return;
  }
  MutableStationMap* map = monitor()->station_map();
  Station* station = map->FindStation(mac);
  if (!station) return;
  uint32_t index = 0;
  if (!message.const_attributes()->GetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                                        &index)) {
    LOG(INFO) << "Failed to get interface index for deleted station.";
    return;
  }
  std::string name;
  if (!network_interfaces_->GetInterfaceName(static_cast<int>(index),
                                             &name)) {
    LOG(WARNING) << "Failed to get interface name for station.";
    return;
  }
  if (!interfaces_.count(name)) return;
  // A station that roamed is often announced gone from its old interface
  // after its association on the new one was recorded.
  if (station->wireless_interface() != name) {
    LOG(INFO) << "station delete message on interace " << name
              << " while connected to " << station->wireless_interface();
    return;
  }
  ClearWirelessInterface(station);
  station->set_connected(false);
  map->ScheduleSync();
}

void ClientWirelessInterfacePlugin::RequestStationForEvent(
    const kestro::Nl80211Message& message) {
  base::WeakPtr<ClientWirelessInterfacePlugin> weak =
      weak_factory_.GetWeakPtr();
  nl80211_manager_->GetStationForEvent(
      message, monitor()->netlink_manager(),
      [weak](const Nl80211Station& station) {
        if (weak) weak->OnStationInfo(station);
      },
      &Nl80211Manager::LogError);
}

void ClientWirelessInterfacePlugin::OnStationInfo(
    const Nl80211Station& station) {
  if (!station.IsAuthorized()) {
    LOG(WARNING) << "Unauthorized station on network.";
    return;
  }
  std::string name;
  if (!network_interfaces_->GetInterfaceName(
          static_cast<int>(station.GetInterfaceIndex()), &name)) {
    LOG(WARNING) << "Failed to get interface name for station.";
    return;
  }
  if (!interfaces_.count(name)) return;
  MutableStationMap* map = monitor()->station_map();
  Station* record = map->FindOrAddStation(station.GetMacAddress());
  record->set_wireless(true);
  record->set_wireless_interface(name);
  record->set_connected(true);
  map->ScheduleSync();
}

}  // namespace ap
}  // namespace quorvane
