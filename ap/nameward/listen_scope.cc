#include "ap/nameward/listen_scope.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

namespace quorvane {
namespace ap {
namespace nameward {
namespace {

constexpr auto kLookupInterval = std::chrono::seconds(1);
// A node has a handful of interfaces; more are forgotten at once.
constexpr size_t kMaxOthers = 64;

in_addr_t HostOrder(const sockaddr* address) {
  return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

}  // namespace

ListenScope::ListenScope(const sockaddr_storage& local) {
  if (local.ss_family != AF_INET) return;
  address_ = HostOrder(reinterpret_cast<const sockaddr*>(&local));
  if (address_ == INADDR_ANY) return;
  limited_ = true;
  Lookup(Clock::now());
}

bool ListenScope::Lookup(Clock::time_point now) {
  next_lookup_ = now + kLookupInterval;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    const int index = static_cast<int>(if_nametoindex(entry->ifa_name));
    if (entry->ifa_flags & IFF_LOOPBACK) loopback_ = index;
    if (found || HostOrder(entry->ifa_addr) != address_) continue;
    found = true;
    interface_ = index;
    mask_ = entry->ifa_netmask ? HostOrder(entry->ifa_netmask) : 0xffffffff;
    network_ = address_ & mask_;
  }
  freeifaddrs(list);
  return found;
}

bool ListenScope::ServesDatagram(int ifindex, const sockaddr_storage& peer) {
  if (!limited_ || ifindex == loopback_) return true;
  return OnInterface(ifindex) && ServesPeer(peer);
}

bool ListenScope::OnInterface(int ifindex) {
  if (ifindex == interface_) return true;
  const Clock::time_point now = Clock::now();
  auto other = others_.find(ifindex);
  if (other != others_.end() && now < other->second) return false;
  Lookup(now);
  if (ifindex == interface_) return true;
  if (others_.size() >= kMaxOthers) others_.clear();
  others_[ifindex] = now + kLookupInterval;
  return false;
}

bool ListenScope::ServesPeer(const sockaddr_storage& peer) {
  if (!limited_) return true;
  if (peer.ss_family != AF_INET) return false;
  const in_addr_t ip = HostOrder(reinterpret_cast<const sockaddr*>(&peer));
  auto serves = [&] {
    return (ip & mask_) == network_ || ip == address_ ||
           (ip >> 24) == IN_LOOPBACKNET;
  };
  if (serves()) return true;
  const Clock::time_point now = Clock::now();
  if (now < next_lookup_ || !Lookup(now)) return false;
  return serves();
}

}  // namespace nameward
}  // namespace ap
}  // namespace quorvane
