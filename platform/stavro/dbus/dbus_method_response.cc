#include "platform/stavro/dbus/dbus_method_response.h"

#include "platform/base/logging.h"

namespace stavro {
namespace dbus_utils {

DBusMethodResponseBase::DBusMethodResponseBase(
    dbus::MethodCall* method_call, dbus::ExportedObject::ResponseSender sender)
    : method_call_(method_call), sender_(std::move(sender)) {}

DBusMethodResponseBase::~DBusMethodResponseBase() {
  if (method_call_) {
    LOG(ERROR) << "Method call " << method_call_->GetInterface() << "."
               << method_call_->GetMember() << " was not answered";
    SendRawResponse(CreateDBusErrorResponse(
        method_call_, kDBusErrorFailed, "The method call was not answered"));
  }
}

void DBusMethodResponseBase::ReplyWithError(const Error* error) {
  CHECK(error);
  if (!method_call_) return;
  SendRawResponse(GetDBusError(method_call_, error));
}

void DBusMethodResponseBase::ReplyWithError(const std::string& domain,
                                            const std::string& code,
                                            const std::string& message) {
  ErrorPtr error = Error::Create(domain, code, message);
  ReplyWithError(error.get());
}

void DBusMethodResponseBase::SendRawResponse(
    std::unique_ptr<dbus::Response> response) {
  CHECK(method_call_) << "A method call was answered twice";
  method_call_ = nullptr;
  sender_(std::move(response));
}

std::unique_ptr<dbus::Response> DBusMethodResponseBase::CreateCustomResponse()
    const {
  CHECK(method_call_) << "A method call was answered twice";
  return dbus::Response::FromMethodCall(method_call_);
}

}  // namespace dbus_utils
}  // namespace stavro
