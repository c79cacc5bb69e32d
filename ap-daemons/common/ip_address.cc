#include "ap-daemons/common/ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace quorvane {
namespace ap {

int GetPrefixLengthFromNetmask(const std::string& netmask) {
  struct in_addr parsed;
  if (inet_aton(netmask.c_str(), &parsed) == 0) return -1;
  uint32_t mask = ntohl(parsed.s_addr);
  if (mask == 0) return 0;
  int prefix = 32;
  while ((mask & 1) == 0) {
    mask >>= 1;
    --prefix;
  }
  return prefix;
}

bool SubnetsOverlap(const kestro::IPAddress& a, const kestro::IPAddress& b) {
  if (a.prefix() == 0 || b.prefix() == 0) return false;
  if (b.prefix() < a.prefix()) return b.CanReachAddress(a);
  return a.CanReachAddress(b);
}

bool MoveAddressToSubnet(const kestro::IPAddress& old_address,
                         const kestro::IPAddress& new_gateway,
                         kestro::IPAddress* out) {
  if (old_address.family() != kestro::IPAddress::kFamilyIPv4 ||
      new_gateway.family() != kestro::IPAddress::kFamilyIPv4 ||
      !old_address.IsValid() || !new_gateway.IsValid() ||
      old_address.prefix() != new_gateway.prefix() ||
      old_address.prefix() > 32) {
    return false;
  }
  const unsigned int prefix = old_address.prefix();
  kestro::ByteString network_mask = kestro::IPAddress::GetAddressMaskFromPrefix(
      kestro::IPAddress::kFamilyIPv4, prefix);
  kestro::ByteString host_mask = network_mask;
  host_mask.BitwiseInvert();

  kestro::ByteString network = new_gateway.address();
  network.BitwiseAnd(network_mask);
  kestro::ByteString host = old_address.address();
  host.BitwiseAnd(host_mask);
  network.BitwiseOr(host);
  *out = kestro::IPAddress(kestro::IPAddress::kFamilyIPv4, network, prefix);
  return true;
}

}  // namespace ap
}  // namespace quorvane
