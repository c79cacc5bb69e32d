#include "platform/dbus/exported_property_set.h"

#include "platform/base/callback.h"
#include "platform/base/logging.h"
#include "platform/dbus/property.h"

namespace dbus {

bool ExportedPropertyBase::SetFromReader(MessageReader* /*reader*/,
                                         std::string* error_name,
                                         std::string* error_message) {
  *error_name = DBUS_ERROR_PROPERTY_READ_ONLY;
  *error_message = "Property is read-only";
  return false;
}

void ExportedPropertyBase::NotifyChanged() {
  if (on_changed_) on_changed_(this);
}

ExportedPropertySet::ExportedPropertySet(ExportedObject* exported_object)
    : exported_object_(exported_object) {}

// Properties may already be gone (members destroyed before the set); their
// change hooks hold a weak pointer and go quiet by themselves.
ExportedPropertySet::~ExportedPropertySet() = default;

void ExportedPropertySet::RegisterProperty(const std::string& interface_name,
                                           const std::string& property_name,
                                           ExportedPropertyBase* property) {
  properties_[interface_name][property_name] = property;
  property->on_changed_ = [weak = weak_factory_.GetWeakPtr(), interface_name,
                           property_name](ExportedPropertyBase* p) {
    if (weak) weak->SendPropertiesChanged(interface_name, property_name, p);
  };
}

void ExportedPropertySet::UnregisterInterface(
    const std::string& interface_name) {
  auto it = properties_.find(interface_name);
  if (it == properties_.end()) return;
  for (auto& [name, property] : it->second) property->on_changed_ = nullptr;
  properties_.erase(it);
}

void ExportedPropertySet::Export(
    ExportedObject::OnExportedCallback on_exported) {
  auto weak = weak_factory_.GetWeakPtr();
  exported_object_->ExportMethod(
      kPropertiesInterface, kPropertiesGet,
      base::BindWeak(weak, &ExportedPropertySet::HandleGet), on_exported);
  exported_object_->ExportMethod(
      kPropertiesInterface, kPropertiesGetAll,
      base::BindWeak(weak, &ExportedPropertySet::HandleGetAll), on_exported);
  exported_object_->ExportMethod(
      kPropertiesInterface, kPropertiesSet,
      base::BindWeak(weak, &ExportedPropertySet::HandleSet), on_exported);
}

bool ExportedPropertySet::ExportAndBlock() {
  auto weak = weak_factory_.GetWeakPtr();
  return exported_object_->ExportMethodAndBlock(
             kPropertiesInterface, kPropertiesGet,
             base::BindWeak(weak, &ExportedPropertySet::HandleGet)) &&
         exported_object_->ExportMethodAndBlock(
             kPropertiesInterface, kPropertiesGetAll,
             base::BindWeak(weak, &ExportedPropertySet::HandleGetAll)) &&
         exported_object_->ExportMethodAndBlock(
             kPropertiesInterface, kPropertiesSet,
             base::BindWeak(weak, &ExportedPropertySet::HandleSet));
}

void ExportedPropertySet::AppendPropertiesToArrayWriter(
    const std::string& interface_name, MessageWriter* array_writer) const {
  auto it = properties_.find(interface_name);
  if (it == properties_.end()) return;
  for (const auto& [name, property] : it->second) {
    MessageWriter entry(nullptr);
    array_writer->OpenDictEntry(&entry);
    entry.AppendString(name);
    property->AppendValueToWriter(&entry);
    array_writer->CloseContainer(&entry);
  }
}

void ExportedPropertySet::AppendPropertiesToWriter(
    const std::string& interface_name, MessageWriter* writer) const {
  MessageWriter array(nullptr);
  writer->OpenArray("{sv}", &array);
  AppendPropertiesToArrayWriter(interface_name, &array);
  writer->CloseContainer(&array);
}

void ExportedPropertySet::HandleGet(MethodCall* call,
                                    ExportedObject::ResponseSender sender) {
  MessageReader reader(call);
  std::string interface_name, name;
  if (!reader.PopString(&interface_name) || !reader.PopString(&name)) {
    sender(ErrorResponse::FromMethodCall(call, DBUS_ERROR_INVALID_ARGS,
                                         "Expected an interface and a name"));
    return;
  }
  auto it = properties_.find(interface_name);
  if (it == properties_.end()) {
    sender(ErrorResponse::FromMethodCall(
        call, DBUS_ERROR_UNKNOWN_INTERFACE,
        "No such interface '" + interface_name + "'"));
    return;
  }
  auto property = it->second.find(name);
  if (property == it->second.end()) {
    sender(ErrorResponse::FromMethodCall(call, DBUS_ERROR_UNKNOWN_PROPERTY,
                                         "No such property '" + name + "'"));
    return;
  }
  std::unique_ptr<Response> response = Response::FromMethodCall(call);
  MessageWriter writer(response.get());
  property->second->AppendValueToWriter(&writer);
  sender(std::move(response));
}

void ExportedPropertySet::HandleGetAll(MethodCall* call,
                                       ExportedObject::ResponseSender sender) {
  MessageReader reader(call);
  std::string interface_name;
  if (!reader.PopString(&interface_name)) {
    sender(ErrorResponse::FromMethodCall(call, DBUS_ERROR_INVALID_ARGS,
                                         "Expected an interface"));
    return;
  }
  // An unknown interface has no properties: an empty dictionary.
  std::unique_ptr<Response> response = Response::FromMethodCall(call);
  MessageWriter writer(response.get());
  AppendPropertiesToWriter(interface_name, &writer);
  sender(std::move(response));
}

void ExportedPropertySet::HandleSet(MethodCall* call,
                                    ExportedObject::ResponseSender sender) {
  MessageReader reader(call);
  std::string interface_name, name;
  if (!reader.PopString(&interface_name) || !reader.PopString(&name) ||
      reader.GetDataType() != Message::VARIANT) {
    sender(ErrorResponse::FromMethodCall(
        call, DBUS_ERROR_INVALID_ARGS,
        "Expected an interface, a name and a value"));
    return;
  }
  auto it = properties_.find(interface_name);
  ExportedPropertyBase* property = nullptr;
  if (it != properties_.end()) {
    auto p = it->second.find(name);
    if (p != it->second.end()) property = p->second;
  }
  if (!property) {
    sender(ErrorResponse::FromMethodCall(call, DBUS_ERROR_UNKNOWN_PROPERTY,
                                         "No such property '" + name + "'"));
    return;
  }
  if (!property->IsWritable()) {
    sender(
        ErrorResponse::FromMethodCall(call, DBUS_ERROR_PROPERTY_READ_ONLY,
                                      "Property '" + name + "' is read-only"));
    return;
  }
  std::string error_name, error_message;
  if (!property->SetFromReader(&reader, &error_name, &error_message)) {
    sender(ErrorResponse::FromMethodCall(call, error_name, error_message));
    return;
  }
  sender(Response::FromMethodCall(call));
}

void ExportedPropertySet::SendPropertiesChanged(
    const std::string& interface_name, const std::string& property_name,
    ExportedPropertyBase* property) {
  Signal signal(kPropertiesInterface, kPropertiesChanged);
  MessageWriter writer(&signal);
  writer.AppendString(interface_name);
  MessageWriter array(nullptr);
  writer.OpenArray("{sv}", &array);
  MessageWriter entry(nullptr);
  array.OpenDictEntry(&entry);
  entry.AppendString(property_name);
  property->AppendValueToWriter(&entry);
  array.CloseContainer(&entry);
  writer.CloseContainer(&array);
  writer.AppendArrayOfStrings({});
  exported_object_->SendSignal(&signal);
}

}  // namespace dbus
