// Follows the objects with one interface that a service's object manager
// announces, so a handler can tell on each request whether the service
// serves them now.

#ifndef ACTIONS_API_SERVER_MANAGED_OBJECT_WATCHER_H_
#define ACTIONS_API_SERVER_MANAGED_OBJECT_WATCHER_H_

#include <string>

#include "platform/dbus/object_manager.h"

namespace dbus {
class Bus;
class ObjectProxy;
}  // namespace dbus

namespace quorvane {
namespace actions {

class ManagedObjectWatcher : public dbus::ObjectManager::Interface {
 public:
  // |bus| outlives the watcher.
  ManagedObjectWatcher(dbus::Bus* bus, const std::string& service_name,
                       const std::string& object_manager_path,
                       const std::string& interface_name);
  ManagedObjectWatcher(const ManagedObjectWatcher&) = delete;
  ManagedObjectWatcher& operator=(const ManagedObjectWatcher&) = delete;
  ~ManagedObjectWatcher() override;

  // The proxy of the first object with the interface, null while the
  // service announces none.
  dbus::ObjectProxy* GetObjectProxy() const;

 private:
  dbus::ObjectManager* object_manager_;
  const std::string interface_name_;
};

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_API_SERVER_MANAGED_OBJECT_WATCHER_H_
