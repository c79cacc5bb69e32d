#include "platform/stavro/dbus/exported_object_manager.h"

namespace stavro {
namespace dbus_utils {

const char kObjectManagerInterface[] = "org.freedesktop.DBus.ObjectManager";

ExportedObjectManager::ExportedObjectManager(
    const std::shared_ptr<dbus::Bus>& bus, const dbus::ObjectPath& path)
    : bus_(bus), manager_(bus.get(), path) {}

ExportedObjectManager::~ExportedObjectManager() = default;

void ExportedObjectManager::RegisterAsync(
    const AsyncEventSequencer::CompletionAction& completion_callback) {
  manager_.RegisterAsync(completion_callback);
}

void ExportedObjectManager::ClaimInterface(
    const dbus::ObjectPath& path, const std::string& interface_name,
    const PropertyWriter& property_writer) {
  manager_.ClaimInterface(path, interface_name, property_writer);
}

void ExportedObjectManager::ReleaseInterface(
    const dbus::ObjectPath& path, const std::string& interface_name) {
  manager_.ReleaseInterface(path, interface_name);
}

}  // namespace dbus_utils
}  // namespace stavro
