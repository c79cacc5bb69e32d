// Looks after the LAN bridge of a mesh node as a member of the mesh's
// spanning tree: the protocol runs while a LAN port is active and is off
// when none is; the bridge priority drops with every mesh peer and a bit
// more on the root, so the root and well-connected nodes win the election;
// and on a node that is not the root it finds the backhaul, the bridge port
// toward the root, which the metrics provider keeps for the mesh
// statistics. With one forwarding port that port is the backhaul; with
// several, the root's MAC (learnt by ARP from the gateway address) is
// looked up in the bridge's forwarding table.

#ifndef AP_DAEMONS_MONITOR_PLUGINS_STP_PLUGIN_H_
#define AP_DAEMONS_MONITOR_PLUGINS_STP_PLUGIN_H_

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "ap-daemons/monitor/nl80211_plugin.h"
#include "ap/common/mac_address.h"
#include "platform/base/message_loop.h"
#include "platform/base/time.h"
#include "platform/base/timer.h"
#include "platform/base/weak_ptr.h"

namespace kestro {
class ArpClient;
class RTNLHandler;
class RTNLListener;
class RTNLMessage;
}  // namespace kestro

namespace quorvane {
namespace ap {

class NetworkInterfaces;
class Nl80211Manager;
class Nl80211Station;
struct Nl80211Error;

class StpPlugin : public Nl80211Plugin {
 public:
  static constexpr base::TimeDelta kArpInterval = base::TimeDelta::Seconds(10);
  static constexpr base::TimeDelta kBackhaulRetryDelay =
      base::TimeDelta::Seconds(5);
  static constexpr int kDefaultPriority = 32768;
  static constexpr int kPriorityStepPerPeer = 512;
  static constexpr int kRootPriorityStep = 256;

  using ArpClientFactory =
      std::function<std::unique_ptr<kestro::ArpClient>(int interface_index)>;

  StpPlugin(const std::string& bridge,
            const std::vector<std::string>& mesh_interfaces,
            const std::vector<std::string>& lan_ports, bool root);
  // Everything supplied (tests); a null |rtnl_handler| is the process's.
  StpPlugin(const std::string& bridge,
            const std::vector<std::string>& mesh_interfaces,
            const std::vector<std::string>& lan_ports, bool root,
            std::shared_ptr<NetworkInterfaces> network_interfaces,
            std::unique_ptr<Nl80211Manager> nl80211_manager,
            kestro::RTNLHandler* rtnl_handler,
            ArpClientFactory arp_client_factory);
  ~StpPlugin() override;

  // The priority written for |peers| mesh peers. The count is capped so
  // that the value stays a valid, positive priority and the root keeps its
  // edge over a node with as many peers.
  static int BridgePriority(size_t peers, bool root);

 protected:
  void OnNl80211PluginStarted() override;
  void OnBroadcastMessage(const kestro::Nl80211Message& message) override;

 private:
  bool ReadPortStates();
  bool IsAnyLanPortActive();
  void UpdateStpState();
  void SetStpState(bool on);
  void SetBridgePriority();
  void OnMeshStation(const Nl80211Station& station);
  void OnMeshStationsDone(const Nl80211Error* error);
  void OnBridgeLinkMessage(const kestro::RTNLMessage& message);
  void UpdateBackhaul();
  std::string ParseBackhaulInterface();
  void SendArpToGateway();
  void OnArpSocketReadable();
  void StopArp();
  bool IsWatchedPort(const std::string& name) const;
  std::string BridgeFile(const std::string& relative) const;
  std::string PortNumberFile(const std::string& port) const;

  const std::string bridge_;
  const std::vector<std::string> mesh_interfaces_;
  const std::vector<std::string> lan_ports_;
  std::set<MacAddress> mesh_peers_;
  std::shared_ptr<NetworkInterfaces> network_interfaces_;
  // Unknown until the state file has been read or written once; then the
  // first decision is written whatever it is.
  std::optional<bool> stp_on_;
  const bool root_;
  std::unique_ptr<Nl80211Manager> nl80211_manager_;
  kestro::RTNLHandler* rtnl_handler_;
  std::unique_ptr<kestro::RTNLListener> link_listener_;
  std::unordered_map<std::string, int> port_states_;
  base::RepeatingTimer arp_timer_;
  ArpClientFactory arp_client_factory_;
  std::unique_ptr<kestro::ArpClient> arp_client_;
  base::MessageLoop::WatchId arp_watch_ = base::MessageLoop::kNullWatchId;
  bool arp_pending_ = false;
  MacAddress root_mac_;
  base::OneShotTimer backhaul_retry_timer_;
  base::WeakPtrFactory<StpPlugin> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGINS_STP_PLUGIN_H_
