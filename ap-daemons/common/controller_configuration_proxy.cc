#include "ap-daemons/common/controller_configuration_proxy.h"

#include <dbus/dbus.h>

#include <memory>
#include <string>

#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_path.h"
#include "platform/dbus/object_proxy.h"
#include "platform/dbus/scoped_dbus_error.h"
#include "platform/stavro/dbus/dbus_error.h"

namespace org {
namespace salvetto {
namespace ap {
namespace Controller {

const char kServiceName[] = "org.salvetto.ap.Controller";
const char kConfigurationPath[] = "/org/salvetto/ap/Controller/Configuration";
const char kConfigurationInterface[] =
    "org.salvetto.ap.Controller.Configuration";

namespace {

std::unique_ptr<dbus::Response> Call(dbus::ObjectProxy* proxy,
                                     dbus::MethodCall* method_call,
                                     int timeout_ms, stavro::ErrorPtr* error) {
  dbus::ScopedDBusError dbus_error;
  std::unique_ptr<dbus::Response> response =
      proxy->CallMethodAndBlockWithErrorDetails(method_call, timeout_ms,
                                                &dbus_error);
  if (!response) {
    stavro::dbus_utils::AddDBusError(
        error, dbus_error.is_set() ? dbus_error.name() : DBUS_ERROR_FAILED,
        dbus_error.is_set() ? dbus_error.message()
                            : method_call->GetMember() + " failed");
  }
  return response;
}

void AddBadReplyError(stavro::ErrorPtr* error, const std::string& method) {
  stavro::Error::AddTo(error, stavro::errors::kDBusDomain,
                       DBUS_ERROR_INVALID_SIGNATURE,
                       "Unexpected reply to " + method);
}

}  // namespace

ConfigurationProxy::ConfigurationProxy(dbus::Bus* bus)
    : proxy_(bus->GetObjectProxy(kServiceName,
                                 dbus::ObjectPath(kConfigurationPath))) {}

bool ConfigurationProxy::Get(std::vector<uint8_t>* configuration,
                             stavro::ErrorPtr* error, int timeout_ms) {
  dbus::MethodCall method_call(kConfigurationInterface, "Get");
  std::unique_ptr<dbus::Response> response =
      Call(proxy_, &method_call, timeout_ms, error);
  if (!response) return false;
  dbus::MessageReader reader(response.get());
  if (!reader.PopArrayOfBytesAsVector(configuration) || reader.HasMoreData()) {
    AddBadReplyError(error, "Get");
    return false;
  }
  return true;
}

bool ConfigurationProxy::Set(const std::vector<uint8_t>& configuration,
                             stavro::ErrorPtr* error, int timeout_ms) {
  dbus::MethodCall method_call(kConfigurationInterface, "Set");
  dbus::MessageWriter(&method_call).AppendArrayOfBytes(configuration);
  return Call(proxy_, &method_call, timeout_ms, error) != nullptr;
}

bool ConfigurationProxy::GetSetupCompleted(bool* setup_completed,
                                           stavro::ErrorPtr* error,
                                           int timeout_ms) {
  dbus::MethodCall method_call(kConfigurationInterface, "GetSetupCompleted");
  std::unique_ptr<dbus::Response> response =
      Call(proxy_, &method_call, timeout_ms, error);
  if (!response) return false;
  dbus::MessageReader reader(response.get());
  if (!reader.PopBool(setup_completed) || reader.HasMoreData()) {
    AddBadReplyError(error, "GetSetupCompleted");
    return false;
  }
  return true;
}

}  // namespace Controller
}  // namespace ap
}  // namespace salvetto
}  // namespace org
