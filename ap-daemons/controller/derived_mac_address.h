#ifndef AP_DAEMONS_CONTROLLER_DERIVED_MAC_ADDRESS_H_
#define AP_DAEMONS_CONTROLLER_DERIVED_MAC_ADDRESS_H_

#include "ap/common/mac_address.h"

namespace quorvane {
namespace ap {

// The address of a virtual interface on the radio |base|: |base| with the
// locally administered bit set and |offset| (0 to 3) in the low two bits of
// the last byte. |base| must hold six bytes; both conditions are fatal checks.
void DeriveMacAddress(const MacAddress& base, int offset, MacAddress* out);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_CONTROLLER_DERIVED_MAC_ADDRESS_H_
