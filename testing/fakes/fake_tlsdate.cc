#include "testing/fakes/fake_tlsdate.h"

#include <stdlib.h>

#include "platform/dbus/exported_object.h"

namespace aptest {

bool FakeTlsdate::Start(dbus::Bus* bus) {
  object_ = bus->GetExportedObject(dbus::ObjectPath(kPath));
  return object_->ExportMethodAndBlock(
             kInterface, "LastSyncInfo",
             [this](dbus::MethodCall* call,
                    dbus::ExportedObject::ResponseSender sender) {
               HandleLastSyncInfo(call, std::move(sender));
             }) &&
         object_->ExportMethodAndBlock(
             kControlInterface, "EmitTimeUpdated",
             [this](dbus::MethodCall* call,
                    dbus::ExportedObject::ResponseSender sender) {
               HandleEmitTimeUpdated(call, std::move(sender));
             }) &&
         bus->RequestOwnershipAndBlock(kService);
}

void FakeTlsdate::HandleLastSyncInfo(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  Record("LastSyncInfo");
  Answer(
      call, std::move(sender), "LastSyncInfo", "", [this](dbus::MethodCall* c) {
        std::unique_ptr<dbus::Response> response =
            dbus::Response::FromMethodCall(c);
        dbus::MessageWriter writer(response.get());
        writer.AppendBool(GetValue("synchronized", "false") == "true");
        writer.AppendString(GetValue("source", last_source_));
        writer.AppendInt64(strtoll(GetValue("time", "0").c_str(), nullptr, 10));
        return response;
      });
}

void FakeTlsdate::HandleEmitTimeUpdated(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string source;
  if (!reader.PopString(&source)) {
    sender(dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_INVALID_ARGS,
                                               "Expected (s source)"));
    return;
  }
  last_source_ = source;
  dbus::Signal signal(kInterface, "TimeUpdated");
  dbus::MessageWriter(&signal).AppendString(source);
  object_->SendSignal(&signal);
  sender(dbus::Response::FromMethodCall(call));
}

}  // namespace aptest
