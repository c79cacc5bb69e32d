#include "testing/fakes/fake_group_monitor.h"

#include <utility>

#include "platform/dbus/exported_object.h"

namespace aptest {

namespace {

void AppendVariantOf(dbus::MessageWriter* writer, bool value) {
  writer->AppendVariantOfBool(value);
}
void AppendVariantOf(dbus::MessageWriter* writer, const std::string& value) {
  writer->AppendVariantOfString(value);
}

}  // namespace

// A value inside a variant of its own. Set announces it even when it is
// unchanged, as the group monitor announces every value it sets.
template <typename T>
class FakeGroupMonitor::Property : public dbus::ExportedPropertyBase {
 public:
  explicit Property(T value) : value_(std::move(value)) {}

  void Set(const T& value) {
    value_ = value;
    NotifyChanged();
  }
  void AppendValueToWriter(dbus::MessageWriter* writer) const override {
    dbus::MessageWriter outer(nullptr);
    writer->OpenVariant("v", &outer);
    AppendVariantOf(&outer, value_);
    writer->CloseContainer(&outer);
  }

 private:
  T value_;
};

FakeGroupMonitor::FakeGroupMonitor(FakeHost* host)
    : Fake(host),
      is_root_(std::make_unique<Property<bool>>(false)),
      connected_to_root_(std::make_unique<Property<bool>>(false)),
      lost_(std::make_unique<Property<bool>>(false)),
      root_software_version_(std::make_unique<Property<std::string>>("")) {}

FakeGroupMonitor::~FakeGroupMonitor() = default;

bool FakeGroupMonitor::Start(dbus::Bus* bus) {
  bus_ = bus;
  dbus::ExportedObject* object =
      bus->GetExportedObject(dbus::ObjectPath(kPath));
  properties_ = std::make_unique<dbus::ExportedPropertySet>(object);
  properties_->RegisterProperty(kInterface, "IsRoot", is_root_.get());
  properties_->RegisterProperty(kInterface, "ConnectedToRoot",
                                connected_to_root_.get());
  properties_->RegisterProperty(kInterface, "Lost", lost_.get());
  properties_->RegisterProperty(kInterface, "RootSoftwareVersion",
                                root_software_version_.get());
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
  const std::pair<const char*, Property<bool>*> flags[] = {
      {"IsRoot", is_root_.get()},
      {"ConnectedToRoot", connected_to_root_.get()},
      {"Lost", lost_.get()}};
  bool known = false;
  for (const auto& [name, target] : flags) {
    if (property != name) continue;
    if (value != "true" && value != "false") {
      sender(dbus::ErrorResponse::FromMethodCall(
          call, DBUS_ERROR_INVALID_ARGS, property + " takes true or false"));
      return;
    }
    target->Set(value == "true");
    known = true;
  }
  if (property == "RootSoftwareVersion") {
    root_software_version_->Set(value);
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
