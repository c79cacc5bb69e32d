#include "platform/stavro/dbus/dbus_method_call.h"

#include <dbus/dbus-protocol.h>

namespace stavro {
namespace dbus_utils {

std::unique_ptr<dbus::Response> CallMethodAndBlockWithTimeout(
    int timeout_ms, dbus::ObjectProxy* proxy, dbus::MethodCall* method_call,
    ErrorPtr* error) {
  dbus::ScopedDBusError dbus_error;
  std::unique_ptr<dbus::Response> response =
      proxy->CallMethodAndBlockWithErrorDetails(method_call, timeout_ms,
                                                &dbus_error);
  if (!response) {
    if (dbus_error.is_set()) {
      AddDBusError(error, dbus_error.name(), dbus_error.message(),
                   dbus_error.details());
    } else {
      Error::AddTo(error, errors::kDBusDomain, kDBusErrorFailed,
                   "Failed to call " + method_call->GetInterface() + "." +
                       method_call->GetMember());
    }
  }
  return response;
}

void AddUnexpectedReplyError(ErrorPtr* error, const std::string& method) {
  Error::AddTo(error, errors::kDBusDomain, DBUS_ERROR_INVALID_SIGNATURE,
               "Unexpected reply to " + method);
}

}  // namespace dbus_utils
}  // namespace stavro
