#include "testing/fakes/fake_tessaly.h"

#include <utility>
#include <vector>

#include "platform/dbus/exported_object.h"

namespace aptest {

FakeTessaly::FakeTessaly(FakeHost* host) : Fake(host) {}

FakeTessaly::~FakeTessaly() = default;

bool FakeTessaly::Start(dbus::Bus* bus) {
  object_manager_ = std::make_unique<dbus::ExportedObjectManager>(
      bus, dbus::ObjectPath(kObjectManagerPath));
  if (!object_manager_->RegisterAndBlock()) return false;

  dbus::ExportedObject* manager =
      bus->GetExportedObject(dbus::ObjectPath(kManagerPath));
  properties_ = std::make_unique<dbus::ExportedPropertySet>(manager);
  properties_->RegisterProperty(kManagerInterface, "Status", &status_);
  if (!properties_->ExportAndBlock() ||
      !manager->ExportMethodAndBlock(
          kManagerInterface, "UpdateServiceConfig",
          [this](dbus::MethodCall* call,
                 dbus::ExportedObject::ResponseSender sender) {
            HandleUpdateServiceConfig(call, std::move(sender));
          }) ||
      !manager->ExportMethodAndBlock(
          kControlInterface, "SetStatus",
          [this](dbus::MethodCall* call,
                 dbus::ExportedObject::ResponseSender sender) {
            HandleSetStatus(call, std::move(sender));
          })) {
    return false;
  }
  object_manager_->ClaimInterface(
      dbus::ObjectPath(kManagerPath), kManagerInterface,
      [this](dbus::MessageWriter* writer) {
        properties_->AppendPropertiesToArrayWriter(kManagerInterface, writer);
      });
  return bus->RequestOwnershipAndBlock(kService);
}

void FakeTessaly::HandleUpdateServiceConfig(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::vector<std::string> values(5);
  for (std::string& value : values) {
    if (!reader.PopString(&value)) {
      sender(dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_INVALID_ARGS,
                                                 "Expected (sssss)"));
      return;
    }
  }
  std::string line = "UpdateServiceConfig";
  for (const std::string& value : values) line += " " + value;
  Record(line);
  Answer(call, std::move(sender), "UpdateServiceConfig", "",
         [](dbus::MethodCall* c) { return dbus::Response::FromMethodCall(c); });
}

void FakeTessaly::HandleSetStatus(dbus::MethodCall* call,
                                  dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string status;
  if (!reader.PopString(&status)) {
    sender(dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_INVALID_ARGS,
                                               "Expected (s status)"));
    return;
  }
  status_.SetValue(status);
  sender(dbus::Response::FromMethodCall(call));
}

}  // namespace aptest
