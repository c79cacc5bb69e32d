// A home network in network namespaces for the monitor's tests: the access
// point's namespace with the bridges br-lan (192.168.86.1/24) and br-guest
// (192.168.87.1/24), and one namespace per device, each joined to a bridge
// by a veth pair. The access point knows every device's MAC address (a
// permanent ARP entry), as it would after the first packet. Needs root.

#ifndef AP_DAEMONS_MONITOR_LAN_NETWORK_H_
#define AP_DAEMONS_MONITOR_LAN_NETWORK_H_

#include <memory>
#include <string>
#include <vector>

#include "testing/privileged.h"

namespace quorvane {
namespace ap {

class LanNetwork {
 public:
  struct Device {
    std::string bridge;   // "br-lan" or "br-guest"
    std::string address;  // e.g. "192.168.86.40"
    std::string mac;      // e.g. "02:00:00:00:00:40"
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

 private:
  std::unique_ptr<aptest::ScopedNetworkNamespace> ap_;
  std::vector<std::unique_ptr<aptest::ScopedNetworkNamespace>> devices_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_LAN_NETWORK_H_
