#include "ap-daemons/common/configuration_monitor.h"

#include <utility>

#include "platform/base/logging.h"
#include "platform/dbus/property.h"

namespace quorvane {
namespace ap {

struct ConfigurationMonitor::ConfigurationProperties
    : public dbus::PropertySet {
  explicit ConfigurationProperties(dbus::ObjectProxy* proxy)
      : dbus::PropertySet(proxy, kControllerConfigurationInterface, nullptr) {
    RegisterProperty(kDeviceConfigurationProperty, &device_configuration);
    RegisterProperty(kRuntimeStateProperty, &runtime_state);
  }

  dbus::Property<std::vector<uint8_t>> device_configuration;
  dbus::Property<std::vector<uint8_t>> runtime_state;
};

class ConfigurationMonitor::InterfaceWatcher
    : public dbus::ObjectManager::Interface {
 public:
  explicit InterfaceWatcher(ConfigurationMonitor* monitor)
      : monitor_(monitor) {}

  std::unique_ptr<dbus::PropertySet> CreateProperties(
      dbus::ObjectProxy* object_proxy, const dbus::ObjectPath& /*object_path*/,
      const std::string& /*interface_name*/) override {
    // The property-changed callback is connected once the object is
    // announced, so the first values arrive through OnObjectAdded.
    return std::make_unique<ConfigurationProperties>(object_proxy);
  }

  void ObjectAdded(const dbus::ObjectPath& object_path,
                   const std::string& interface_name) override {
    auto* properties = static_cast<ConfigurationProperties*>(
        monitor_->object_manager_->GetProperties(object_path, interface_name));
    if (properties) monitor_->OnObjectAdded(properties);
  }

 private:
  ConfigurationMonitor* monitor_;
};

ConfigurationMonitor::ConfigurationMonitor(std::shared_ptr<dbus::Bus> bus)
    : bus_(std::move(bus)),
      interface_watcher_(std::make_unique<InterfaceWatcher>(this)) {
  object_manager_ = bus_->GetObjectManager(
      kControllerServiceName, dbus::ObjectPath(kControllerObjectManagerPath));
  object_manager_->RegisterInterface(kControllerConfigurationInterface,
                                     interface_watcher_.get());
}

ConfigurationMonitor::~ConfigurationMonitor() {
  if (object_manager_) {
    object_manager_->UnregisterInterface(kControllerConfigurationInterface);
  }
  runtime_state_.reset();
  configuration_.reset();
}

void ConfigurationMonitor::SetRuntimeStateChangedCallback(
    RuntimeStateChangedCallback callback) {
  runtime_state_changed_callback_ = std::move(callback);
  if (runtime_state_ && runtime_state_changed_callback_) {
    runtime_state_changed_callback_(*runtime_state_);
  }
}

void ConfigurationMonitor::SetConfigurationChangedCallback(
    ConfigurationChangedCallback callback) {
  configuration_changed_callback_ = std::move(callback);
  if (configuration_ && configuration_changed_callback_) {
    configuration_changed_callback_(*configuration_);
  }
}

const DeviceConfiguration* ConfigurationMonitor::GetConfiguration() const {
  return configuration_.get();
}

const RuntimeState* ConfigurationMonitor::GetRuntimeState() const {
  return runtime_state_.get();
}

void ConfigurationMonitor::OnObjectAdded(ConfigurationProperties* properties) {
  properties->set_property_changed_callback(
      [this, properties](const std::string& property_name) {
        OnPropertyChanged(properties, property_name);
      });
  UpdateConfiguration(properties->device_configuration.value());
  UpdateRuntimeState(properties->runtime_state.value());
}

void ConfigurationMonitor::OnPropertyChanged(
    ConfigurationProperties* properties, const std::string& property_name) {
  if (property_name == kDeviceConfigurationProperty) {
    UpdateConfiguration(properties->device_configuration.value());
  } else if (property_name == kRuntimeStateProperty) {
    UpdateRuntimeState(properties->runtime_state.value());
  }
}

// A value that doesn't parse came over the bus: it is logged and dropped,
// and the daemon goes on with the last good one rather than stopping.
void ConfigurationMonitor::UpdateConfiguration(
    const std::vector<uint8_t>& bytes) {
  auto configuration = std::make_unique<DeviceConfiguration>();
  if (!configuration->ParseFromArray(bytes.data(),
                                     static_cast<int>(bytes.size()))) {
    LOG(ERROR) << "Unable to parse the controller's DeviceConfiguration";
    return;
  }
  configuration_ = std::move(configuration);
  if (configuration_changed_callback_) {
    configuration_changed_callback_(*configuration_);
  }
}

void ConfigurationMonitor::UpdateRuntimeState(
    const std::vector<uint8_t>& bytes) {
  auto runtime_state = std::make_unique<RuntimeState>();
  if (!runtime_state->ParseFromArray(bytes.data(),
                                     static_cast<int>(bytes.size()))) {
    LOG(ERROR) << "Unable to parse the controller's RuntimeState";
    return;
  }
  runtime_state_ = std::move(runtime_state);
  if (runtime_state_changed_callback_) {
    runtime_state_changed_callback_(*runtime_state_);
  }
}

}  // namespace ap
}  // namespace quorvane
