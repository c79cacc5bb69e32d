// Which plugins run on this node, in which order, and which configuration
// changes make the daemon rebuild them. The choice depends on the node's
// role (router, bridge, mesh root or child), the feature switches of the
// configuration and whether the node has a WAN interface.

#ifndef AP_DAEMONS_MONITOR_PLUGIN_SET_H_
#define AP_DAEMONS_MONITOR_PLUGIN_SET_H_

#include <string>
#include <vector>

namespace quorvane {
namespace ap {

class DeviceConfiguration;
class RuntimeState;

// Every plugin of the monitor, in the order the set creates and starts
// them.
enum class PluginKind {
  kTaxonomy,
  kStationUsage,
  kNl80211Station,
  kMeshStats,
  kApScan,
  kWanUsage,
  kDhcpHostname,
  kSsdp,
  kGustmark,
  kMcsMetrics,
  kTrafficControlMetrics,
  kMdnsLan,
  kMdnsGuest,
  kWanMonitor,
  kWanIdle,
  kRealtimeMetrics,
  kDismissEvent,
  kMdnsQuery,
  kNeighbor,
  kClientConnectivity,
  kClientWirelessInterface,
  kDiagnosticReport,
  kHostapd,
  kStationMap,
  kMeshLinkTest,
  kStp,
  kWirelessFirmwareStats,
};

const char* PluginKindName(PluginKind kind);

// What the configuration and the runtime state say about this node, and
// the interface lists the plugins are given.
struct PluginSetContext {
  bool background = false;
  bool bridge = false;
  bool guest = false;
  bool mesh = false;
  bool root = false;
  // A mesh node that is not the root.
  bool child = false;
  bool has_wan = false;
  bool mesh_stats = false;
  bool mcs_metrics = false;

  std::vector<std::string> ap_interfaces;
  std::vector<std::string> mesh_interfaces;
  std::vector<std::string> lan_ports;
  std::vector<std::string> wired_ports;
  std::vector<std::string> bridge_ports;
  std::vector<std::string> bridges;
};

PluginSetContext DerivePluginSetContext(
    const DeviceConfiguration& configuration,
    const RuntimeState& runtime_state);

// The plugins of the node described by |context|, in creation order.
std::vector<PluginKind> SelectPlugins(const PluginSetContext& context);

// Whether |next| changes something the running plugins were built from;
// always true when there is no |current| configuration.
bool PluginRestartNeeded(const DeviceConfiguration* current,
                         const DeviceConfiguration& next);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGIN_SET_H_
