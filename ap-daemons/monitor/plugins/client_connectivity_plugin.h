// Finds out which clients the Wi-Fi plugins can't vouch for (wired ones,
// and wireless ones not recorded as connected) are really there: every
// minute it sends an ARP request to the address of every such client's DHCP
// lease and to the recorded address of every connected wired client, on
// the LAN bridges. Any ARP reply marks its sender connected with the
// replying address; a client probed and still silent at the next cycle is
// marked disconnected, unless it is by then a connected wireless station.

#ifndef AP_DAEMONS_MONITOR_PLUGINS_CLIENT_CONNECTIVITY_PLUGIN_H_
#define AP_DAEMONS_MONITOR_PLUGINS_CLIENT_CONNECTIVITY_PLUGIN_H_

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ap-daemons/monitor/periodic_plugin.h"
#include "ap/common/mac_address.h"
#include "platform/base/message_loop.h"
#include "platform/base/time.h"

namespace base {
class Clock;
}  // namespace base

namespace kestro {
class ArpClient;
class ArpPacket;
class ByteString;
class IPAddress;
}  // namespace kestro

namespace quorvane {
namespace ap {

class NetworkInterfaces;
class Station;

class ClientConnectivityPlugin : public PeriodicPlugin {
 public:
  static constexpr base::TimeDelta kInterval = base::TimeDelta::Seconds(60);

  // |interfaces|: the LAN bridges. Wall-clock time from |clock|, the
  // system's when null.
  explicit ClientConnectivityPlugin(std::set<std::string> interfaces,
                                    base::Clock* clock = nullptr);
  ~ClientConnectivityPlugin() override;

  // One ARP packet from the client of |fd|.
  void OnFileCanReadWithoutBlocking(int fd);
  void OnFileCanWriteWithoutBlocking(int /*fd*/) {}
  // One ARP packet received, |sender| its link-layer source address: a
  // six-byte sender with an IPv4 address is marked connected with it.
  void HandleArpPacket(const kestro::ArpPacket& packet,
                       const kestro::ByteString& sender);

 protected:
  void OnPeriodicStart() override;
  void Run() override;

 private:
  void ProbeAddress(const kestro::IPAddress& address,
                    const MacAddress& mac_address);
  void ProbeConnectedStation(const Station& station);

  const std::set<std::string> interfaces_;
  base::Clock* const clock_;
  std::set<MacAddress> probed_stations_;
  std::map<std::string, int> interface_sockets_;
  std::map<int, std::unique_ptr<kestro::ArpClient>> arp_clients_;
  std::vector<base::MessageLoop::WatchId> socket_watchers_;
  std::unique_ptr<NetworkInterfaces> network_interfaces_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGINS_CLIENT_CONNECTIVITY_PLUGIN_H_
