#include "ap-daemons/monitor/plugins/client_connectivity_plugin.h"

#include <utility>

#include "ap-daemons/monitor/monitor.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap/common/dhcp_lease_monitor.h"
#include "ap/common/network_interfaces.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/clock.h"
#include "platform/base/logging.h"
#include "platform/kestro/arp_client.h"
#include "platform/kestro/arp_packet.h"
#include "platform/kestro/byte_string.h"
#include "platform/kestro/ip_address.h"

namespace quorvane {
namespace ap {

namespace {

constexpr size_t kMacLength = 6;

}  // namespace

ClientConnectivityPlugin::ClientConnectivityPlugin(
    std::set<std::string> interfaces, base::Clock* clock)
    : PeriodicPlugin(kInterval),
      interfaces_(std::move(interfaces)),
      clock_(clock ? clock : base::DefaultClock()),
      network_interfaces_(std::make_unique<NetworkInterfaces>()) {}

ClientConnectivityPlugin::~ClientConnectivityPlugin() {
  // The watches call this plugin directly.
  if (base::MessageLoop* loop = base::MessageLoop::current()) {
    for (base::MessageLoop::WatchId watch : socket_watchers_) {
      loop->CancelWatch(watch);
    }
  }
}

void ClientConnectivityPlugin::OnPeriodicStart() {
  if (!arp_clients_.empty()) return;
  for (const std::string& name : interfaces_) {
    const int index = network_interfaces_->GetInterfaceIndex(name);
    // A packet socket bound to index 0 would hear every interface.
    if (index == 0) {
      LOG(WARNING) << "No interface " << name << " to probe clients on";
      continue;
    }
    auto client = std::make_unique<kestro::ArpClient>(index);
    client->StartReplyListener();
    const int fd = client->socket();
    if (fd < 0) continue;
    const base::MessageLoop::WatchId watch =
        base::MessageLoop::current()->WatchFileDescriptor(
            fd, /*persistent=*/true, base::MessageLoop::kRead,
            [this, fd]() { OnFileCanReadWithoutBlocking(fd); });
    if (watch == base::MessageLoop::kNullWatchId) {
      LOG(ERROR) << "Failed to watch ARP socket of " << name;
      continue;
    }
    socket_watchers_.push_back(watch);
    interface_sockets_.emplace(name, fd);
    arp_clients_.emplace(fd, std::move(client));
  }
}

void ClientConnectivityPlugin::Run() {
  MutableStationMap* map = monitor()->station_map();
  // Who was probed in the last cycle and has not answered since.
  for (const MacAddress& mac : probed_stations_) {
    // A record the map dropped meanwhile is not made again.
    Station* station = map->FindStation(mac);
    if (!station || (station->wireless() && station->connected())) continue;
    station->set_connected(false);
    station->clear_ip_addresses();
  }
  if (!probed_stations_.empty()) map->ScheduleSync();

  std::vector<DhcpLeaseEntry> leases;
  if (!DhcpLeaseMonitor::GetLeases(&leases)) {
    LOG(WARNING) << "Failed to get current DHCP leases.";
    return;
  }
  probed_stations_.clear();
  for (const DhcpLeaseEntry& lease : leases) {
    const Station* station = map->FindStation(lease.mac_address);
    if (station && station->wireless() && station->connected()) continue;
    probed_stations_.insert(lease.mac_address);
    ProbeAddress(lease.ip_address, lease.mac_address);
  }
  static_cast<const StationMap*>(map)->ForEachStation(
      [this](const Station& station) { ProbeConnectedStation(station); });
}

void ClientConnectivityPlugin::ProbeConnectedStation(const Station& station) {
  if (!station.connected() || !station.has_mac_address() ||
      station.ip_addresses_size() == 0 || station.wireless()) {
    return;
  }
  MacAddress mac;
  if (!MacAddress::ParseFromString(station.mac_address(), &mac)) return;
  if (probed_stations_.count(mac)) return;
  const kestro::IPAddress address(station.ip_addresses(0));
  if (address.family() != kestro::IPAddress::kFamilyIPv4) return;
  probed_stations_.insert(mac);
  ProbeAddress(address, mac);
}

void ClientConnectivityPlugin::ProbeAddress(const kestro::IPAddress& address,
                                            const MacAddress& mac_address) {
  for (const std::string& name : interfaces_) {
    auto socket = interface_sockets_.find(name);
    if (socket == interface_sockets_.end()) continue;
    // Sends only on the bridge whose subnet holds the address.
    SendArpRequest(name, arp_clients_.at(socket->second).get(), address,
                   mac_address);
  }
}

void ClientConnectivityPlugin::OnFileCanReadWithoutBlocking(int fd) {
  auto client = arp_clients_.find(fd);
  if (client == arp_clients_.end()) return;
  kestro::ArpPacket packet;
  kestro::ByteString sender;
  if (!client->second->ReceivePacket(&packet, &sender)) {
    LOG_LIMITED(ERROR) << "Could not receive packet from ARP client.";
    return;
  }
  HandleArpPacket(packet, sender);
}

void ClientConnectivityPlugin::HandleArpPacket(
    const kestro::ArpPacket& packet, const kestro::ByteString& sender) {
  if (sender.GetLength() != kMacLength ||
      packet.sender_ip_address().family() != kestro::IPAddress::kFamilyIPv4) {
    return;
  }
  const MacAddress mac(sender);
  MutableStationMap* map = monitor()->station_map();
  Station* station = map->FindOrAddStation(mac);
  station->set_connected(true);
  station->set_last_seen_seconds_since_epoch(
      static_cast<int32_t>(clock_->Now().ToTimeT()));
  station->clear_ip_addresses();
  station->add_ip_addresses(packet.sender_ip_address().ToString());
  map->ScheduleSync();
  probed_stations_.erase(mac);
}

}  // namespace ap
}  // namespace quorvane
