#ifndef AP_DAEMONS_COMMON_SUBNET_CONFLICTS_H_
#define AP_DAEMONS_COMMON_SUBNET_CONFLICTS_H_

#include "ap/proto/storage.pb.h"
#include "platform/kestro/ip_address.h"

namespace quorvane {
namespace ap {

class NetworkInterfaces;

// Gateway addresses of the LAN and set-up subnets and their alternates.
extern const char kPrimaryLanAddress[];
extern const char kAlternateLanAddress[];
extern const char kPrimarySetupAddress[];
extern const char kAlternateSetupAddress[];

// Whether the WAN port's IPv4 subnet overlaps |subnet|; false while the WAN
// port has no address. |interfaces| defaults to a temporary instance.
bool WanOverlapsSubnet(const kestro::IPAddress& subnet,
                       const NetworkInterfaces* interfaces = nullptr);

// Whether the LAN (or set-up) subnet of |configuration| collides with the
// WAN's. Never in bridge mode.
bool LanSubnetConflictsWithWan(const DeviceConfiguration& configuration,
                               const NetworkInterfaces* interfaces = nullptr);
bool SetupSubnetConflictsWithWan(const DeviceConfiguration& configuration,
                                 const NetworkInterfaces* interfaces = nullptr);

// Moves the LAN (or set-up) address of |next| to the other address of its
// pair: the alternate when |current| uses the primary, else the primary.
void UseAlternateLanSubnet(const DeviceConfiguration& current,
                           DeviceConfiguration* next);
void UseAlternateSetupSubnet(const DeviceConfiguration& current,
                             DeviceConfiguration* next);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_COMMON_SUBNET_CONFLICTS_H_
