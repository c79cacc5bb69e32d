#include "ap-daemons/monitor/plugin_set.h"

#include "ap/common/interface_names.h"
#include "ap/proto/runtime_state.pb.h"
#include "ap/proto/storage.pb.h"

namespace quorvane {
namespace ap {

namespace {

struct Row {
  PluginKind kind;
  const char* name;
  bool (*condition)(const PluginSetContext& c);
};

// In bridge mode without mesh the neighbour plugin watches the stations
// that the client plugins would otherwise follow.
bool PlainBridge(const PluginSetContext& c) { return c.bridge && !c.mesh; }

const Row kRows[] = {
    {PluginKind::kTaxonomy, "Taxonomy",
     [](const PluginSetContext& c) { return c.background; }},
    {PluginKind::kStationUsage, "StationUsage",
     [](const PluginSetContext& c) { return c.background && !c.child; }},
    {PluginKind::kNl80211Station, "Nl80211Station",
     [](const PluginSetContext& c) { return c.background; }},
    {PluginKind::kMeshStats, "MeshStats",
     [](const PluginSetContext& c) {
       return c.background && c.mesh && c.mesh_stats;
     }},
    {PluginKind::kApScan, "ApScan",
     [](const PluginSetContext& c) { return c.background; }},
    {PluginKind::kWanUsage, "WanUsage",
     [](const PluginSetContext& c) {
       return c.background && !c.child && c.has_wan;
     }},
    {PluginKind::kDhcpHostname, "DhcpHostname",
     [](const PluginSetContext& c) { return c.background && !c.child; }},
    {PluginKind::kSsdp, "Ssdp",
     [](const PluginSetContext& c) { return c.background && !c.child; }},
    {PluginKind::kGustmark, "Gustmark",
     [](const PluginSetContext& c) { return c.background; }},
    {PluginKind::kMcsMetrics, "McsMetrics",
     [](const PluginSetContext& c) { return c.background && c.mcs_metrics; }},
    {PluginKind::kTrafficControlMetrics, "TrafficControlMetrics",
     [](const PluginSetContext& c) { return c.background; }},
    {PluginKind::kMdnsLan, "Mdns(br-lan)",
     [](const PluginSetContext& c) { return !c.child; }},
    {PluginKind::kMdnsGuest, "Mdns(br-guest)",
     [](const PluginSetContext& c) { return !c.child && c.guest; }},
    {PluginKind::kWanMonitor, "WanMonitor",
     [](const PluginSetContext& c) { return c.has_wan; }},
    {PluginKind::kWanIdle, "WanIdle",
     [](const PluginSetContext& c) { return c.has_wan; }},
    {PluginKind::kRealtimeMetrics, "RealtimeMetrics",
     [](const PluginSetContext& c) { return !c.child; }},
    {PluginKind::kDismissEvent, "DismissEvent",
     [](const PluginSetContext&) { return true; }},
    {PluginKind::kMdnsQuery, "MdnsQuery",
     [](const PluginSetContext& c) { return !c.child; }},
    {PluginKind::kNeighbor, "Neighbor",
     [](const PluginSetContext& c) { return PlainBridge(c); }},
    {PluginKind::kClientConnectivity, "ClientConnectivity",
     [](const PluginSetContext& c) { return !c.child && !PlainBridge(c); }},
    {PluginKind::kClientWirelessInterface, "ClientWirelessInterface",
     [](const PluginSetContext& c) { return !PlainBridge(c); }},
    {PluginKind::kDiagnosticReport, "DiagnosticReport",
     [](const PluginSetContext&) { return true; }},
    {PluginKind::kHostapd, "Hostapd",
     [](const PluginSetContext&) { return true; }},
    {PluginKind::kStationMap, "StationMap",
     [](const PluginSetContext&) { return true; }},
    {PluginKind::kMeshLinkTest, "MeshLinkTest",
     [](const PluginSetContext& c) { return c.mesh; }},
    {PluginKind::kStp, "Stp", [](const PluginSetContext& c) { return c.mesh; }},
    {PluginKind::kWirelessFirmwareStats, "WirelessFirmwareStats",
     [](const PluginSetContext&) { return true; }},
};

}  // namespace

const char* PluginKindName(PluginKind kind) {
  for (const Row& row : kRows) {
    if (row.kind == kind) return row.name;
  }
  return "?";
}

PluginSetContext DerivePluginSetContext(
    const DeviceConfiguration& configuration,
    const RuntimeState& runtime_state) {
  namespace names = interface_names;
  PluginSetContext c;
  c.background = configuration.enable_background_data_collection();
  c.bridge = configuration.enable_bridge_mode();
  c.guest = configuration.guest_network().enabled();
  c.mesh = configuration.mesh_network().enabled();
  c.root = configuration.mesh_network().root_node();
  c.child = c.mesh && !c.root;
  c.has_wan = !runtime_state.wan_interface().empty();
  c.mesh_stats = configuration.enable_mesh_stats();
  c.mcs_metrics = configuration.enable_mcs_metrics();

  c.ap_interfaces = {names::kWlan2400Mhz, names::kWlan5000Mhz};
  if (c.guest) {
    c.ap_interfaces.push_back(names::kGuest2400Mhz);
    c.ap_interfaces.push_back(names::kGuest5000Mhz);
  }
  c.mesh_interfaces = {names::kMesh5000Mhz};
  c.lan_ports = {names::kLan0};
  if (c.bridge || c.child) c.lan_ports.push_back(names::kWan0);
  if (c.has_wan) c.wired_ports = {names::kLan0, names::kWan0};
  c.bridge_ports = c.mesh_interfaces;
  c.bridge_ports.insert(c.bridge_ports.end(), c.lan_ports.begin(),
                        c.lan_ports.end());
  c.bridges = {names::kLanBridge, names::kGuestBridge};
  return c;
}

std::vector<PluginKind> SelectPlugins(const PluginSetContext& context) {
  std::vector<PluginKind> kinds;
  for (const Row& row : kRows) {
    if (row.condition(context)) kinds.push_back(row.kind);
  }
  return kinds;
}

bool PluginRestartNeeded(const DeviceConfiguration* current,
                         const DeviceConfiguration& next) {
  if (!current) return true;
  const DeviceConfiguration& c = *current;
  // Everything else (the wireless network, DHCP, WAN settings, reservations,
  // port forwards, blocked stations, throughput tests) the running plugins
  // read when they next look.
  return c.enable_background_data_collection() !=
             next.enable_background_data_collection() ||
         c.access_point_scan_interval_seconds() !=
             next.access_point_scan_interval_seconds() ||
         c.mesh_network().enabled() != next.mesh_network().enabled() ||
         c.mesh_network().root_node() != next.mesh_network().root_node() ||
         c.enable_mcs_metrics() != next.enable_mcs_metrics() ||
         c.enable_mesh_stats() != next.enable_mesh_stats() ||
         c.local_network().ip_address() != next.local_network().ip_address() ||
         c.enable_bridge_mode() != next.enable_bridge_mode() ||
         c.api_environment() != next.api_environment() ||
         c.guest_network().SerializeAsString() !=
             next.guest_network().SerializeAsString();
}

}  // namespace ap
}  // namespace quorvane
