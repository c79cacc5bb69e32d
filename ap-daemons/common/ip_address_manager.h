// The addresses the kernel reports on a fixed set of interfaces, kept from
// rtnetlink address messages, and requests to add or delete addresses. The
// interfaces are known by name: one made only later, or deleted and made
// again under a new index, is followed by the index it has now.

#ifndef AP_DAEMONS_COMMON_IP_ADDRESS_MANAGER_H_
#define AP_DAEMONS_COMMON_IP_ADDRESS_MANAGER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/common/link_indexes.h"
#include "platform/kestro/ip_address.h"

namespace kestro {
class RTNLHandler;
class RTNLListener;
class RTNLMessage;
}  // namespace kestro

namespace quorvane {
namespace ap {

struct AddressRecord {
  kestro::IPAddress address;
  // IFA_F_* bits.
  uint32_t flags = 0;
};

class IpAddressManager {
 public:
  // Lifetime value meaning "for ever".
  static constexpr uint32_t kInfiniteLifetime = 0xFFFFFFFF;

  // Tracks the interfaces of |interface_names|, whenever they exist.
  // |rtnl_handler| defaults to the process-wide one.
  explicit IpAddressManager(const std::vector<std::string>& interface_names,
                            kestro::RTNLHandler* rtnl_handler = nullptr);
  IpAddressManager(const IpAddressManager&) = delete;
  IpAddressManager& operator=(const IpAddressManager&) = delete;
  ~IpAddressManager();

  // Whether |text|, a bare IPv4 or IPv6 address, is currently on one of the
  // interfaces.
  bool IsLocalAddress(const std::string& text) const;
  std::vector<AddressRecord> GetAddresses(const std::string& interface) const;
  // Adds or replaces |address| (with its prefix); lifetimes in seconds.
  void AddAddress(const std::string& interface,
                  const kestro::IPAddress& address,
                  uint32_t preferred_lifetime, uint32_t valid_lifetime);
  void DeleteAddress(const std::string& interface,
                     const kestro::IPAddress& address);

 private:
  void OnAddressMessage(const kestro::RTNLMessage& message);
  void OnIndexChanged(const std::string& name, int old_index, int index);

  kestro::RTNLHandler* rtnl_handler_;
  // By the index each interface has now; an index the interface no longer
  // has goes with all it held.
  std::map<int32_t, std::vector<AddressRecord>> addresses_;
  std::unique_ptr<kestro::RTNLListener> listener_;
  std::unique_ptr<LinkIndexes> links_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_COMMON_IP_ADDRESS_MANAGER_H_
