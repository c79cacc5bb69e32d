#include "ap-daemons/ipv6/ipv6_daemon.h"

#include <linux/if_addr.h>

#include <cstdint>
#include <limits>

#include "ap/common/interface_names.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

namespace {

// Addresses the kernel or the administrator made: secondary and temporary
// (privacy) addresses, permanent ones such as the link-local address, and
// those that manage temporary addresses.
constexpr uint32_t kUnmanagedFlags =
    IFA_F_SECONDARY | IFA_F_PERMANENT | IFA_F_MANAGETEMPADDR;

// An address whose lease runs out within this margin is removed and added
// again with what is left, rather than kept as it is.
constexpr base::TimeDelta kExpiryMargin = base::TimeDelta::Seconds(5);

// Whole seconds from |now| to |expiry|, truncated toward zero; an expiry in
// the past gives 0 rather than a negative number that would wrap into an
// almost endless lifetime.
uint32_t SecondsUntil(base::Time now, base::Time expiry) {
  const int64_t seconds = (expiry - now).InSeconds();
  if (seconds <= 0) return 0;
  // 0xFFFFFFFF would mean "for ever".
  constexpr int64_t kLongest = IpAddressManager::kInfiniteLifetime - 1;
  return static_cast<uint32_t>(seconds < kLongest ? seconds : kLongest);
}

std::string AddressText(const kestro::IPAddress& address) {
  return address.ToString() + "/" + std::to_string(address.prefix());
}

}  // namespace

Ipv6Daemon::Ipv6Daemon(base::Clock* clock, kestro::RTNLHandler* rtnl_handler)
    : clock_(clock),
      address_manager_({interface_names::kLanBridge, interface_names::kWan0},
                       rtnl_handler) {}

Ipv6Daemon::~Ipv6Daemon() = default;

int Ipv6Daemon::OnInit() {
  int result = DBusDaemon::OnInit();
  if (result != 0) return result;
  kestro_client_ = std::make_unique<KestroClient>(bus_);
  kestro_client_->RegisterDhcpv6DelegatedPrefixesCallback(
      [this](const std::vector<Dhcpv6Lease>& leases) {
        UpdateAddresses(interface_names::kLanBridge, leases);
      });
  kestro_client_->RegisterDhcpv6AddressesCallback(
      [this](const std::vector<Dhcpv6Lease>& leases) {
        UpdateAddresses(interface_names::kWan0, leases);
      });
  return 0;
}

void Ipv6Daemon::UpdateAddresses(const std::string& interface,
                                 const std::vector<Dhcpv6Lease>& leases) {
  const base::Time now = clock_->Now();
  const base::Time deadline = now + kExpiryMargin;
  for (const AddressRecord& record : address_manager_.GetAddresses(interface)) {
    if (record.address.family() != kestro::IPAddress::kFamilyIPv6 ||
        (record.flags & kUnmanagedFlags) != 0) {
      continue;
    }
    bool leased = false;
    for (const Dhcpv6Lease& lease : leases) {
      if (lease.address.Equals(record.address) &&
          lease.lease_expiration > deadline) {
        leased = true;
        break;
      }
    }
    if (leased) continue;
    LOG(INFO) << "Deleting address: " << AddressText(record.address)
              << " from: " << interface;
    address_manager_.DeleteAddress(interface, record.address);
  }

  for (const Dhcpv6Lease& lease : leases) {
    const uint32_t valid = SecondsUntil(now, lease.lease_expiration);
    // The kernel refuses a valid lifetime of 0; a lease that has run out
    // must not come back either.
    if (valid == 0) {
      LOG(INFO) << "Not adding expired address: " << AddressText(lease.address)
                << " valid: " << lease.lease_expiration.ToTimeT()
                << " to: " << interface;
      continue;
    }
    LOG(INFO) << "Adding address: " << AddressText(lease.address)
              << " pref: " << lease.preferred_expiration.ToTimeT()
              << " valid: " << lease.lease_expiration.ToTimeT()
              << " to: " << interface;
    address_manager_.AddAddress(interface, lease.address,
                                SecondsUntil(now, lease.preferred_expiration),
                                valid);
  }
}

}  // namespace ap
}  // namespace quorvane
