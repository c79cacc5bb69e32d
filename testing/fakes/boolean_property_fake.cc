#include "testing/fakes/boolean_property_fake.h"

#include "platform/dbus/exported_object.h"

namespace aptest {

BooleanPropertyFake::BooleanPropertyFake(FakeHost* host, const Names& names)
    : Fake(host), names_(names) {}
BooleanPropertyFake::~BooleanPropertyFake() = default;

bool BooleanPropertyFake::Start(dbus::Bus* bus) {
  object_manager_ = std::make_unique<dbus::ExportedObjectManager>(
      bus, dbus::ObjectPath(names_.object_manager_path));
  if (!object_manager_->RegisterAndBlock()) return false;
  dbus::ExportedObject* manager =
      bus->GetExportedObject(dbus::ObjectPath(names_.manager_path));
  properties_ = std::make_unique<dbus::ExportedPropertySet>(manager);
  properties_->RegisterProperty(names_.manager_interface, names_.property,
                                &value_);
  if (!properties_->ExportAndBlock()) return false;
  object_manager_->ClaimInterface(dbus::ObjectPath(names_.manager_path),
                                  names_.manager_interface,
                                  [this](dbus::MessageWriter* writer) {
                                    properties_->AppendPropertiesToArrayWriter(
                                        names_.manager_interface, writer);
                                  });
  dbus::ExportedObject* control =
      bus->GetExportedObject(dbus::ObjectPath(names_.control_path));
  return control->ExportMethodAndBlock(
             names_.control_interface, names_.setter,
             [this](dbus::MethodCall* call,
                    dbus::ExportedObject::ResponseSender sender) {
               HandleSet(call, std::move(sender));
             }) &&
         bus->RequestOwnershipAndBlock(names_.service);
}

void BooleanPropertyFake::HandleSet(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  std::string value;
  if (!dbus::MessageReader(call).PopString(&value) ||
      (value != "true" && value != "false")) {
    sender(dbus::ErrorResponse::FromMethodCall(
        call, DBUS_ERROR_INVALID_ARGS, "Expected (s \"true\" or \"false\")"));
    return;
  }
  Record(std::string(names_.setter) + " " + value);
  value_.SetValue(value == "true");
  sender(dbus::Response::FromMethodCall(call));
}

}  // namespace aptest
