#include "ap-daemons/monitor/plugins/neighbor_plugin.h"

#include <linux/neighbour.h>
#include <linux/nl80211.h>
#include <sys/socket.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "ap-daemons/common/nl80211_manager.h"
#include "ap-daemons/common/nl80211_station.h"
#include "ap-daemons/monitor/monitor.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap/common/network_interfaces.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/logging.h"
#include "platform/kestro/nl80211_message.h"
#include "platform/kestro/rtnl_handler.h"
#include "platform/kestro/rtnl_listener.h"
#include "platform/kestro/rtnl_message.h"

namespace quorvane {
namespace ap {

namespace {

constexpr size_t kMacLength = 6;

bool Contains(const std::vector<int>& indices, int index) {
  return std::find(indices.begin(), indices.end(), index) != indices.end();
}

}  // namespace

NeighborPlugin::NeighborPlugin(std::vector<std::string> bridges,
                               std::vector<std::string> wired_ports,
                               std::unordered_set<std::string> ap_interfaces,
                               kestro::RTNLHandler* rtnl_handler)
    : NeighborPlugin(std::move(bridges), std::move(wired_ports),
                     std::move(ap_interfaces), rtnl_handler,
                     std::make_unique<NetworkInterfaces>(),
                     std::make_unique<Nl80211Manager>(),
                     std::make_unique<TimeProvider>()) {}

NeighborPlugin::NeighborPlugin(
    std::vector<std::string> bridges, std::vector<std::string> wired_ports,
    std::unordered_set<std::string> ap_interfaces,
    kestro::RTNLHandler* rtnl_handler,
    std::unique_ptr<NetworkInterfaces> network_interfaces,
    std::unique_ptr<Nl80211Manager> nl80211_manager,
    std::unique_ptr<TimeProvider> time_provider)
    : bridges_(std::move(bridges)),
      wired_ports_(std::move(wired_ports)),
      ap_interfaces_(std::move(ap_interfaces)),
      rtnl_handler_(rtnl_handler),
      nl80211_manager_(std::move(nl80211_manager)),
      network_interfaces_(std::move(network_interfaces)),
      time_provider_(std::move(time_provider)) {}

NeighborPlugin::~NeighborPlugin() = default;

void NeighborPlugin::OnNl80211PluginStarted() {
  network_interfaces_->GetInterfaceIndices(bridges_, &bridge_indices_);
  network_interfaces_->GetInterfaceIndices(wired_ports_, &wired_port_indices_);
  base::WeakPtr<NeighborPlugin> weak = weak_factory_.GetWeakPtr();
  neighbor_listener_.reset();
  neighbor_listener_ = std::make_unique<kestro::RTNLListener>(
      kestro::RTNLHandler::kRequestNeighbor,
      [weak](const kestro::RTNLMessage& message) {
        if (weak) weak->OnNeighborMessage(message);
      },
      rtnl_handler_);
  RefreshStations();
  refresh_timer_.Start(kRefreshInterval, [weak] {
    if (weak) weak->RefreshStations();
  });
  last_seen_timer_.Start(kLastSeenInterval, [weak] {
    if (weak) weak->UpdateLastSeenTimes();
  });
}

void NeighborPlugin::OnBroadcastMessage(const kestro::Nl80211Message& message) {
  uint32_t index = 0;
  if (!GetInterfaceIndex(message, &index)) return;
  std::string name;
  if (!network_interfaces_->GetInterfaceName(static_cast<int>(index), &name)) {
    return;
  }
  if (!ap_interfaces_.count(name)) return;
  switch (message.command()) {
    case NL80211_CMD_NEW_STATION: {
      // A station is rarely authorized the moment it associates.
      auto event = std::make_shared<kestro::Nl80211Message>(message);
      base::WeakPtr<NeighborPlugin> weak = weak_factory_.GetWeakPtr();
      monitor()->PostDelayedTask(
          [weak, event] {
            if (weak) weak->QueryStation(*event);
          },
          kLookupDelay);
      break;
    }
    case NL80211_CMD_DEL_STATION: {
      kestro::ByteString mac;
      if (!message.const_attributes()->GetRawAttributeValue(NL80211_ATTR_MAC,
                                                            &mac) ||
          mac.GetLength() != kMacLength) {
        return;
      }
      UpdateStation(monitor()->station_map()->FindOrAddStation(MacAddress(mac)),
                    /*connected=*/false, name);
      break;
    }
    default:
      break;
  }
}

void NeighborPlugin::QueryStation(const kestro::Nl80211Message& message) {
  base::WeakPtr<NeighborPlugin> weak = weak_factory_.GetWeakPtr();
  nl80211_manager_->GetStationForEvent(
      message, monitor()->netlink_manager(),
      [weak](const Nl80211Station& station) {
        if (weak) weak->OnStationInfo(station);
      },
      &Nl80211Manager::LogError);
}

void NeighborPlugin::RequestStations() {
  if (rtnl_handler_) {
    rtnl_handler_->RequestDump(kestro::RTNLHandler::kRequestNeighbor |
                               kestro::RTNLHandler::kRequestBridgeNeighbor);
  }
  base::WeakPtr<NeighborPlugin> weak = weak_factory_.GetWeakPtr();
  for (const std::string& name : ap_interfaces_) {
    if (!nl80211_manager_->GetStations(
            name, monitor()->netlink_manager(),
            [weak](const Nl80211Station& station) {
              if (weak) weak->OnStationInfo(station);
            },
            &Nl80211Manager::LogError)) {
      LOG(WARNING) << "Unable to get stations on interface: " << name;
    }
  }
}

void NeighborPlugin::OnStationInfo(const Nl80211Station& station) {
  if (!station.IsAuthorized()) {
    LOG(WARNING) << "Unauthorized station on network";
    return;
  }
  Station* record =
      monitor()->station_map()->FindOrAddStation(station.GetMacAddress());
  std::string name;
  if (!network_interfaces_->GetInterfaceName(
          static_cast<int>(station.GetInterfaceIndex()), &name)) {
    return;
  }
  UpdateStation(record, /*connected=*/true, name);
}

void NeighborPlugin::UpdateStation(Station* station, bool connected,
                                   const std::string& interface_name) {
  station->set_connected(connected);
  station->set_wireless(!interface_name.empty());
  station->set_wireless_interface(interface_name);
  station->clear_ip_addresses();
  if (connected) {
    auto neighbor = neighbors_.find(MacAddress(station->mac_address()));
    if (neighbor != neighbors_.end()) {
      station->add_ip_addresses(neighbor->second.ToString());
    }
    const int64_t now = NowSeconds();
    if (now > station->last_seen_seconds_since_epoch()) {
      station->set_last_seen_seconds_since_epoch(static_cast<int32_t>(now));
    }
  }
  monitor()->station_map()->ScheduleSync();
}

void NeighborPlugin::PruneToStationMap() {
  MutableStationMap* map = monitor()->station_map();
  map->PruneToStations(&wired_stations_);
  map->PruneToStations(&neighbors_);
}

void NeighborPlugin::PruneIfPastTheCap() {
  // The maps are keyed by what anyone on the LAN can make up: they hold no
  // more than the station map keeps, with some slack so that a flood costs
  // one pass over them every so many messages, not one each.
  constexpr size_t kLimit =
      MutableStationMap::kMaxStations + MutableStationMap::kMaxStations / 8;
  if (wired_stations_.size() > kLimit || neighbors_.size() > kLimit) {
    PruneToStationMap();
  }
}

void NeighborPlugin::RefreshStations() {
  MutableStationMap* map = monitor()->station_map();
  // What the station map dropped is not brought back.
  PruneToStationMap();
  for (auto& [mac, seen] : wired_stations_) {
    UpdateStation(map->FindOrAddStation(mac), seen, "");
    seen = false;
  }
  RequestStations();
}

void NeighborPlugin::OnNeighborMessage(const kestro::RTNLMessage& message) {
  if (message.family() == AF_BRIDGE) {
    OnBridgeNeighborMessage(message);
    return;
  }
  if (!Contains(bridge_indices_, message.interface_index())) return;
  if (message.neighbor_status().state & (NUD_NOARP | NUD_PERMANENT)) return;
  if (message.family() != AF_INET) return;
  const kestro::IPAddress address(kestro::IPAddress::kFamilyIPv4,
                                  message.GetAttribute(NDA_DST));
  if (!address.IsValid()) return;
  const kestro::ByteString lladdr = message.GetAttribute(NDA_LLADDR);
  if (lladdr.GetLength() != kMacLength) return;
  const MacAddress mac(lladdr);
  UpdateNeighbor(mac, address);
  MutableStationMap* map = monitor()->station_map();
  Station* station = map->FindOrAddStation(mac);
  station->clear_ip_addresses();
  station->add_ip_addresses(address.ToString());
  map->ScheduleSync();
  PruneIfPastTheCap();
}

bool NeighborPlugin::UpdateNeighbor(const MacAddress& mac_address,
                                    const kestro::IPAddress& address) {
  auto it = neighbors_.find(mac_address);
  if (it == neighbors_.end()) {
    neighbors_.emplace(mac_address, address);
    return true;
  }
  if (it->second.Equals(address)) return false;
  it->second = address;
  return true;
}

void NeighborPlugin::OnBridgeNeighborMessage(
    const kestro::RTNLMessage& message) {
  if (!Contains(wired_port_indices_, message.interface_index())) return;
  // The bridge's own addresses, and the port device's own table.
  if (message.neighbor_status().state & NUD_PERMANENT) return;
  if (message.neighbor_status().flags & NTF_SELF) return;
  const kestro::ByteString lladdr = message.GetAttribute(NDA_LLADDR);
  if (lladdr.GetLength() != kMacLength) {
    LOG(WARNING) << "Missing NDA_LLADDR attribute on AF_BRIDGE message";
    return;
  }
  // A deleted entry counts at the next refresh, when no new one came.
  if (message.mode() != kestro::RTNLMessage::kModeAdd) return;
  const MacAddress mac(lladdr);
  bool& seen = wired_stations_[mac];
  if (!seen) {
    UpdateStation(monitor()->station_map()->FindOrAddStation(mac),
                  /*connected=*/true, "");
  }
  seen = true;
  PruneIfPastTheCap();
}

void NeighborPlugin::UpdateLastSeenTimes() {
  const int64_t now = NowSeconds();
  const int32_t stamp = static_cast<int32_t>(now);
  monitor()->station_map()->ForEachStation([now, stamp](Station* station) {
    if (station->connected() &&
        now > station->last_seen_seconds_since_epoch()) {
      station->set_last_seen_seconds_since_epoch(stamp);
    }
    if (!station->has_last_seen_seconds_since_epoch()) {
      station->set_last_seen_seconds_since_epoch(stamp);
    }
  });
  monitor()->station_map()->ScheduleSync();
}

int64_t NeighborPlugin::NowSeconds() {
  return static_cast<int64_t>(time_provider_->Now().ToTimeT());
}

}  // namespace ap
}  // namespace quorvane
