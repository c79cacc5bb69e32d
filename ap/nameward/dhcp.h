// The names of the LAN's DHCP clients and the forwarder's own special names:
// which address a name has and which name an address has. Leases come from
// dnsmasq: its lease file once at start, then its three lease signals.

#ifndef AP_NAMEWARD_DHCP_H_
#define AP_NAMEWARD_DHCP_H_

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ap/vix/error.h"
#include "ap/vix/queue.h"
#include "ap/vix/sync.h"

namespace quorvane {
namespace ap {
namespace bus {
class Connection;
}
namespace nameward {

constexpr char kLeaseFile[] = "/var/lib/ap/dnsmasq.leases";
// dnsmasq's bus name, which is also the interface of its signals.
constexpr char kDnsmasqService[] = "uk.org.thekelleys.dnsmasq";
constexpr char kLeaseAddedSignal[] = "uk.org.thekelleys.dnsmasq.DhcpLeaseAdded";
constexpr char kLeaseUpdatedSignal[] =
    "uk.org.thekelleys.dnsmasq.DhcpLeaseUpdated";
constexpr char kLeaseDeletedSignal[] =
    "uk.org.thekelleys.dnsmasq.DhcpLeaseDeleted";
// Every lease name lives under this top-level label.
constexpr char kLanLabel[] = "lan";

class Monitor {
 public:
  // `lease_file` empty: kLeaseFile under the filesystem root.
  explicit Monitor(std::string lease_file = std::string());
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Subscribes to the lease signals on `connection` (the process's shared
  // system bus when null), then reads the lease file. A file that does not
  // exist yet is an empty table: dnsmasq writes it on its first lease.
  vix::Error Start(std::shared_ptr<bus::Connection> connection = nullptr);
  // Stops the signal watchers.
  void Shutdown();

  // `name` and `address` as text; the name is stored in lower case.
  void ModifySpecialEntry(const std::string& name, const std::string& address);
  void DeleteSpecialEntry(const std::string& name, const std::string& address);

  // The address of `name` (any letter case): a special name first, then a
  // lease name, with "lan" appended when it does not end in it.
  std::optional<std::string> GetIp(std::string_view name) const;
  // The name of `address` (text): a special name first, then a lease.
  std::optional<std::string> GetName(const std::string& address) const;

  // Lease changes as the signals make them; `name` as CheckMapping gives it.
  void ModifyLanEntry(const std::string& name, const std::string& address,
                      const std::string& mac);
  void DeleteLanEntry(const std::string& name, const std::string& address,
                      const std::string& mac);

  // Reads the lease file into the tables; reads again when the file
  // changed while it was read.
  vix::Error ReadLeaseFile(const std::string& path);

  size_t lease_count() const;

 private:
  struct Lease {
    std::string first;
    std::string second;
  };
  void ModifyLocked(const std::string& name, const std::string& address,
                    const std::string& mac);

  const std::string lease_file_;

  mutable std::shared_mutex lease_mu_;
  std::map<std::string, Lease, std::less<>> forward_;  // name -> (ip, mac)
  std::map<std::string, Lease> reverse_;               // ip -> (name, mac)
  std::map<std::string, Lease> mac_;                   // mac -> (name, ip)

  mutable std::shared_mutex special_mu_;
  std::map<std::string, std::string, std::less<>> special_;  // name -> ip
  std::map<std::string, std::string> reverse_special_;       // ip -> name

  std::vector<vix::Queue<bool>> shutdown_;
  vix::WaitGroup watchers_;
};

// The lease name for a host name from dnsmasq: "laptop" and "laptop.lan"
// give "laptop.lan"; none (with a log line) for anything else, an empty
// name or a missing address. `address` is the address text, empty when it
// did not parse.
std::optional<std::string> CheckMapping(const std::string& host_name,
                                        const std::string& address,
                                        const std::string& mac);

// The leases of a lease file's text by MAC address (in lower case): the
// lease name as CheckMapping gives it and the canonical address. Lines of
// fewer than four fields, or whose name CheckMapping refuses, are left out;
// of two lines of one MAC address the later counts.
using LeaseTable = std::map<std::string, std::pair<std::string, std::string>>;
LeaseTable ParseLeaseFile(std::string_view content);

// The canonical text of an IPv4 or IPv6 address; empty when `text` is not
// one.
std::string CanonicalAddress(std::string_view text);

}  // namespace nameward
}  // namespace ap
}  // namespace quorvane

#endif  // AP_NAMEWARD_DHCP_H_
