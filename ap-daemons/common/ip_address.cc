#include "ap-daemons/common/ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace quorvane {
namespace ap {

int GetPrefixLengthFromNetmask(const std::string& netmask) {
  // The strict parser: four decimal parts and nothing else, so "24",
  // "255.255.255" or a mask with trailing text are refused instead of
  // being read as some other mask.
  struct in_addr parsed;
  if (netmask.find('\0') != std::string::npos ||
      inet_pton(AF_INET, netmask.c_str(), &parsed) != 1) {
    return -1;
  }
  const uint32_t mask = ntohl(parsed.s_addr);
  const uint32_t host_bits = ~mask;
  // Contiguous: the host bits are all ones below the network bits.
  if ((host_bits & (host_bits + 1)) != 0) return -1;
  int prefix = 0;
  for (uint32_t bits = mask; bits != 0; bits <<= 1) ++prefix;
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
