#include "ap-daemons/refitter/monitor_manager_proxy.h"

#include <utility>

#include "platform/dbus/bus.h"
#include "platform/dbus/property.h"

namespace quorvane {
namespace ap {

class MonitorObjectManagerProxy::Properties : public dbus::PropertySet {
 public:
  Properties(dbus::ObjectProxy* object_proxy, PropertyChangedCallback callback)
      : dbus::PropertySet(object_proxy, kManagerInterface,
                          std::move(callback)) {
    RegisterProperty(kWanIdleProperty, &wan_idle);
  }

  dbus::Property<bool> wan_idle;
};

bool MonitorManagerProxy::wan_idle() const {
  MonitorObjectManagerProxy::Properties* properties =
      owner_->GetProperties(path_);
  return properties && properties->wan_idle.is_valid() &&
         properties->wan_idle.value();
}

MonitorObjectManagerProxy::MonitorObjectManagerProxy(dbus::Bus* bus)
    : object_manager_(bus->GetObjectManager(
          kServiceName, dbus::ObjectPath(kObjectManagerPath))) {
  object_manager_->RegisterInterface(kManagerInterface, this);
}

MonitorObjectManagerProxy::~MonitorObjectManagerProxy() {
  object_manager_->UnregisterInterface(kManagerInterface);
}

std::unique_ptr<dbus::PropertySet> MonitorObjectManagerProxy::CreateProperties(
    dbus::ObjectProxy* object_proxy, const dbus::ObjectPath& object_path,
    const std::string& /*interface_name*/) {
  return std::make_unique<Properties>(
      object_proxy, [this, object_path](const std::string& name) {
        OnPropertyChanged(object_path, name);
      });
}

void MonitorObjectManagerProxy::ObjectAdded(const dbus::ObjectPath& object_path,
                                            const std::string& interface_name) {
  if (interface_name != kManagerInterface) return;
  manager_ = std::make_unique<MonitorManagerProxy>(this, object_path);
  if (manager_added_) manager_added_(manager_.get());
}

void MonitorObjectManagerProxy::ObjectRemoved(
    const dbus::ObjectPath& object_path, const std::string& interface_name) {
  if (interface_name == kManagerInterface && manager_ &&
      manager_->path_ == object_path) {
    manager_.reset();
  }
}

void MonitorObjectManagerProxy::OnPropertyChanged(
    const dbus::ObjectPath& object_path, const std::string& name) {
  if (manager_ && manager_->path_ == object_path &&
      manager_->property_changed_) {
    manager_->property_changed_(name);
  }
}

MonitorObjectManagerProxy::Properties* MonitorObjectManagerProxy::GetProperties(
    const dbus::ObjectPath& object_path) const {
  return static_cast<Properties*>(
      object_manager_->GetProperties(object_path, kManagerInterface));
}

}  // namespace ap
}  // namespace quorvane
