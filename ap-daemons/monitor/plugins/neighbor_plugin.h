// Keeps the station records up to date on a plain bridge (bridge mode
// without mesh), where nothing else follows the clients: Wi-Fi stations
// from the nl80211 station events and a station dump every 300 s, wired
// stations from the bridge's forwarding entries on the wired ports, and
// IPv4 addresses from the ARP neighbours of the bridges.
//
// A wired station is connected when a forwarding entry for it arrives and
// disconnected at the first refresh after a period that brought none; the
// refresh asks for full dumps of both tables, so a station still present
// is seen again.

#ifndef AP_DAEMONS_MONITOR_PLUGINS_NEIGHBOR_PLUGIN_H_
#define AP_DAEMONS_MONITOR_PLUGINS_NEIGHBOR_PLUGIN_H_

#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "ap-daemons/monitor/nl80211_plugin.h"
#include "ap/common/mac_address.h"
#include "platform/base/time.h"
#include "platform/base/timer.h"
#include "platform/base/weak_ptr.h"
#include "platform/kestro/ip_address.h"

namespace kestro {
class RTNLHandler;
class RTNLListener;
class RTNLMessage;
}  // namespace kestro

namespace quorvane {
namespace ap {

class NetworkInterfaces;
class Nl80211Manager;
class Nl80211Station;
class Station;
class TimeProvider;

class NeighborPlugin : public Nl80211Plugin {
 public:
  static constexpr base::TimeDelta kLookupDelay = base::TimeDelta::Seconds(10);
  static constexpr base::TimeDelta kRefreshInterval =
      base::TimeDelta::Seconds(300);
  static constexpr base::TimeDelta kLastSeenInterval =
      base::TimeDelta::Seconds(300);

  NeighborPlugin(std::vector<std::string> bridges,
                 std::vector<std::string> wired_ports,
                 std::unordered_set<std::string> ap_interfaces,
                 kestro::RTNLHandler* rtnl_handler);
  // With the given seams (tests).
  NeighborPlugin(std::vector<std::string> bridges,
                 std::vector<std::string> wired_ports,
                 std::unordered_set<std::string> ap_interfaces,
                 kestro::RTNLHandler* rtnl_handler,
                 std::unique_ptr<NetworkInterfaces> network_interfaces,
                 std::unique_ptr<Nl80211Manager> nl80211_manager,
                 std::unique_ptr<TimeProvider> time_provider);
  ~NeighborPlugin() override;

 protected:
  void OnNl80211PluginStarted() override;
  void OnBroadcastMessage(const kestro::Nl80211Message& message) override;

 private:
  void RefreshStations();
  void RequestStations();
  void QueryStation(const kestro::Nl80211Message& message);
  void OnStationInfo(const Nl80211Station& station);
  // The one place where a record's connection state is written.
  void UpdateStation(Station* station, bool connected,
                     const std::string& interface_name);
  void OnNeighborMessage(const kestro::RTNLMessage& message);
  void OnBridgeNeighborMessage(const kestro::RTNLMessage& message);
  bool UpdateNeighbor(const MacAddress& mac_address,
                      const kestro::IPAddress& address);
  void UpdateLastSeenTimes();
  int64_t NowSeconds();
  // Drops from both maps below the MAC addresses the station map no longer
  // holds; the second only once they have grown past its cap.
  void PruneToStationMap();
  void PruneIfPastTheCap();

  const std::vector<std::string> bridges_;
  const std::vector<std::string> wired_ports_;
  const std::unordered_set<std::string> ap_interfaces_;
  kestro::RTNLHandler* const rtnl_handler_;
  std::vector<int> bridge_indices_;
  std::vector<int> wired_port_indices_;
  std::unique_ptr<kestro::RTNLListener> neighbor_listener_;
  base::RepeatingTimer refresh_timer_;
  base::RepeatingTimer last_seen_timer_;
  // Wired stations, and whether a forwarding entry came since the last
  // refresh.
  std::map<MacAddress, bool> wired_stations_;
  // The last IPv4 neighbour address of each MAC.
  std::map<MacAddress, kestro::IPAddress> neighbors_;
  std::unique_ptr<Nl80211Manager> nl80211_manager_;
  std::unique_ptr<NetworkInterfaces> network_interfaces_;
  std::unique_ptr<TimeProvider> time_provider_;
  base::WeakPtrFactory<NeighborPlugin> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGINS_NEIGHBOR_PLUGIN_H_
