#include "testing/fakes/fake_monitor.h"

#include "platform/dbus/exported_object.h"

namespace aptest {

FakeMonitor::FakeMonitor(FakeHost* host) : Fake(host) {}
FakeMonitor::~FakeMonitor() = default;

bool FakeMonitor::Start(dbus::Bus* bus) {
  object_manager_ = std::make_unique<dbus::ExportedObjectManager>(
      bus, dbus::ObjectPath(kObjectManagerPath));
  if (!object_manager_->RegisterAndBlock()) return false;
  dbus::ExportedObject* manager =
      bus->GetExportedObject(dbus::ObjectPath(kManagerPath));
  properties_ = std::make_unique<dbus::ExportedPropertySet>(manager);
  properties_->RegisterProperty(kManagerInterface, "WanIdle", &wan_idle_);
  if (!properties_->ExportAndBlock()) return false;
  object_manager_->ClaimInterface(
      dbus::ObjectPath(kManagerPath), kManagerInterface,
      [this](dbus::MessageWriter* writer) {
        properties_->AppendPropertiesToArrayWriter(kManagerInterface, writer);
      });
  dbus::ExportedObject* control =
      bus->GetExportedObject(dbus::ObjectPath(kControlPath));
  return control->ExportMethodAndBlock(
             kControlInterface, "SetWanIdle",
             [this](dbus::MethodCall* call,
                    dbus::ExportedObject::ResponseSender sender) {
               HandleSetWanIdle(call, std::move(sender));
             }) &&
         bus->RequestOwnershipAndBlock(kService);
}

void FakeMonitor::HandleSetWanIdle(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  std::string idle;
  if (!dbus::MessageReader(call).PopString(&idle) ||
      (idle != "true" && idle != "false")) {
    sender(dbus::ErrorResponse::FromMethodCall(
        call, DBUS_ERROR_INVALID_ARGS, "Expected (s \"true\" or \"false\")"));
    return;
  }
  Record("SetWanIdle " + idle);
  wan_idle_.SetValue(idle == "true");
  sender(dbus::Response::FromMethodCall(call));
}

}  // namespace aptest
