// Link tests towards the neighbouring mesh nodes: the throughput probe
// sends a short burst over the mesh interface to a peer when it first shows
// up, when its average signal moved by more than 15 since it was last
// queued, or when that was more than 300 s ago. A station dump every 30 s
// (5 s after a station joins the mesh interface) finds the peers. A lone
// peer is never tested: the tests only compare links, which takes two.

#ifndef AP_DAEMONS_MONITOR_PLUGINS_MESH_LINK_TEST_PLUGIN_H_
#define AP_DAEMONS_MONITOR_PLUGINS_MESH_LINK_TEST_PLUGIN_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "ap-daemons/monitor/nl80211_plugin.h"
#include "ap/common/mac_address.h"
#include "platform/base/time.h"
#include "platform/base/timer.h"
#include "platform/base/weak_ptr.h"

namespace quorvane {
namespace ap {

class NetworkInterfaces;
class Nl80211Manager;
class Nl80211Station;
struct Nl80211Error;

class MeshLinkTestPlugin : public Nl80211Plugin {
 public:
  static constexpr base::TimeDelta kCyclePeriod = base::TimeDelta::Seconds(30);
  static constexpr base::TimeDelta kNewStationDelay =
      base::TimeDelta::Seconds(5);
  static constexpr base::TimeDelta kRetestAge = base::TimeDelta::Seconds(300);
  static constexpr int kSignalChange = 15;
  static constexpr size_t kFewestPeers = 2;
  static constexpr int32_t kDurationMs = 10000;
  static constexpr int32_t kPacketCount = 100;
  static constexpr int32_t kPacketSize = 100;

  explicit MeshLinkTestPlugin(const std::string& interface_name);
  // With the index-to-name lookups of |network_interfaces| (tests).
  MeshLinkTestPlugin(const std::string& interface_name,
                     std::unique_ptr<NetworkInterfaces> network_interfaces);
  ~MeshLinkTestPlugin() override;

 protected:
  void OnNl80211PluginStarted() override;
  void OnBroadcastMessage(const kestro::Nl80211Message& message) override;

 private:
  struct PeerRecord {
    uint8_t signal_average = 0;
    base::Time queued;
  };

  void StartTest();
  void CheckPeer(const Nl80211Station& station);
  void OnDumpDone(const Nl80211Error* error);
  void TestPeer(const MacAddress& mac);
  // Whether |message| concerns a station of the mesh interface; |mac| is
  // its address.
  bool IsMeshStationEvent(const kestro::Nl80211Message& message,
                          MacAddress* mac) const;

  const std::string interface_name_;
  std::unique_ptr<Nl80211Manager> nl80211_manager_;
  std::unique_ptr<NetworkInterfaces> network_interfaces_;
  std::deque<MacAddress> test_queue_;
  std::map<MacAddress, PeerRecord> peers_;
  base::OneShotTimer timer_;
  base::WeakPtrFactory<MeshLinkTestPlugin> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGINS_MESH_LINK_TEST_PLUGIN_H_
