// Whether a datagram's sender lies in a bridge's IPv4 subnet, answered
// without a system call per datagram: the bridge's address and netmask are
// read again at most once a second, so a changed address counts within a
// second.

#ifndef AP_DAEMONS_REFLECTOR_BRIDGE_SUBNET_H_
#define AP_DAEMONS_REFLECTOR_BRIDGE_SUBNET_H_

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "platform/base/clock.h"
#include "platform/base/time.h"

namespace quorvane {
namespace ap {

class NetworkInterfaces;

class BridgeSubnet {
 public:
  // |interfaces| and |clock| are not owned and must outlive this object.
  BridgeSubnet(std::string interface, const NetworkInterfaces* interfaces,
               base::Clock* clock = base::DefaultClock());
  BridgeSubnet(const BridgeSubnet&) = delete;
  BridgeSubnet& operator=(const BridgeSubnet&) = delete;

  // False while the bridge has no IPv4 address.
  bool Contains(const in_addr& address);

 private:
  void Read();

  const std::string interface_;
  const NetworkInterfaces* interfaces_;
  base::Clock* clock_;
  bool read_ = false;
  base::TimeTicks read_at_;
  bool has_address_ = false;
  // In host order.
  uint32_t network_ = 0;
  uint32_t mask_ = 0;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_REFLECTOR_BRIDGE_SUBNET_H_
