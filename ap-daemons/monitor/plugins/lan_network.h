// A home network in network namespaces for the monitor's tests: the access
// point's namespace with the bridges br-lan (192.168.86.1/24) and br-guest
// (192.168.87.1/24), and one namespace per device, each joined to a bridge
// by a veth pair. Unless a device says otherwise, the access point knows its
// MAC address (a permanent ARP entry), as it would after the first packet,
// and the device answers ARP. Needs root.

#ifndef AP_DAEMONS_MONITOR_PLUGINS_LAN_NETWORK_H_
#define AP_DAEMONS_MONITOR_PLUGINS_LAN_NETWORK_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/privileged.h"

namespace quorvane {
namespace ap {

class LanNetwork {
 public:
  struct Device {
    Device(std::string bridge, std::string address, std::string mac,
           std::string port = "", bool known = true, bool answers_arp = true)
        : bridge(std::move(bridge)),
          address(std::move(address)),
          mac(std::move(mac)),
          port(std::move(port)),
          known(known),
          answers_arp(answers_arp) {}

    std::string bridge;   // "br-lan" or "br-guest"
    std::string address;  // e.g. "192.168.86.40"
    std::string mac;      // e.g. "02:00:00:00:00:40"
    // The access point's end of the veth pair; "d" + the device's position
    // when empty.
    std::string port;
    // Whether the access point starts with a permanent ARP entry for it;
    // otherwise it learns it by ARP like any neighbour.
    bool known = true;
    // A device that does not answer ARP (nor asks).
    bool answers_arp = true;
  };

  LanNetwork() = default;
  LanNetwork(const LanNetwork&) = delete;
  LanNetwork& operator=(const LanNetwork&) = delete;
  // Namespaces go in reverse order of their making.
  ~LanNetwork();

  // Builds the network and leaves the calling thread in the access point's
  // namespace. Every namespace is made before anything else runs, since
  // making one needs a single-threaded process. Empty on success, else
  // what failed; a failure to make the first namespace sets
  // |no_privilege|.
  std::string Build(const std::vector<Device>& devices, bool* no_privilege);

  const aptest::ScopedNetworkNamespace& ap() const { return *ap_; }
  const aptest::ScopedNetworkNamespace& device(size_t i) const {
    return *devices_[i];
  }

  // Moves the calling thread into the network namespace of the access point
  // or of device |i| alone: unlike a full Enter, this works while other
  // threads run (sockets made afterwards belong to that network).
  bool EnterApNetwork() const;
  bool EnterDeviceNetwork(size_t i) const;

  // A UDP socket in device |i|'s namespace bound to port 5353 and joined to
  // the mDNS group on its interface "eth0", which also sends there; -1 on
  // failure. The caller closes it.
  int OpenMdnsSocket(size_t i) const;
  // Sends |datagram| from socket |fd| to the mDNS group.
  static bool SendMdns(int fd, const std::string& datagram);

  // Sends one UDP datagram from the calling thread's network to |address|;
  // the kernel asks for the address by ARP first when it does not know it.
  static bool SendDatagram(const std::string& address);

  struct ArpSender {
    std::string mac;      // e.g. "02:00:00:00:00:40"
    std::string address;  // e.g. "192.168.86.40"
  };
  // Broadcasts from device |i|'s "eth0" one ARP reply per sender, each
  // with the sender's MAC address as the frame's source too (another
  // device's, or one that exists nowhere). The number sent.
  size_t SendArpReplies(size_t i, const std::vector<ArpSender>& senders) const;

 private:
  std::unique_ptr<aptest::ScopedNetworkNamespace> ap_;
  std::vector<std::unique_ptr<aptest::ScopedNetworkNamespace>> devices_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGINS_LAN_NETWORK_H_
