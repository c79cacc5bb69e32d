// prefixer: puts the IPv6 results of the connection manager's DHCPv6 client
// into the kernel: the delegated prefixes on the LAN bridge, the WAN's own
// DHCPv6 addresses on wan0, each with its lease's lifetimes.

#ifndef AP_DAEMONS_IPV6_IPV6_DAEMON_H_
#define AP_DAEMONS_IPV6_IPV6_DAEMON_H_

#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/common/ip_address_manager.h"
#include "ap-daemons/common/kestro_client.h"
#include "platform/base/clock.h"
#include "platform/stavro/daemons/dbus_daemon.h"

namespace kestro {
class RTNLHandler;
}  // namespace kestro

namespace quorvane {
namespace ap {

class Ipv6Daemon : public stavro::DBusDaemon {
 public:
  // |rtnl_handler| defaults to the process-wide one.
  explicit Ipv6Daemon(base::Clock* clock = base::DefaultClock(),
                      kestro::RTNLHandler* rtnl_handler = nullptr);
  Ipv6Daemon(const Ipv6Daemon&) = delete;
  Ipv6Daemon& operator=(const Ipv6Daemon&) = delete;
  ~Ipv6Daemon() override;

  // Makes the IPv6 addresses of |interface| follow |leases|: addresses no
  // lease keeps for more than a few seconds go, every lease still valid is
  // (re)added with its remaining lifetimes.
  void UpdateAddresses(const std::string& interface,
                       const std::vector<Dhcpv6Lease>& leases);

  const IpAddressManager& address_manager() const { return address_manager_; }

 protected:
  int OnInit() override;

 private:
  base::Clock* clock_;
  std::unique_ptr<KestroClient> kestro_client_;
  IpAddressManager address_manager_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_IPV6_IPV6_DAEMON_H_
