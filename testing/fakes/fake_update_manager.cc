#include "testing/fakes/fake_update_manager.h"

#include "platform/dbus/exported_object.h"

namespace aptest {

FakeUpdateManager::FakeUpdateManager(FakeHost* host) : Fake(host) {}
FakeUpdateManager::~FakeUpdateManager() = default;

bool FakeUpdateManager::Start(dbus::Bus* bus) {
  object_manager_ = std::make_unique<dbus::ExportedObjectManager>(
      bus, dbus::ObjectPath(kObjectManagerPath));
  if (!object_manager_->RegisterAndBlock()) return false;
  dbus::ExportedObject* manager =
      bus->GetExportedObject(dbus::ObjectPath(kManagerPath));
  properties_ = std::make_unique<dbus::ExportedPropertySet>(manager);
  properties_->RegisterProperty(kManagerInterface, "UpdateRequired",
                                &update_required_);
  if (!properties_->ExportAndBlock()) return false;
  object_manager_->ClaimInterface(
      dbus::ObjectPath(kManagerPath), kManagerInterface,
      [this](dbus::MessageWriter* writer) {
        properties_->AppendPropertiesToArrayWriter(kManagerInterface, writer);
      });
  dbus::ExportedObject* control =
      bus->GetExportedObject(dbus::ObjectPath(kControlPath));
  return control->ExportMethodAndBlock(
             kControlInterface, "SetUpdateRequired",
             [this](dbus::MethodCall* call,
                    dbus::ExportedObject::ResponseSender sender) {
               HandleSetUpdateRequired(call, std::move(sender));
             }) &&
         bus->RequestOwnershipAndBlock(kService);
}

void FakeUpdateManager::HandleSetUpdateRequired(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  std::string required;
  if (!dbus::MessageReader(call).PopString(&required) ||
      (required != "true" && required != "false")) {
    sender(dbus::ErrorResponse::FromMethodCall(
        call, DBUS_ERROR_INVALID_ARGS, "Expected (s \"true\" or \"false\")"));
    return;
  }
  update_required_.SetValue(required == "true");
  sender(dbus::Response::FromMethodCall(call));
}

}  // namespace aptest
