#include "testing/fakes/fake_group_monitor.h"

#include <utility>

#include "platform/dbus/exported_object.h"

namespace aptest {

namespace {

// Announces |value| even when |property| holds it already.
template <typename T>
void SetAndAnnounce(dbus::ExportedValueProperty<T>* property, const T& value) {
  if (property->value() == value) {
    property->NotifyChanged();
  } else {
    property->SetValue(value);
  }
}

}  // namespace

FakeGroupMonitor::FakeGroupMonitor(FakeHost* host) : Fake(host) {}

FakeGroupMonitor::~FakeGroupMonitor() = default;

bool FakeGroupMonitor::Start(dbus::Bus* bus) {
  bus_ = bus;
  dbus::ExportedObject* object =
      bus->GetExportedObject(dbus::ObjectPath(kPath));
  properties_ = std::make_unique<dbus::ExportedPropertySet>(object);
  properties_->RegisterProperty(kInterface, "IsRoot", &is_root_);
  properties_->RegisterProperty(kInterface, "ConnectedToRoot",
                                &connected_to_root_);
  properties_->RegisterProperty(kInterface, "Lost", &lost_);
  properties_->RegisterProperty(kInterface, "RootSoftwareVersion",
                                &root_software_version_);
  if (!properties_->ExportAndBlock()) return false;

  dbus::ExportedObject* control =
      bus->GetExportedObject(dbus::ObjectPath(kControlPath));
  auto name_method = [this](bool take) {
    return [this, take](dbus::MethodCall* call,
                        dbus::ExportedObject::ResponseSender sender) {
      Record(take ? "TakeName" : "ReleaseName");
      bool done = take ? bus_->RequestOwnershipAndBlock(kService)
                       : bus_->ReleaseOwnership(kService);
      sender(done ? dbus::Response::FromMethodCall(call)
                  : dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_FAILED,
                                                        "Name not changed"));
    };
  };
  return control->ExportMethodAndBlock(
             kControlInterface, "SetProperty",
             [this](dbus::MethodCall* call,
                    dbus::ExportedObject::ResponseSender sender) {
               HandleSetProperty(call, std::move(sender));
             }) &&
         control->ExportMethodAndBlock(kControlInterface, "TakeName",
                                       name_method(true)) &&
         control->ExportMethodAndBlock(kControlInterface, "ReleaseName",
                                       name_method(false)) &&
         bus->RequestOwnershipAndBlock(kService);
}

void FakeGroupMonitor::HandleSetProperty(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string property, value;
  if (!reader.PopString(&property) || !reader.PopString(&value)) {
    sender(dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_INVALID_ARGS,
                                               "Expected (s name, s value)"));
    return;
  }
  const std::pair<const char*, dbus::ExportedValueProperty<bool>*> flags[] = {
      {"IsRoot", &is_root_},
      {"ConnectedToRoot", &connected_to_root_},
      {"Lost", &lost_}};
  bool known = false;
  for (const auto& [name, target] : flags) {
    if (property != name) continue;
    if (value != "true" && value != "false") {
      sender(dbus::ErrorResponse::FromMethodCall(
          call, DBUS_ERROR_INVALID_ARGS, property + " takes true or false"));
      return;
    }
    SetAndAnnounce(target, value == "true");
    known = true;
  }
  if (property == "RootSoftwareVersion") {
    SetAndAnnounce(&root_software_version_, value);
    known = true;
  }
  if (!known) {
    sender(dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_INVALID_ARGS,
                                               "Unknown property " + property));
    return;
  }
  Record("SetProperty " + property + " " + value);
  sender(dbus::Response::FromMethodCall(call));
}

}  // namespace aptest
