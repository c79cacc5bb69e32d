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
#include "platform/stavro/dbus/dbus_method_call.h"

namespace org {
namespace salvetto {
namespace ap {
namespace Controller {

const char kServiceName[] = "org.salvetto.ap.Controller";
const char kConfigurationPath[] = "/org/salvetto/ap/Controller/Configuration";
const char kConfigurationInterface[] =
    "org.salvetto.ap.Controller.Configuration";

using stavro::dbus_utils::AddUnexpectedReplyError;
using stavro::dbus_utils::CallMethodAndBlockWithTimeout;

ConfigurationProxy::ConfigurationProxy(dbus::Bus* bus)
    : proxy_(bus->GetObjectProxy(kServiceName,
                                 dbus::ObjectPath(kConfigurationPath))) {}

bool ConfigurationProxy::Get(std::vector<uint8_t>* configuration,
                             stavro::ErrorPtr* error, int timeout_ms) {
  dbus::MethodCall method_call(*proxy_, kConfigurationInterface, "Get");
  std::unique_ptr<dbus::Response> response =
      CallMethodAndBlockWithTimeout(timeout_ms, proxy_, &method_call, error);
  if (!response) return false;
  dbus::MessageReader reader(response.get());
  if (!reader.PopArrayOfBytesAsVector(configuration) || reader.HasMoreData()) {
    AddUnexpectedReplyError(error, "Get");
    return false;
  }
  return true;
}

bool ConfigurationProxy::Set(const std::vector<uint8_t>& configuration,
                             stavro::ErrorPtr* error, int timeout_ms) {
  dbus::MethodCall method_call(*proxy_, kConfigurationInterface, "Set");
  dbus::MessageWriter(&method_call).AppendArrayOfBytes(configuration);
  return CallMethodAndBlockWithTimeout(timeout_ms, proxy_, &method_call,
                                       error) != nullptr;
}

bool ConfigurationProxy::GetSetupCompleted(bool* setup_completed,
                                           stavro::ErrorPtr* error,
                                           int timeout_ms) {
  dbus::MethodCall method_call(*proxy_, kConfigurationInterface,
                               "GetSetupCompleted");
  std::unique_ptr<dbus::Response> response =
      CallMethodAndBlockWithTimeout(timeout_ms, proxy_, &method_call, error);
  if (!response) return false;
  dbus::MessageReader reader(response.get());
  if (!reader.PopBool(setup_completed) || reader.HasMoreData()) {
    AddUnexpectedReplyError(error, "GetSetupCompleted");
    return false;
  }
  return true;
}

}  // namespace Controller
}  // namespace ap
}  // namespace salvetto
}  // namespace org
