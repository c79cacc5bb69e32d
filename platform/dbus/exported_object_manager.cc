#include "platform/dbus/exported_object_manager.h"

#include "platform/base/callback.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"

namespace dbus {

namespace {

void AppendInterfaceEntry(
    MessageWriter* array_writer, const std::string& interface_name,
    const ExportedObjectManager::PropertyWriter& property_writer) {
  MessageWriter entry(nullptr);
  array_writer->OpenDictEntry(&entry);
  entry.AppendString(interface_name);
  MessageWriter properties(nullptr);
  entry.OpenArray("{sv}", &properties);
  if (property_writer) property_writer(&properties);
  entry.CloseContainer(&properties);
  array_writer->CloseContainer(&entry);
}

}  // namespace

ExportedObjectManager::ExportedObjectManager(Bus* bus,
                                             const ObjectPath& object_path)
    : bus_(bus),
      object_path_(object_path),
      exported_object_(bus->GetExportedObject(object_path)) {}

ExportedObjectManager::~ExportedObjectManager() {
  if (bus_->IsConnected()) {
    exported_object_->UnexportMethod(kObjectManagerInterface,
                                     kObjectManagerGetManagedObjects);
  }
}

void ExportedObjectManager::RegisterAsync(
    std::function<void(bool success)> on_registered) {
  bool success = RegisterAndBlock();
  if (!on_registered) return;
  base::MessageLoop::current()->PostTask(
      [weak = weak_factory_.GetWeakPtr(), on_registered, success]() {
        if (weak) on_registered(success);
      });
}

bool ExportedObjectManager::RegisterAndBlock() {
  exported_object_->DescribeMethod(kObjectManagerInterface,
                                   kObjectManagerGetManagedObjects, {},
                                   {"a{oa{sa{sv}}}"});
  exported_object_->DescribeSignal(kObjectManagerInterface,
                                   kObjectManagerInterfacesAdded,
                                   {"o", "a{sa{sv}}"});
  exported_object_->DescribeSignal(kObjectManagerInterface,
                                   kObjectManagerInterfacesRemoved,
                                   {"o", "as"});
  return exported_object_->ExportMethodAndBlock(
      kObjectManagerInterface, kObjectManagerGetManagedObjects,
      base::BindWeak(weak_factory_.GetWeakPtr(),
                     &ExportedObjectManager::HandleGetManagedObjects));
}

void ExportedObjectManager::ClaimInterface(const ObjectPath& object_path,
                                           const std::string& interface_name,
                                           PropertyWriter property_writer) {
  claimed_[object_path][interface_name] = property_writer;
  Signal signal(kObjectManagerInterface, kObjectManagerInterfacesAdded);
  MessageWriter writer(&signal);
  writer.AppendObjectPath(object_path);
  MessageWriter interfaces(nullptr);
  writer.OpenArray("{sa{sv}}", &interfaces);
  AppendInterfaceEntry(&interfaces, interface_name, property_writer);
  writer.CloseContainer(&interfaces);
  exported_object_->SendSignal(&signal);
}

void ExportedObjectManager::ReleaseInterface(
    const ObjectPath& object_path, const std::string& interface_name) {
  auto it = claimed_.find(object_path);
  if (it == claimed_.end() || it->second.erase(interface_name) == 0) return;
  if (it->second.empty()) claimed_.erase(it);
  Signal signal(kObjectManagerInterface, kObjectManagerInterfacesRemoved);
  MessageWriter writer(&signal);
  writer.AppendObjectPath(object_path);
  writer.AppendArrayOfStrings({interface_name});
  exported_object_->SendSignal(&signal);
}

void ExportedObjectManager::HandleGetManagedObjects(
    MethodCall* call, ExportedObject::ResponseSender sender) {
  std::unique_ptr<Response> response = Response::FromMethodCall(call);
  MessageWriter writer(response.get());
  MessageWriter objects(nullptr);
  writer.OpenArray("{oa{sa{sv}}}", &objects);
  for (const auto& [path, interfaces] : claimed_) {
    MessageWriter object_entry(nullptr);
    objects.OpenDictEntry(&object_entry);
    object_entry.AppendObjectPath(path);
    MessageWriter interface_array(nullptr);
    object_entry.OpenArray("{sa{sv}}", &interface_array);
    for (const auto& [name, property_writer] : interfaces) {
      AppendInterfaceEntry(&interface_array, name, property_writer);
    }
    object_entry.CloseContainer(&interface_array);
    objects.CloseContainer(&object_entry);
  }
  writer.CloseContainer(&objects);
  sender(std::move(response));
}

}  // namespace dbus
