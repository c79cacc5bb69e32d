#include "ap-daemons/monitor/plugins/mesh_stats_plugin.h"

#include <utility>

#include "ap-daemons/common/nl80211_manager.h"
#include "ap-daemons/common/nl80211_mesh_path.h"
#include "ap-daemons/common/nl80211_mesh_proxy_path.h"
#include "ap-daemons/common/nl80211_station.h"
#include "ap-daemons/monitor/metrics_provider.h"
#include "ap-daemons/monitor/monitor.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap-daemons/monitor/parsers/mesh_stats_parser.h"
#include "ap-daemons/monitor/wifi_client_stats_util.h"
#include "ap/common/interface_names.h"
#include "ap/common/mac_address.h"
#include "ap/common/network_interfaces.h"
#include "ap/common/tessaly_command_proxy.h"
#include "ap/common/upload_type_url.h"
#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

namespace {

using harrowgate::proto::MeshStats;

constexpr char kSysClassNet[] = "/sys/class/net";
// The driver puts the mesh interface on the second radio.
constexpr char kMeshPhy[] = "phy1";
constexpr char kBackhaulTypeKey[] = "_backhaulType";
constexpr size_t kExpectedInterfaceCount = 1;

std::string NetPath(const std::string& relative) {
  return base::RootedPath(std::string(kSysClassNet) + "/" + relative).string();
}

// The short text form of a report entry, for the verbose logs.
std::string Text(const google::protobuf::Message& message) {
  return message.ShortDebugString();
}

}  // namespace

MeshStatsPlugin::MeshStatsPlugin(
    const std::vector<std::string>& mesh_interfaces, bool root,
    const std::string& bridge, const std::vector<std::string>& lan_interfaces)
    : MeshStatsPlugin(mesh_interfaces, root, bridge, lan_interfaces,
                      std::make_unique<Nl80211Manager>()) {}

MeshStatsPlugin::MeshStatsPlugin(
    const std::vector<std::string>& mesh_interfaces, bool root,
    const std::string& bridge, const std::vector<std::string>& lan_interfaces,
    std::unique_ptr<Nl80211Manager> nl80211_manager)
    : PeriodicPlugin(kPeriod),
      mesh_interfaces_(mesh_interfaces),
      root_(root),
      bridge_(bridge),
      lan_interfaces_(lan_interfaces),
      nl80211_manager_(std::move(nl80211_manager)) {
  CHECK(mesh_interfaces_.size() == kExpectedInterfaceCount)
      << "mesh_interfaces_.size() == expected_interfaces_count";
  for (const std::string& name : mesh_interfaces_) {
    CHECK(name == interface_names::kMesh5000Mhz)
        << "Mesh stats can not be collected on interface " << name;
  }
}

MeshStatsPlugin::~MeshStatsPlugin() {
  if (command_registered_) monitor()->UnregisterZeqCommand(kBackhaulCommand);
}

void MeshStatsPlugin::OnPeriodicStart() {
  // A second start keeps the registration of the first.
  if (command_registered_) return;
  command_registered_ = true;
  base::WeakPtr<MeshStatsPlugin> weak = weak_factory_.GetWeakPtr();
  monitor()->RegisterZeqCommand(
      kBackhaulCommand,
      [weak](org::salvetto::Tessaly::CommandProxyInterface* command) {
        if (weak) weak->OnGetBackhaul(command);
      });
}

void MeshStatsPlugin::OnGetBackhaul(
    org::salvetto::Tessaly::CommandProxyInterface* command) {
  std::string state;
  monitor()->metrics_provider()->GetBackhaulState(&state);
  stavro::VariantDictionary results;
  results[kBackhaulTypeKey] = state;
  if (!command->Complete(results, nullptr)) {
    LOG(WARNING) << "Failed to complete " << kBackhaulCommand;
    command->Abort("", "", nullptr);
  }
}

bool MeshStatsPlugin::StationId(const MacAddress& mac, std::string* id) {
  if (monitor()->station_map()->GetStationId(mac, id)) return true;
  // Only while the map has no salt, which the daemon makes at start.
  LOG(WARNING) << "No station identifier for a mesh address";
  return false;
}

std::string MeshStatsPlugin::DebugfsDirectory() const {
  return base::RootedPath(std::string(kDebugfsRoot) + "/" + kMeshPhy +
                          "/netdev:" + mesh_interfaces_.front())
      .string();
}

void MeshStatsPlugin::Run() {
  ++snapshot_;
  report_.Clear();
  report_.set_mesh_interface(harrowgate::proto::MESH_5000MHZ);
  report_.set_is_groot(root_);
  CollectMeshPathStats();
  CollectMeshPeerLinkMetrics();
  ReadSelfAddress();
  StartDumps();

  report_.mutable_stp_stats();
  ReadBridgeAddress();
  ReadBridgeStpState();
  for (const std::string& name : lan_interfaces_) CollectBridgePort(name);
  ReadBridgeForwardingTable();
  FillBackhaul();
}

void MeshStatsPlugin::ForEachDebugfsAddress(
    const std::string& subdirectory,
    const std::function<void(const MacAddress& mac, const std::string& id,
                             const std::string& directory)>& visit) {
  std::vector<base::FilePath> entries;
  base::ListDirectory(base::FilePath(DebugfsDirectory() + "/" + subdirectory),
                      &entries, base::kDirectories);
  for (const base::FilePath& directory : entries) {
    MacAddress mac;
    std::string id;
    if (MacAddress::ParseFromString(directory.filename().string(), &mac) &&
        StationId(mac, &id)) {
      visit(mac, id, directory.string());
    }
  }
}

void MeshStatsPlugin::CollectMeshPathStats() {
  ForEachDebugfsAddress("destinations", [this](const MacAddress& mac,
                                               const std::string& id,
                                               const std::string& directory) {
    MeshStats::MeshRoutingTableEntry entry;
    entry.set_destination_shmac(id);
    const std::string path = directory + "/path_stats";
    if (!ParseMeshPathStats(path, &entry)) {
      LOG(WARNING) << "Error in parsing debugfs mesh stats in file: " << path;
      return;
    }
    VLOG(1) << "Debugfs Mesh Path Info: dst_mac: " << mac.ToString() << " "
            << Text(entry);
    *report_.add_mesh_routing_table_entry() = std::move(entry);
  });
}

void MeshStatsPlugin::CollectMeshPeerLinkMetrics() {
  ForEachDebugfsAddress(
      "stations", [this](const MacAddress& mac, const std::string& id,
                         const std::string& directory) {
        MeshStats::MeshPeerStats peer;
        peer.set_shmac(id);
        const std::string path = directory + "/mesh_link_metric";
        if (!ReadLinkMetricFromFile(path, &peer)) {
          LOG(WARNING) << "Error in parsing debugfs mesh link metric in file: "
                       << path;
          return;
        }
        VLOG(1) << "Debugfs Mesh Peer Info: Mesh peer node: " << mac.ToString()
                << " " << Text(peer);
        *report_.add_mesh_peer_stats() = std::move(peer);
      });
}

void MeshStatsPlugin::ReadSelfAddress() {
  MacAddress mac;
  std::string id;
  if (!ReadMacAddressFromFile(NetPath(mesh_interfaces_.front() + "/address"),
                              &mac) ||
      !StationId(mac, &id)) {
    return;
  }
  report_.set_self_shmac(id);
  VLOG(1) << "Debugfs Mesh node self MAC: " << mac.ToString()
          << " Mesh node self SHMAC: " << id;
}

void MeshStatsPlugin::StartDumps() {
  for (bool& done : dump_done_) done = false;
  base::WeakPtr<MeshStatsPlugin> weak = weak_factory_.GetWeakPtr();
  const uint32_t snapshot = snapshot_;
  auto current = [weak, snapshot]() {
    return weak && weak->snapshot_ == snapshot;
  };
  auto done = [weak, current](Dump dump) {
    return [weak, current, dump](const Nl80211Error* error) {
      if (current()) weak->OnDumpDone(dump, error);
    };
  };
  const std::string& name = mesh_interfaces_.front();
  kestro::NetlinkManager* netlink = monitor()->netlink_manager();
  nl80211_manager_->GetMeshPaths(
      name, netlink,
      [weak, current](const Nl80211MeshPath& path) {
        if (current()) weak->OnMeshPath(path);
      },
      done(kMeshPaths));
  nl80211_manager_->GetMeshProxyPaths(
      name, netlink,
      [weak, current](const Nl80211MeshProxyPath& path) {
        if (current()) weak->OnMeshProxyPath(path);
      },
      done(kProxyPaths));
  nl80211_manager_->GetStations(
      name, netlink,
      [weak, current](const Nl80211Station& station) {
        if (current()) weak->OnMeshPeer(station);
      },
      done(kStations));
}

void MeshStatsPlugin::ReadBridgeAddress() {
  const std::string path = NetPath(bridge_ + "/address");
  MacAddress mac;
  if (!ReadMacAddressFromFile(path, &mac)) {
    LOG(WARNING) << "Error in parsing Mesh node bridge SHMAC in file: " << path;
    return;
  }
  std::string id;
  if (!StationId(mac, &id)) return;
  report_.mutable_stp_stats()->set_bridge_shmac(id);
  VLOG(1) << "Sysfs Mesh node bridge MAC: " << mac.ToString()
          << " Mesh node bridge SHMAC: " << id;
}

void MeshStatsPlugin::ReadBridgeStpState() {
  MeshStats::BridgeStpStats* stp = report_.mutable_stp_stats();
  const std::string directory = NetPath(bridge_ + "/bridge/");
  bool stp_on = false;
  if (ReadBoolFromFile(directory + "stp_state", &stp_on)) {
    stp->set_is_stp_on(stp_on);
    VLOG(1) << "Sysfs Mesh node bridge stp state: " << stp_on;
  } else {
    LOG(WARNING) << "Error in parsing sysfs bridge stats in file: " << directory
                 << "stp_state";
  }
  int32_t priority = 0;
  if (ReadUintFromFile(directory + "priority", &priority)) {
    stp->set_bridge_priority(priority);
    VLOG(1) << "Sysfs Mesh node bridge priority: " << priority;
  } else {
    LOG(WARNING) << "Error in parsing sysfs bridge stats in file: " << directory
                 << "priority";
  }
  int32_t cost = 0;
  if (ReadUintFromFile(directory + "root_path_cost", &cost)) {
    stp->set_path_cost_to_bridge(cost);
    VLOG(1) << "Sysfs Mesh node path cost to root: " << cost;
  } else {
    LOG(WARNING) << "Error in parsing sysfs bridge stats in file: " << directory
                 << "root_path_cost";
  }
}

void MeshStatsPlugin::CollectBridgePort(const std::string& interface_name) {
  MeshStats::BridgeStpStats::BridgePortStatsEntry entry;
  entry.set_port_name(GetPortName(interface_name));
  const std::string state_path = NetPath(interface_name + "/brport/state");
  if (!ReadPortStateFromFile(state_path, &entry)) {
    LOG(WARNING) << "Error in parsing sysfs bridge port state in file: "
                 << state_path;
    return;
  }
  const std::string number_path = NetPath(interface_name + "/brport/port_no");
  uint32_t number = 0;
  if (!ReadHexUintFromFile(number_path, &number)) {
    LOG(WARNING) << "Error in parsing sysfs bridge port id in file: "
                 << number_path;
    return;
  }
  entry.set_port_id(static_cast<int32_t>(number));
  InterfaceMetrics metrics(interface_name);
  uint64_t received = 0;
  uint64_t sent = 0;
  if (!metrics.GetRxBytes(&received) || !metrics.GetTxBytes(&sent)) {
    LOG(WARNING) << "Failed to read bridge port metrics for " << interface_name;
    return;
  }
  entry.set_total_bytes_received(static_cast<int64_t>(received));
  entry.set_total_bytes_sent(static_cast<int64_t>(sent));
  VLOG(1) << "Sysfs bridge port " << interface_name
          << " stats: " << Text(entry);
  *report_.mutable_stp_stats()->add_bridge_port_stats_entry() =
      std::move(entry);
}

void MeshStatsPlugin::ReadBridgeForwardingTable() {
  const std::string path = NetPath(bridge_ + "/brforward");
  std::vector<BridgeForwardingEntry> entries;
  if (!ParseBridgeForwardingTable(path, &entries)) {
    LOG(WARNING) << "Error in parsing Mesh node bridge fdb in file: " << path;
    return;
  }
  for (const BridgeForwardingEntry& learnt : entries) {
    std::string id;
    if (!StationId(learnt.mac_address, &id)) continue;
    MeshStats::BridgeStpStats::ForwardingTableEntry* entry =
        report_.mutable_stp_stats()->add_forwarding_table_entry();
    entry->set_forwarding_shmac(id);
    entry->set_forwarding_port_id(learnt.port_number);
    VLOG(1) << "Sysfs bridge fdb entry MAC: " << learnt.mac_address.ToString()
            << " forwarding info: " << Text(*entry);
  }
}

void MeshStatsPlugin::FillBackhaul() {
  MeshStats::BridgeStpStats* stp = report_.mutable_stp_stats();
  if (root_) {
    stp->set_backhaul_port(harrowgate::proto::WAN0_PORT);
    stp->set_total_backhaul_changes(0);
    VLOG(1) << "STP backhaul state is set to wan0 for groot";
    return;
  }
  MetricsProvider* provider = monitor()->metrics_provider();
  std::string state;
  provider->GetBackhaulState(&state);
  const uint16_t changes = provider->GetBackhaulChangeCount();
  stp->set_backhaul_port(GetPortName(state));
  stp->set_total_backhaul_changes(changes);
  VLOG(1) << "STP backhaul state: " << state
          << " backhaul change count: " << changes;
}

void MeshStatsPlugin::OnMeshPath(const Nl80211MeshPath& path) {
  std::string destination;
  std::string next_hop;
  if (!StationId(path.GetDestination(), &destination) ||
      !StationId(path.GetNextHop(), &next_hop)) {
    return;
  }
  MeshStats::MeshRoutingTableEntry* entry = FindOrAddRoutingEntry(destination);
  entry->set_next_hop_shmac(next_hop);
  entry->set_path_discovery_queue_depth(
      static_cast<int32_t>(path.GetFrameQueueLength()));
  entry->set_overall_path_link_metric(static_cast<int32_t>(path.GetMetric()));
  entry->set_is_mesh_path_active(path.IsActive());
  entry->set_is_mesh_path_resolving(path.IsResolving());
  entry->set_is_mesh_path_resolved(path.IsResolved());
  entry->set_is_mesh_path_serialnumber_valid(path.IsSequenceNumberValid());
  entry->set_is_mesh_path_manually_set(path.IsFixed());
  VLOG(1) << "Nl80211 Mesh Path Info: dst_mac: "
          << path.GetDestination().ToString()
          << " next_hop_mac: " << path.GetNextHop().ToString() << " "
          << Text(*entry);
}

void MeshStatsPlugin::OnMeshProxyPath(const Nl80211MeshProxyPath& path) {
  std::string destination;
  std::string node;
  if (!StationId(path.GetDestination(), &destination) ||
      !StationId(path.GetMeshNode(), &node)) {
    return;
  }
  MeshStats::MeshProxyTableEntry* entry = report_.add_mesh_proxy_table_entry();
  entry->set_destination_shmac(destination);
  entry->set_proxy_mesh_node_shmac(node);
  VLOG(1) << "Nl80211 Mesh Proxy Path: dst_mac: "
          << path.GetDestination().ToString()
          << " proxy_node_mac: " << path.GetMeshNode().ToString() << " "
          << Text(*entry);
}

void MeshStatsPlugin::OnMeshPeer(const Nl80211Station& station) {
  if (!station.IsAuthorized()) return;
  std::string id;
  if (!StationId(station.GetMacAddress(), &id)) return;
  MeshStats::MeshPeerStats* peer = FindOrAddPeerStats(id);
  peer->set_peer_id(station.GetPeerLinkId());
  FillGenericWifiClientStats(station, peer->mutable_generic_wifi_stats());
}

void MeshStatsPlugin::OnDumpDone(Dump dump, const Nl80211Error* error) {
  if (error) {
    LOG(WARNING) << "Error: " << error->message;
    return;
  }
  dump_done_[dump] = true;
  RecordIfComplete();
}

void MeshStatsPlugin::RecordIfComplete() {
  for (bool done : dump_done_) {
    if (!done) return;
  }
  monitor()->RecordOfflineData(
      UploadTypeUrl(report_.GetDescriptor()->full_name()), report_);
}

MeshStats::MeshRoutingTableEntry* MeshStatsPlugin::FindOrAddRoutingEntry(
    const std::string& destination_shmac) {
  for (MeshStats::MeshRoutingTableEntry& entry :
       *report_.mutable_mesh_routing_table_entry()) {
    if (entry.destination_shmac() == destination_shmac) return &entry;
  }
  MeshStats::MeshRoutingTableEntry* entry =
      report_.add_mesh_routing_table_entry();
  entry->set_destination_shmac(destination_shmac);
  return entry;
}

MeshStats::MeshPeerStats* MeshStatsPlugin::FindOrAddPeerStats(
    const std::string& shmac) {
  for (MeshStats::MeshPeerStats& peer : *report_.mutable_mesh_peer_stats()) {
    if (peer.shmac() == shmac) return &peer;
  }
  MeshStats::MeshPeerStats* peer = report_.add_mesh_peer_stats();
  peer->set_shmac(shmac);
  return peer;
}

}  // namespace ap
}  // namespace quorvane
