// The device's own host names on its local networks: the DNS forwarder
// answers them with the LAN address, and the local HTTP API accepts them as
// Host values.

#ifndef AP_COMMON_LOCAL_HOST_NAMES_H_
#define AP_COMMON_LOCAL_HOST_NAMES_H_

namespace quorvane {
namespace ap {

// The reverse lookup of the LAN address gives the second.
constexpr const char* kLocalHostNames[2] = {"tarnwell.local-device",
                                            "router.local-device"};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_COMMON_LOCAL_HOST_NAMES_H_
