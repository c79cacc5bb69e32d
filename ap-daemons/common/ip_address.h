#ifndef AP_DAEMONS_COMMON_IP_ADDRESS_H_
#define AP_DAEMONS_COMMON_IP_ADDRESS_H_

#include <string>

#include "platform/kestro/ip_address.h"

namespace quorvane {
namespace ap {

// The prefix length of a netmask in dotted-quad form; -1 for any other
// text and for a mask that is not contiguous.
int GetPrefixLengthFromNetmask(const std::string& netmask);

// Whether the wider of the two subnets contains the other's address. A
// prefix of 0 on either side is not a subnet this system uses and never
// overlaps.
bool SubnetsOverlap(const kestro::IPAddress& a, const kestro::IPAddress& b);

// The host part of |old_address| under the network part of |new_gateway|.
// Both need the same IPv4 prefix; otherwise |out| is untouched and the result
// is false.
bool MoveAddressToSubnet(const kestro::IPAddress& old_address,
                         const kestro::IPAddress& new_gateway,
                         kestro::IPAddress* out);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_COMMON_IP_ADDRESS_H_
