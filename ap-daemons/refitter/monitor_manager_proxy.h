// The monitor's Manager object as its object manager announces it (service
// org.salvetto.ap.Monitor): the WanIdle property, which says whether the
// WAN carries less traffic than usual at this time of day.

#ifndef AP_DAEMONS_REFITTER_MONITOR_MANAGER_PROXY_H_
#define AP_DAEMONS_REFITTER_MONITOR_MANAGER_PROXY_H_

#include <functional>
#include <memory>
#include <string>

#include "platform/dbus/object_manager.h"
#include "platform/dbus/object_path.h"

namespace dbus {
class Bus;
}  // namespace dbus

namespace quorvane {
namespace ap {

class MonitorObjectManagerProxy;

// One announced Manager object; it lives until the monitor withdraws it.
class MonitorManagerProxy {
 public:
  using PropertyChangedCallback = std::function<void(const std::string& name)>;

  MonitorManagerProxy(MonitorObjectManagerProxy* owner,
                      const dbus::ObjectPath& path)
      : owner_(owner), path_(path) {}
  MonitorManagerProxy(const MonitorManagerProxy&) = delete;
  MonitorManagerProxy& operator=(const MonitorManagerProxy&) = delete;

  // False until the monitor announced a value.
  bool wan_idle() const;

  void SetPropertyChangedCallback(PropertyChangedCallback callback) {
    property_changed_ = std::move(callback);
  }

 private:
  friend class MonitorObjectManagerProxy;

  MonitorObjectManagerProxy* owner_;
  dbus::ObjectPath path_;
  PropertyChangedCallback property_changed_;
};

class MonitorObjectManagerProxy : public dbus::ObjectManager::Interface {
 public:
  using ManagerAddedCallback = std::function<void(MonitorManagerProxy*)>;

  static constexpr char kServiceName[] = "org.salvetto.ap.Monitor";
  static constexpr char kObjectManagerPath[] = "/org/salvetto/ap/Monitor";
  static constexpr char kManagerInterface[] = "org.salvetto.ap.Monitor.Manager";
  static constexpr char kWanIdleProperty[] = "WanIdle";

  // |bus| must outlive the proxy.
  explicit MonitorObjectManagerProxy(dbus::Bus* bus);
  MonitorObjectManagerProxy(const MonitorObjectManagerProxy&) = delete;
  MonitorObjectManagerProxy& operator=(const MonitorObjectManagerProxy&) =
      delete;
  ~MonitorObjectManagerProxy() override;

  // Runs each time the monitor announces its Manager object (again after a
  // restart).
  void SetManagerAddedCallback(ManagerAddedCallback callback) {
    manager_added_ = std::move(callback);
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
  friend class MonitorManagerProxy;
  class Properties;

  void OnPropertyChanged(const dbus::ObjectPath& object_path,
                         const std::string& name);
  Properties* GetProperties(const dbus::ObjectPath& object_path) const;

  dbus::ObjectManager* object_manager_;  // Owned by the bus.
  std::unique_ptr<MonitorManagerProxy> manager_;
  ManagerAddedCallback manager_added_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_REFITTER_MONITOR_MANAGER_PROXY_H_
