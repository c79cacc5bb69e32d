#include "ap-daemons/common/update_manager_proxy.h"

#include <utility>

#include "platform/dbus/bus.h"
#include "platform/dbus/property.h"

namespace quorvane {
namespace ap {

class UpdateManagerProxy::Properties : public dbus::PropertySet {
 public:
  Properties(dbus::ObjectProxy* object_proxy, PropertyChangedCallback callback)
      : dbus::PropertySet(object_proxy, kManagerInterface,
                          std::move(callback)) {
    RegisterProperty("UpdateRequired", &update_required);
  }

  dbus::Property<bool> update_required;
};

UpdateManagerProxy::UpdateManagerProxy(dbus::Bus* bus)
    : object_manager_(bus->GetObjectManager(
          kServiceName, dbus::ObjectPath(kObjectManagerPath))) {
  object_manager_->RegisterInterface(kManagerInterface, this);
}

UpdateManagerProxy::~UpdateManagerProxy() {
  object_manager_->UnregisterInterface(kManagerInterface);
}

std::unique_ptr<dbus::PropertySet> UpdateManagerProxy::CreateProperties(
    dbus::ObjectProxy* object_proxy, const dbus::ObjectPath& object_path,
    const std::string& /*interface_name*/) {
  return std::make_unique<Properties>(
      object_proxy, [this, object_path](const std::string& name) {
        OnPropertyChanged(object_path, name);
      });
}

void UpdateManagerProxy::ObjectAdded(const dbus::ObjectPath& object_path,
                                     const std::string& interface_name) {
  if (interface_name != kManagerInterface) return;
  manager_path_ = object_path;
  Report(object_path);
}

void UpdateManagerProxy::ObjectRemoved(const dbus::ObjectPath& object_path,
                                       const std::string& interface_name) {
  if (interface_name == kManagerInterface && object_path == manager_path_) {
    manager_path_ = dbus::ObjectPath();
  }
}

void UpdateManagerProxy::OnPropertyChanged(const dbus::ObjectPath& object_path,
                                           const std::string& name) {
  if (name == "UpdateRequired" && object_path == manager_path_) {
    Report(object_path);
  }
}

void UpdateManagerProxy::Report(const dbus::ObjectPath& object_path) {
  auto* properties = static_cast<Properties*>(
      object_manager_->GetProperties(object_path, kManagerInterface));
  if (properties && properties->update_required.is_valid()) {
    update_required_ = properties->update_required.value();
    if (update_required_callback_) update_required_callback_(update_required_);
  }
}

}  // namespace ap
}  // namespace quorvane
