#ifndef AP_COMMON_DHCP_LEASE_MONITOR_H_
#define AP_COMMON_DHCP_LEASE_MONITOR_H_

#include <memory>
#include <string>
#include <vector>

#include "ap/common/file_change_monitor.h"
#include "ap/common/mac_address.h"
#include "platform/base/callback.h"
#include "platform/base/message_loop.h"
#include "platform/base/timer.h"
#include "platform/base/weak_ptr.h"
#include "platform/kestro/ip_address.h"

namespace quorvane {
namespace ap {

// One lease of the DHCP server's lease file.
struct DhcpLeaseEntry {
  MacAddress mac_address;
  kestro::IPAddress ip_address{kestro::IPAddress::kFamilyIPv4};
  // Empty when the lease names none.
  std::string hostname;
  // The DHCP option text the server recorded for the client; empty when
  // none.
  std::string dhcp_options;
};

// Follows the DHCP server's lease file and hands the complete lease list to
// its owner: shortly after construction, and 100 ms after the last change of
// each burst of changes.
class DhcpLeaseMonitor {
 public:
  using LeasesCallback =
      base::RepeatingCallback<void(const std::vector<DhcpLeaseEntry>&)>;

  static constexpr char kLeaseFilePath[] = "/var/lib/ap/dnsmasq.leases";
  static constexpr base::TimeDelta kDeliveryDelay =
      base::TimeDelta::Milliseconds(100);

  // Follows kLeaseFilePath under the filesystem root.
  explicit DhcpLeaseMonitor(LeasesCallback callback);
  DhcpLeaseMonitor(LeasesCallback callback, const std::string& lease_file);
  ~DhcpLeaseMonitor();
  DhcpLeaseMonitor(const DhcpLeaseMonitor&) = delete;
  DhcpLeaseMonitor& operator=(const DhcpLeaseMonitor&) = delete;

  // Reads the lease file (kLeaseFilePath under the filesystem root when
  // |lease_file| is empty) and appends its leases to |leases|. False when the
  // file can't be read or a lease line does not parse (see ParseLeases).
  static bool GetLeases(std::vector<DhcpLeaseEntry>* leases,
                        const std::string& lease_file = std::string());

  // Appends one entry per line of exactly six space-separated fields
  // (expiry, MAC, IPv4 address, host name or "*", client id, option text or
  // "*"); other lines are skipped. A six-field line whose MAC or address does
  // not convert is logged and skipped too, and the result is then false.
  static bool ParseLeases(const std::string& contents,
                          std::vector<DhcpLeaseEntry>* leases);

 private:
  void OnLeaseFileChanged();
  void Deliver(const std::vector<DhcpLeaseEntry>& leases);

  const LeasesCallback callback_;
  const std::string lease_file_;
  std::unique_ptr<FileChangeMonitor> file_monitor_;
  base::OneShotTimer timer_;
  base::MessageLoop::TaskId initial_read_ = base::MessageLoop::kNullTaskId;

  base::WeakPtrFactory<DhcpLeaseMonitor> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_COMMON_DHCP_LEASE_MONITOR_H_
