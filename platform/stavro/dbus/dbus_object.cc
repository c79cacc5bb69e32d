#include "platform/stavro/dbus/dbus_object.h"

#include <algorithm>

#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/stavro/dbus/exported_object_manager.h"

namespace stavro {
namespace dbus_utils {

const char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";
const char kPropertiesChanged[] = "PropertiesChanged";

namespace {
const char kGet[] = "Get";
const char kGetAll[] = "GetAll";
const char kSet[] = "Set";
}  // namespace

DBusSignalBase::DBusSignalBase(DBusObject* object,
                               const std::string& interface_name,
                               const std::string& signal_name)
    : interface_name_(interface_name),
      signal_name_(signal_name),
      object_(object) {}

bool DBusSignalBase::SendSignal(dbus::Signal* signal) const {
  return object_->SendSignal(signal);
}

DBusInterface::DBusInterface(DBusObject* object,
                             const std::string& interface_name)
    : object_(object), interface_name_(interface_name) {}

DBusInterface::~DBusInterface() {
  for (auto& property : properties_) property.second->ClearUpdateCallback();
}

void DBusInterface::AddRawMethodHandler(const std::string& method_name,
                                        RawMethodHandler handler,
                                        internal::MethodTypes types) {
  CHECK(!object_->IsRegistered())
      << "Method " << method_name << " added after registration";
  handlers_[method_name] = std::move(handler);
  method_types_[method_name] = std::move(types);
}

void DBusInterface::DescribeSignal(const std::string& signal_name,
                                   std::vector<std::string> types) {
  object_->GetExportedObject()->DescribeSignal(interface_name_, signal_name,
                                               std::move(types));
}

void DBusInterface::AddProperty(const std::string& property_name,
                                ExportedPropertyBase* property) {
  properties_[property_name] = property;
  property->SetUpdateCallback(
      [object = object_, interface_name = interface_name_,
       property_name](const ExportedPropertyBase* changed) {
        object->OnPropertyChanged(interface_name, property_name, changed);
      });
}

ExportedPropertyBase* DBusInterface::FindProperty(
    const std::string& name) const {
  auto it = properties_.find(name);
  return it == properties_.end() ? nullptr : it->second;
}

void DBusInterface::AppendProperties(dbus::MessageWriter* writer) const {
  dbus::MessageWriter array(nullptr);
  writer->OpenArray("{sv}", &array);
  AppendPropertyEntries(&array);
  writer->CloseContainer(&array);
}

void DBusInterface::AppendPropertyEntries(
    dbus::MessageWriter* array_writer) const {
  for (const auto& property : properties_) {
    if (property.second->GetAccessMode() ==
        ExportedPropertyBase::Access::kWriteOnly) {
      continue;
    }
    dbus::MessageWriter entry(nullptr);
    array_writer->OpenDictEntry(&entry);
    entry.AppendString(property.first);
    property.second->AppendValueToWriter(&entry);
    array_writer->CloseContainer(&entry);
  }
}

void DBusInterface::ExportMethods(dbus::ExportedObject* exported_object,
                                  AsyncEventSequencer* sequencer) {
  for (const auto& property : properties_) {
    using Access = ExportedPropertyBase::Access;
    const Access access = property.second->GetAccessMode();
    exported_object->DescribeProperty(
        interface_name_, property.first, property.second->GetSignature(),
        access != Access::kWriteOnly, access != Access::kReadOnly);
  }
  for (const auto& handler : handlers_) {
    const internal::MethodTypes& types = method_types_[handler.first];
    exported_object->DescribeMethod(interface_name_, handler.first, types.in,
                                    types.out);
    exported_object->ExportMethod(
        interface_name_, handler.first, handler.second,
        sequencer->GetExportHandler(
            interface_name_, handler.first,
            "Failed to export " + interface_name_ + "." + handler.first,
            false));
  }
}

DBusObject::DBusObject(ExportedObjectManager* object_manager,
                       const std::shared_ptr<dbus::Bus>& bus,
                       const dbus::ObjectPath& object_path)
    : object_manager_(object_manager), bus_(bus), object_path_(object_path) {
  CHECK(bus_);
  exported_object_ = bus_->GetExportedObject(object_path_);
  CHECK(exported_object_) << "Can't export " << object_path_;
}

DBusObject::~DBusObject() {
  if (registered_ && object_manager_) {
    for (const auto& itf : interfaces_) {
      object_manager_->ReleaseInterface(object_path_, itf.first);
    }
  }
  interfaces_.clear();
  bus_->UnregisterExportedObject(object_path_);
}

DBusInterface* DBusObject::AddOrGetInterface(
    const std::string& interface_name) {
  auto& itf = interfaces_[interface_name];
  if (!itf) itf = std::make_unique<DBusInterface>(this, interface_name);
  return itf.get();
}

DBusInterface* DBusObject::FindInterface(
    const std::string& interface_name) const {
  auto it = interfaces_.find(interface_name);
  return it == interfaces_.end() ? nullptr : it->second.get();
}

void DBusObject::RegisterAsync(
    const AsyncEventSequencer::CompletionAction& completion_callback) {
  CHECK(!registered_) << object_path_ << " registered twice";
  auto sequencer = AsyncEventSequencer::Create();
  // Properties are served for every object, also without properties (an
  // empty GetAll), as clients expect.
  const std::pair<const char*,
                  void (DBusObject::*)(dbus::MethodCall*,
                                       dbus::ExportedObject::ResponseSender)>
      property_methods[] = {{kGet, &DBusObject::HandleGet},
                            {kGetAll, &DBusObject::HandleGetAll},
                            {kSet, &DBusObject::HandleSet}};
  if (!interfaces_.count(kPropertiesInterface)) {
    for (const auto& method : property_methods) {
      base::WeakPtr<DBusObject> weak = weak_factory_.GetWeakPtr();
      auto handler = method.second;
      exported_object_->ExportMethod(
          kPropertiesInterface, method.first,
          [weak, handler](dbus::MethodCall* call,
                          dbus::ExportedObject::ResponseSender sender) {
            if (DBusObject* object = weak.get()) {
              (object->*handler)(call, std::move(sender));
            } else {
              sender(nullptr);
            }
          },
          sequencer->GetExportHandler(kPropertiesInterface, method.first,
                                      "Failed to export properties", false));
    }
  }
  exported_object_->DescribeMethod(kPropertiesInterface, kGet, {"s", "s"},
                                   {"v"});
  exported_object_->DescribeMethod(kPropertiesInterface, kGetAll, {"s"},
                                   {"a{sv}"});
  exported_object_->DescribeMethod(kPropertiesInterface, kSet,
                                   {"s", "s", "v"}, {});
  exported_object_->DescribeSignal(kPropertiesInterface, kPropertiesChanged,
                                   {"s", "a{sv}", "as"});
  for (const auto& itf : interfaces_) {
    itf.second->ExportMethods(exported_object_, sequencer.get());
  }
  base::WeakPtr<DBusObject> weak = weak_factory_.GetWeakPtr();
  sequencer->OnAllTasksCompletedCall({[weak](bool success) {
                                        if (DBusObject* object = weak.get())
                                          object->OnRegistered(success);
                                      },
                                      completion_callback});
}

void DBusObject::OnRegistered(bool success) {
  if (!success) return;
  registered_ = true;
  if (object_manager_) {
    for (const auto& itf : interfaces_) {
      DBusInterface* interface_ptr = itf.second.get();
      object_manager_->ClaimInterface(
          object_path_, itf.first,
          [interface_ptr](dbus::MessageWriter* array_writer) {
            interface_ptr->AppendPropertyEntries(array_writer);
          });
    }
  }
  // A value set while the object was being registered still announces
  // itself, from the loop: by then the daemon holds its service name, and
  // watchers of that name hear it.
  if (changed_before_registration_.empty()) return;
  base::WeakPtr<DBusObject> weak = weak_factory_.GetWeakPtr();
  base::MessageLoop::current()->PostTask([weak] {
    if (DBusObject* object = weak.get()) object->AnnounceEarlyChanges();
  });
}

void DBusObject::AnnounceEarlyChanges() {
  auto changed = std::move(changed_before_registration_);
  changed_before_registration_.clear();
  for (const auto& [interface_name, property_name] : changed) {
    DBusInterface* itf = FindInterface(interface_name);
    ExportedPropertyBase* property =
        itf ? itf->FindProperty(property_name) : nullptr;
    if (property) OnPropertyChanged(interface_name, property_name, property);
  }
}

bool DBusObject::SendSignal(dbus::Signal* signal) {
  exported_object_->SendSignal(signal);
  return true;
}

void DBusObject::OnPropertyChanged(const std::string& interface_name,
                                   const std::string& property_name,
                                   const ExportedPropertyBase* property) {
  if (!registered_) {
    const std::pair<std::string, std::string> key(interface_name,
                                                   property_name);
    if (std::find(changed_before_registration_.begin(),
                  changed_before_registration_.end(),
                  key) == changed_before_registration_.end()) {
      changed_before_registration_.push_back(key);
    }
    return;
  }
  dbus::Signal signal(kPropertiesInterface, kPropertiesChanged);
  dbus::MessageWriter writer(&signal);
  writer.AppendString(interface_name);
  dbus::MessageWriter changed(nullptr);
  writer.OpenArray("{sv}", &changed);
  dbus::MessageWriter entry(nullptr);
  changed.OpenDictEntry(&entry);
  entry.AppendString(property_name);
  property->AppendValueToWriter(&entry);
  changed.CloseContainer(&entry);
  writer.CloseContainer(&changed);
  writer.AppendArrayOfStrings({});
  SendSignal(&signal);
}

void DBusObject::HandleGet(dbus::MethodCall* method_call,
                           dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(method_call);
  std::string interface_name;
  std::string property_name;
  if (!reader.PopString(&interface_name) || !reader.PopString(&property_name) ||
      reader.HasMoreData()) {
    sender(internal::InvalidArgs(method_call));
    return;
  }
  DBusInterface* itf = FindInterface(interface_name);
  ExportedPropertyBase* property =
      itf ? itf->FindProperty(property_name) : nullptr;
  if (!property ||
      property->GetAccessMode() == ExportedPropertyBase::Access::kWriteOnly) {
    sender(CreateDBusErrorResponse(
        method_call, kDBusErrorUnknownProperty,
        "No readable property " + interface_name + "." + property_name));
    return;
  }
  auto response = dbus::Response::FromMethodCall(method_call);
  dbus::MessageWriter writer(response.get());
  property->AppendValueToWriter(&writer);
  sender(std::move(response));
}

void DBusObject::HandleGetAll(dbus::MethodCall* method_call,
                              dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(method_call);
  std::string interface_name;
  if (!reader.PopString(&interface_name) || reader.HasMoreData()) {
    sender(internal::InvalidArgs(method_call));
    return;
  }
  auto response = dbus::Response::FromMethodCall(method_call);
  dbus::MessageWriter writer(response.get());
  if (DBusInterface* itf = FindInterface(interface_name)) {
    itf->AppendProperties(&writer);
  } else {
    dbus::MessageWriter empty(nullptr);
    writer.OpenArray("{sv}", &empty);
    writer.CloseContainer(&empty);
  }
  sender(std::move(response));
}

void DBusObject::HandleSet(dbus::MethodCall* method_call,
                           dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(method_call);
  std::string interface_name;
  std::string property_name;
  if (!reader.PopString(&interface_name) || !reader.PopString(&property_name)) {
    sender(internal::InvalidArgs(method_call));
    return;
  }
  DBusInterface* itf = FindInterface(interface_name);
  ExportedPropertyBase* property =
      itf ? itf->FindProperty(property_name) : nullptr;
  if (!property) {
    sender(CreateDBusErrorResponse(
        method_call, kDBusErrorUnknownProperty,
        "No property " + interface_name + "." + property_name));
    return;
  }
  if (property->GetAccessMode() == ExportedPropertyBase::Access::kReadOnly) {
    sender(CreateDBusErrorResponse(
        method_call, kDBusErrorPropertyReadOnly,
        "Property " + interface_name + "." + property_name + " is read-only"));
    return;
  }
  ErrorPtr error;
  if (!property->SetFromReader(&reader, &error) || reader.HasMoreData()) {
    if (!error) {
      Error::AddTo(&error, errors::kDBusDomain, kDBusErrorInvalidArgs,
                   "Invalid value for " + property_name);
    }
    sender(GetDBusError(method_call, error.get()));
    return;
  }
  sender(dbus::Response::FromMethodCall(method_call));
}

}  // namespace dbus_utils
}  // namespace stavro
