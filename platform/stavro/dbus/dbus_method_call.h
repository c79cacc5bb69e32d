// Client-side helpers: typed blocking and asynchronous calls on an object
// proxy, with failures as error objects (see dbus_error.h).
//
//   ErrorPtr error;
//   auto response = CallMethodAndBlock(proxy, "org.example.I", "Get", &error,
//                                      key);
//   std::vector<uint8_t> bytes;
//   if (!response || !ExtractMethodCallResults(response.get(), &error,
//                                               &bytes)) { ... }

#ifndef PLATFORM_STAVRO_DBUS_DBUS_METHOD_CALL_H_
#define PLATFORM_STAVRO_DBUS_DBUS_METHOD_CALL_H_

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "platform/dbus/scoped_dbus_error.h"
#include "platform/stavro/dbus/data_serialization.h"
#include "platform/stavro/dbus/dbus_error.h"
#include "platform/stavro/error.h"

namespace stavro {
namespace dbus_utils {

// Sends |method_call| and waits for the reply. Null with |error| set when
// the call fails (an error reply, a timeout, no such service).
std::unique_ptr<dbus::Response> CallMethodAndBlockWithTimeout(
    int timeout_ms, dbus::ObjectProxy* proxy, dbus::MethodCall* method_call,
    ErrorPtr* error);

// Adds the error for a reply whose arguments are not what |method| returns.
void AddUnexpectedReplyError(ErrorPtr* error, const std::string& method);

template <typename... Args>
std::unique_ptr<dbus::Response> CallMethodAndBlockWithTimeout(
    int timeout_ms, dbus::ObjectProxy* proxy, const std::string& interface_name,
    const std::string& method_name, ErrorPtr* error, const Args&... args) {
  dbus::MethodCall method_call(*proxy, interface_name, method_name);
  dbus::MessageWriter writer(&method_call);
  AppendValuesToWriter(&writer, args...);
  return CallMethodAndBlockWithTimeout(timeout_ms, proxy, &method_call, error);
}

// With the bus's default timeout.
template <typename... Args>
std::unique_ptr<dbus::Response> CallMethodAndBlock(
    dbus::ObjectProxy* proxy, const std::string& interface_name,
    const std::string& method_name, ErrorPtr* error, const Args&... args) {
  return CallMethodAndBlockWithTimeout(dbus::ObjectProxy::TIMEOUT_USE_DEFAULT,
                                       proxy, interface_name, method_name,
                                       error, args...);
}

// Reads exactly the results of |message|. False with |error| set when their
// number or types differ.
template <typename... Results>
bool ExtractMethodCallResults(dbus::Message* message, ErrorPtr* error,
                              Results*... results) {
  dbus::MessageReader reader(message);
  bool ok = (PopValueFromReader(&reader, results) && ...);
  if (!ok || reader.HasMoreData()) {
    Error::AddTo(error, errors::kDBusDomain, kDBusErrorInvalidArgs,
                 "Unexpected reply arguments (signature '" +
                     message->GetSignature() + "')");
    return false;
  }
  return true;
}

// An asynchronous call (name the result types: CallMethod<std::string>(...)):
// |success| gets the reply's values (which must have
// the types Results...), |failure| the error. Exactly one of them runs,
// unless the proxy goes away first.
template <typename... Results, typename... Args>
void CallMethodWithTimeout(
    int timeout_ms, dbus::ObjectProxy* proxy, const std::string& interface_name,
    const std::string& method_name,
    typename std::common_type<std::function<void(const Results&...)>>::type
        success,
    std::function<void(const Error*)> failure, const Args&... args) {
  dbus::MethodCall method_call(*proxy, interface_name, method_name);
  dbus::MessageWriter writer(&method_call);
  AppendValuesToWriter(&writer, args...);
  proxy->CallMethodWithErrorCallback(
      &method_call, timeout_ms,
      [success, failure](dbus::Response* response) {
        std::tuple<std::decay_t<Results>...> values;
        ErrorPtr error;
        bool ok = std::apply(
            [&](auto&... value) {
              return ExtractMethodCallResults(response, &error, &value...);
            },
            values);
        if (!ok) {
          failure(error.get());
          return;
        }
        std::apply(success, values);
      },
      [failure](dbus::ErrorResponse* error_response) {
        ErrorPtr error;
        if (!AddDBusErrorFromResponse(&error, error_response)) {
          Error::AddTo(&error, errors::kDBusDomain, kDBusErrorFailed,
                       "The call failed");
        }
        failure(error.get());
      });
}

template <typename... Results, typename... Args>
void CallMethod(
    dbus::ObjectProxy* proxy, const std::string& interface_name,
    const std::string& method_name,
    typename std::common_type<std::function<void(const Results&...)>>::type
        success,
    std::function<void(const Error*)> failure, const Args&... args) {
  CallMethodWithTimeout<Results...>(
      dbus::ObjectProxy::TIMEOUT_USE_DEFAULT, proxy, interface_name,
      method_name, std::move(success), std::move(failure), args...);
}

}  // namespace dbus_utils
}  // namespace stavro

#endif  // PLATFORM_STAVRO_DBUS_DBUS_METHOD_CALL_H_
