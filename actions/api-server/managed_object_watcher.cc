#include "actions/api-server/managed_object_watcher.h"

#include <vector>

#include "platform/dbus/bus.h"

namespace quorvane {
namespace actions {

ManagedObjectWatcher::ManagedObjectWatcher(
    dbus::Bus* bus, const std::string& service_name,
    const std::string& object_manager_path, const std::string& interface_name)
    : object_manager_(bus->GetObjectManager(
          service_name, dbus::ObjectPath(object_manager_path))),
      interface_name_(interface_name) {
  object_manager_->RegisterInterface(interface_name_, this);
}

ManagedObjectWatcher::~ManagedObjectWatcher() {
  object_manager_->UnregisterInterface(interface_name_);
}

dbus::ObjectProxy* ManagedObjectWatcher::GetObjectProxy() const {
  std::vector<dbus::ObjectPath> paths =
      object_manager_->GetObjectsWithInterface(interface_name_);
  return paths.empty() ? nullptr : object_manager_->GetObjectProxy(paths[0]);
}

}  // namespace actions
}  // namespace quorvane
