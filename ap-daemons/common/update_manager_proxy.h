// Follows the update manager's UpdateRequired property through its object
// manager (service org.salvetto.ap.UpdateManager). The bus's object manager
// takes one implementation per interface, so the daemon keeps one of these
// for all its status handlers.

#ifndef AP_DAEMONS_COMMON_UPDATE_MANAGER_PROXY_H_
#define AP_DAEMONS_COMMON_UPDATE_MANAGER_PROXY_H_

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/dbus/object_manager.h"
#include "platform/dbus/object_path.h"

namespace dbus {
class Bus;
}  // namespace dbus

namespace quorvane {
namespace ap {

class UpdateManagerProxy : public dbus::ObjectManager::Interface {
 public:
  static constexpr char kServiceName[] = "org.salvetto.ap.UpdateManager";
  static constexpr char kObjectManagerPath[] = "/org/salvetto/ap/UpdateManager";
  static constexpr char kManagerInterface[] =
      "org.salvetto.ap.UpdateManager.Manager";

  explicit UpdateManagerProxy(dbus::Bus* bus);
  UpdateManagerProxy(const UpdateManagerProxy&) = delete;
  UpdateManagerProxy& operator=(const UpdateManagerProxy&) = delete;
  ~UpdateManagerProxy() override;

  // The property's value as last announced; false until the manager object
  // was seen, and the last value stays when the object goes.
  bool update_required() const { return update_required_; }
  // Runs with the value each time the manager object is announced and each
  // time its UpdateRequired changes.
  void SetUpdateRequiredCallback(std::function<void(bool)> callback) {
    update_required_callback_ = std::move(callback);
  }

  // dbus::ObjectManager::Interface:
  std::unique_ptr<dbus::PropertySet> CreateProperties(
      dbus::ObjectProxy* object_proxy, const dbus::ObjectPath& object_path,
      const std::string& interface_name) override;
  void ObjectAdded(const dbus::ObjectPath& object_path,
                   const std::string& interface_name) override;
  void ObjectRemoved(const dbus::ObjectPath& object_path,
                     const std::string& interface_name) override;

 private:
  class Properties;

  void OnPropertyChanged(const dbus::ObjectPath& object_path,
                         const std::string& name);
  void Report(const dbus::ObjectPath& object_path);

  dbus::ObjectManager* object_manager_;  // Owned by the bus.
  bool update_required_ = false;
  std::function<void(bool)> update_required_callback_;
  dbus::ObjectPath manager_path_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_COMMON_UPDATE_MANAGER_PROXY_H_
