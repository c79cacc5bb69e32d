#include "testing/fakes/fake_power_manager.h"

#include "platform/dbus/exported_object.h"

namespace aptest {

bool FakePowerManager::Start(dbus::Bus* bus) {
  dbus::ExportedObject* object =
      bus->GetExportedObject(dbus::ObjectPath(kPath));
  return object->ExportMethodAndBlock(
             kInterface, "RequestRestart",
             [this](dbus::MethodCall* call,
                    dbus::ExportedObject::ResponseSender sender) {
               HandleRequestRestart(call, std::move(sender));
             }) &&
         bus->RequestOwnershipAndBlock(kService);
}

void FakePowerManager::HandleRequestRestart(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  int32_t reason = 0;
  if (!dbus::MessageReader(call).PopInt32(&reason)) {
    sender(dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_INVALID_ARGS,
                                               "Expected (i reason)"));
    return;
  }
  Record("RequestRestart " + std::to_string(reason));
  Answer(call, std::move(sender), "RequestRestart", "",
         [](dbus::MethodCall* c) { return dbus::Response::FromMethodCall(c); });
}

}  // namespace aptest
