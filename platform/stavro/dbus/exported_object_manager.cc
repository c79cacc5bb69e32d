#include "platform/stavro/dbus/exported_object_manager.h"

#include "platform/base/logging.h"

namespace stavro {
namespace dbus_utils {

const char kObjectManagerInterface[] = "org.freedesktop.DBus.ObjectManager";

namespace {
const char kGetManagedObjects[] = "GetManagedObjects";
const char kInterfacesAdded[] = "InterfacesAdded";
const char kInterfacesRemoved[] = "InterfacesRemoved";
}  // namespace

ExportedObjectManager::ExportedObjectManager(
    const std::shared_ptr<dbus::Bus>& bus, const dbus::ObjectPath& path)
    : bus_(bus), path_(path), dbus_object_(nullptr, bus, path) {}

ExportedObjectManager::~ExportedObjectManager() = default;

void ExportedObjectManager::RegisterAsync(
    const AsyncEventSequencer::CompletionAction& completion_callback) {
  DBusInterface* itf = dbus_object_.AddOrGetInterface(kObjectManagerInterface);
  itf->AddRawMethodHandler(
      kGetManagedObjects, [this](dbus::MethodCall* method_call,
                                 dbus::ExportedObject::ResponseSender sender) {
        HandleGetManagedObjects(method_call, std::move(sender));
      });
  dbus_object_.RegisterAsync(completion_callback);
}

void ExportedObjectManager::ClaimInterface(
    const dbus::ObjectPath& path, const std::string& interface_name,
    const PropertyWriter& property_writer) {
  objects_[path][interface_name] = property_writer;
  dbus::Signal signal(kObjectManagerInterface, kInterfacesAdded);
  dbus::MessageWriter writer(&signal);
  writer.AppendObjectPath(path);
  dbus::MessageWriter interfaces(nullptr);
  writer.OpenArray("{sa{sv}}", &interfaces);
  dbus::MessageWriter entry(nullptr);
  interfaces.OpenDictEntry(&entry);
  entry.AppendString(interface_name);
  property_writer(&entry);
  interfaces.CloseContainer(&entry);
  writer.CloseContainer(&interfaces);
  dbus_object_.SendSignal(&signal);
}

void ExportedObjectManager::ReleaseInterface(
    const dbus::ObjectPath& path, const std::string& interface_name) {
  auto object = objects_.find(path);
  if (object == objects_.end() || !object->second.erase(interface_name)) {
    return;
  }
  if (object->second.empty()) objects_.erase(object);
  dbus::Signal signal(kObjectManagerInterface, kInterfacesRemoved);
  dbus::MessageWriter writer(&signal);
  writer.AppendObjectPath(path);
  writer.AppendArrayOfStrings({interface_name});
  dbus_object_.SendSignal(&signal);
}

void ExportedObjectManager::HandleGetManagedObjects(
    dbus::MethodCall* method_call,
    dbus::ExportedObject::ResponseSender sender) {
  auto response = dbus::Response::FromMethodCall(method_call);
  dbus::MessageWriter writer(response.get());
  dbus::MessageWriter objects(nullptr);
  writer.OpenArray("{oa{sa{sv}}}", &objects);
  for (const auto& object : objects_) {
    dbus::MessageWriter object_entry(nullptr);
    objects.OpenDictEntry(&object_entry);
    object_entry.AppendObjectPath(object.first);
    dbus::MessageWriter interfaces(nullptr);
    object_entry.OpenArray("{sa{sv}}", &interfaces);
    for (const auto& itf : object.second) {
      dbus::MessageWriter interface_entry(nullptr);
      interfaces.OpenDictEntry(&interface_entry);
      interface_entry.AppendString(itf.first);
      itf.second(&interface_entry);
      interfaces.CloseContainer(&interface_entry);
    }
    object_entry.CloseContainer(&interfaces);
    objects.CloseContainer(&object_entry);
  }
  writer.CloseContainer(&objects);
  sender(std::move(response));
}

}  // namespace dbus_utils
}  // namespace stavro
