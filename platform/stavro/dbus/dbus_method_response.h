// The pending reply of an asynchronous D-Bus method handler. The handler
// keeps it (moving it into callbacks as needed) and answers exactly once,
// with Return(values...) or with an error. A response destroyed without an
// answer replies with an error, so the caller never waits for its timeout.

#ifndef PLATFORM_STAVRO_DBUS_DBUS_METHOD_RESPONSE_H_
#define PLATFORM_STAVRO_DBUS_DBUS_METHOD_RESPONSE_H_

#include <memory>
#include <string>
#include <utility>

#include "platform/dbus/exported_object.h"
#include "platform/dbus/message.h"
#include "platform/stavro/dbus/data_serialization.h"
#include "platform/stavro/dbus/dbus_error.h"
#include "platform/stavro/error.h"

namespace stavro {
namespace dbus_utils {

class DBusMethodResponseBase {
 public:
  DBusMethodResponseBase(dbus::MethodCall* method_call,
                         dbus::ExportedObject::ResponseSender sender);
  DBusMethodResponseBase(const DBusMethodResponseBase&) = delete;
  DBusMethodResponseBase& operator=(const DBusMethodResponseBase&) = delete;
  virtual ~DBusMethodResponseBase();

  void ReplyWithError(const Error* error);
  void ReplyWithError(const std::string& domain, const std::string& code,
                      const std::string& message);
  // Sends a prepared reply (a method return or an error).
  void SendRawResponse(std::unique_ptr<dbus::Response> response);

  bool IsResponseSent() const { return method_call_ == nullptr; }
  // The call being answered; null once the answer has been sent.
  const dbus::MethodCall* GetMethodCall() const { return method_call_; }

 protected:
  std::unique_ptr<dbus::Response> CreateCustomResponse() const;

 private:
  dbus::MethodCall* method_call_;
  dbus::ExportedObject::ResponseSender sender_;
};

template <typename... Types>
class DBusMethodResponse : public DBusMethodResponseBase {
 public:
  using DBusMethodResponseBase::DBusMethodResponseBase;

  void Return(const Types&... values) {
    std::unique_ptr<dbus::Response> response = CreateCustomResponse();
    if (!response) return;
    dbus::MessageWriter writer(response.get());
    AppendValuesToWriter(&writer, values...);
    SendRawResponse(std::move(response));
  }
};

}  // namespace dbus_utils
}  // namespace stavro

#endif  // PLATFORM_STAVRO_DBUS_DBUS_METHOD_RESPONSE_H_
