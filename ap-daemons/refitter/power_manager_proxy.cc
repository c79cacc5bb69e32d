#include "ap-daemons/refitter/power_manager_proxy.h"

#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_path.h"
#include "platform/dbus/object_proxy.h"
#include "platform/stavro/dbus/dbus_method_call.h"

namespace quorvane {
namespace ap {

PowerManagerProxy::PowerManagerProxy(dbus::Bus* bus)
    : object_proxy_(
          bus->GetObjectProxy(kServiceName, dbus::ObjectPath(kObjectPath))) {}

bool PowerManagerProxy::RequestRestart(int32_t reason,
                                       stavro::ErrorPtr* error) {
  dbus::MethodCall call(*object_proxy_, kInterface, "RequestRestart");
  dbus::MessageWriter(&call).AppendInt32(reason);
  return stavro::dbus_utils::CallMethodAndBlockWithTimeout(
             dbus::ObjectProxy::TIMEOUT_USE_DEFAULT, object_proxy_, &call,
             error) != nullptr;
}

}  // namespace ap
}  // namespace quorvane
