#include "testing/fakes/fake_dnsmasq.h"

#include "platform/dbus/exported_object.h"

namespace aptest {

bool FakeDnsmasq::Start(dbus::Bus* bus) {
  object_ = bus->GetExportedObject(dbus::ObjectPath(kPath));
  if (!object_->ExportMethodAndBlock(
          kControlInterface, "EmitLease",
          [this](dbus::MethodCall* call,
                 dbus::ExportedObject::ResponseSender sender) {
            HandleEmitLease(call, std::move(sender));
          })) {
    return false;
  }
  return bus->RequestOwnershipAndBlock(kService);
}

void FakeDnsmasq::HandleEmitLease(dbus::MethodCall* call,
                                  dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string member, address, mac, hostname;
  if (!reader.PopString(&member) || !reader.PopString(&address) ||
      !reader.PopString(&mac) || !reader.PopString(&hostname)) {
    sender(dbus::ErrorResponse::FromMethodCall(
        call, DBUS_ERROR_INVALID_ARGS,
        "Expected (s signal, s address, s mac, s hostname)"));
    return;
  }
  Record("EmitLease " + member + " " + address + " " + mac + " " + hostname);
  dbus::Signal signal(kInterface, member);
  dbus::MessageWriter writer(&signal);
  writer.AppendString(address);
  writer.AppendString(mac);
  writer.AppendString(hostname);
  object_->SendSignal(&signal);
  sender(dbus::Response::FromMethodCall(call));
}

}  // namespace aptest
