// Every 5 minutes, a snapshot of this node's place in the mesh recorded as
// one MeshStats upload: the peers with their link metrics and link
// statistics, the routes with the driver's per-destination statistics, the
// proxied destinations, and the LAN bridge (spanning tree, ports,
// forwarding table, backhaul). The three nl80211 dumps of a snapshot run at
// once; the report goes out when all three have ended well. Also answers
// the cloud's question for the backhaul type.

#ifndef AP_DAEMONS_MONITOR_PLUGINS_MESH_STATS_PLUGIN_H_
#define AP_DAEMONS_MONITOR_PLUGINS_MESH_STATS_PLUGIN_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/external/mesh_stats.pb.h"
#include "ap-daemons/monitor/periodic_plugin.h"
#include "platform/base/time.h"
#include "platform/base/weak_ptr.h"

namespace org {
namespace salvetto {
namespace Tessaly {
class CommandProxyInterface;
}  // namespace Tessaly
}  // namespace salvetto
}  // namespace org

namespace quorvane {
namespace ap {

class MacAddress;
class Nl80211Manager;
class Nl80211MeshPath;
class Nl80211MeshProxyPath;
class Nl80211Station;
struct Nl80211Error;

class MeshStatsPlugin : public PeriodicPlugin {
 public:
  static constexpr base::TimeDelta kPeriod = base::TimeDelta::Seconds(300);
  static constexpr char kBackhaulCommand[] = "_apInsights._getBackhaul";
  static constexpr char kDebugfsRoot[] = "/sys/kernel/debug/ieee80211";

  // |mesh_interfaces| must be exactly the 5 GHz mesh interface.
  MeshStatsPlugin(const std::vector<std::string>& mesh_interfaces, bool root,
                  const std::string& bridge,
                  const std::vector<std::string>& lan_interfaces);
  // With the nl80211 requests of |nl80211_manager| (tests).
  MeshStatsPlugin(const std::vector<std::string>& mesh_interfaces, bool root,
                  const std::string& bridge,
                  const std::vector<std::string>& lan_interfaces,
                  std::unique_ptr<Nl80211Manager> nl80211_manager);
  ~MeshStatsPlugin() override;

 protected:
  void OnPeriodicStart() override;
  void Run() override;

 private:
  enum Dump { kMeshPaths, kProxyPaths, kStations, kDumpCount };

  void OnGetBackhaul(org::salvetto::Tessaly::CommandProxyInterface* command);
  // The station identifier of |mac|, or false while the map has no salt.
  bool StationId(const MacAddress& mac, std::string* id);

  // Calls |visit| for every subdirectory of the driver's |subdirectory|
  // named by a MAC address that has a station identifier.
  void ForEachDebugfsAddress(
      const std::string& subdirectory,
      const std::function<void(const MacAddress& mac, const std::string& id,
                               const std::string& directory)>& visit);
  void CollectMeshPathStats();
  void CollectMeshPeerLinkMetrics();
  void ReadSelfAddress();
  void StartDumps();
  void ReadBridgeAddress();
  void ReadBridgeStpState();
  void CollectBridgePort(const std::string& interface_name);
  void ReadBridgeForwardingTable();
  void FillBackhaul();

  void OnMeshPath(const Nl80211MeshPath& path);
  void OnMeshProxyPath(const Nl80211MeshProxyPath& path);
  void OnMeshPeer(const Nl80211Station& station);
  void OnDumpDone(Dump dump, const Nl80211Error* error);
  void RecordIfComplete();

  harrowgate::proto::MeshStats::MeshRoutingTableEntry* FindOrAddRoutingEntry(
      const std::string& destination_shmac);
  harrowgate::proto::MeshStats::MeshPeerStats* FindOrAddPeerStats(
      const std::string& shmac);

  std::string DebugfsDirectory() const;

  const std::vector<std::string> mesh_interfaces_;
  const bool root_;
  const std::string bridge_;
  const std::vector<std::string> lan_interfaces_;
  std::unique_ptr<Nl80211Manager> nl80211_manager_;
  harrowgate::proto::MeshStats report_;
  bool dump_done_[kDumpCount] = {};
  // Counts snapshots; dump callbacks carry the one they were asked for, so
  // a late answer of an earlier snapshot can neither add to nor complete
  // the current one.
  uint32_t snapshot_ = 0;
  // From the first start until destruction; Stop keeps the command.
  bool command_registered_ = false;
  base::WeakPtrFactory<MeshStatsPlugin> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGINS_MESH_STATS_PLUGIN_H_
