// The road by which a program other than the controller stores a changed
// device configuration.

#ifndef AP_DAEMONS_COMMON_CONFIGURATION_WRITER_H_
#define AP_DAEMONS_COMMON_CONFIGURATION_WRITER_H_

#include "ap/proto/storage.pb.h"
#include "platform/stavro/error.h"

namespace dbus {
class Bus;
}  // namespace dbus

namespace quorvane {
namespace ap {

// Hands the whole `configuration` to the controller with Set and waits for
// its answer (the bus's default method timeout). True when the controller
// accepted and applied it; false on an error reply, a timeout or no
// controller, in which case nothing was stored and |error| (when given)
// holds the controller's error chain. The error is not logged: callers say
// what failed in their own words.
bool SetDeviceConfiguration(dbus::Bus* bus,
                            const DeviceConfiguration& configuration,
                            stavro::ErrorPtr* error = nullptr);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_COMMON_CONFIGURATION_WRITER_H_
