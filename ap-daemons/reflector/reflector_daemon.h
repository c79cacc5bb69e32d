// rebounder: lets guests discover the LAN devices the owner shares with
// them, by relaying mDNS and SSDP between br-guest and br-lan.

#ifndef AP_DAEMONS_REFLECTOR_REFLECTOR_DAEMON_H_
#define AP_DAEMONS_REFLECTOR_REFLECTOR_DAEMON_H_

#include <memory>
#include <vector>

#include "ap-daemons/common/configuration_monitor.h"
#include "ap-daemons/common/link_indexes.h"
#include "ap/common/dhcp_lease_monitor.h"
#include "ap/proto/storage.pb.h"
#include "ap-daemons/reflector/mdns_reflector.h"
#include "ap-daemons/reflector/ssdp_reflector.h"
#include "platform/kestro/ip_address.h"
#include "platform/stavro/daemons/dbus_daemon.h"

namespace quorvane {
namespace ap {

class ReflectorDaemon : public stavro::DBusDaemon {
 public:
  ReflectorDaemon();
  ReflectorDaemon(const ReflectorDaemon&) = delete;
  ReflectorDaemon& operator=(const ReflectorDaemon&) = delete;
  ~ReflectorDaemon() override;

  // The IPv4 addresses, by |leases|, of the stations that |configuration|
  // shares with guests, in the configuration's order. A station without a
  // lease adds nothing; of two leases of one MAC the first counts.
  static std::vector<kestro::IPAddress> GetSharedAddresses(
      const DeviceConfiguration& configuration,
      const std::vector<DhcpLeaseEntry>& leases);

 protected:
  int OnInit() override;

 private:
  void UpdateSharedStations();

  std::vector<kestro::IPAddress> shared_addresses_;
  std::vector<DhcpLeaseEntry> leases_;
  std::unique_ptr<ConfigurationMonitor> configuration_monitor_;
  std::unique_ptr<DhcpLeaseMonitor> lease_monitor_;
  std::unique_ptr<MdnsReflector> mdns_reflector_;
  std::unique_ptr<SsdpReflector> ssdp_reflector_;
  // The bridges' indexes, so that the reflectors' sockets follow a bridge
  // made again.
  std::unique_ptr<LinkIndexes> bridges_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_REFLECTOR_REFLECTOR_DAEMON_H_
