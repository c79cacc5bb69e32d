#include "testing/fakes/fake_ostrel.h"

#include <utility>

#include "platform/dbus/exported_object.h"

namespace aptest {

FakeOstrel::FakeOstrel(FakeHost* host) : Fake(host) {}
FakeOstrel::~FakeOstrel() = default;

bool FakeOstrel::Start(dbus::Bus* bus) {
  object_manager_ = std::make_unique<dbus::ExportedObjectManager>(
      bus, dbus::ObjectPath(kObjectManagerPath));
  if (!object_manager_->RegisterAndBlock()) return false;
  dbus::ExportedObject* manager =
      bus->GetExportedObject(dbus::ObjectPath(kManagerPath));
  if (!manager->ExportMethodAndBlock(
          kManagerInterface, "TriggerOstrel",
          [this](dbus::MethodCall* call,
                 dbus::ExportedObject::ResponseSender sender) {
            Record("TriggerOstrel");
            Answer(call, std::move(sender), "TriggerOstrel", "",
                   [](dbus::MethodCall* c) {
                     return dbus::Response::FromMethodCall(c);
                   });
          })) {
    return false;
  }
  // The manager has no properties.
  object_manager_->ClaimInterface(dbus::ObjectPath(kManagerPath),
                                  kManagerInterface, nullptr);
  return bus->RequestOwnershipAndBlock(kService);
}

}  // namespace aptest
