// Follows the controller's configuration object on the bus and hands the
// parsed DeviceConfiguration and RuntimeState to one callback of each kind.
// Values arrive through the message loop: first when the controller exports
// its object (again after each controller restart: configuration first, then
// runtime state), then on every change of either property.

#ifndef AP_DAEMONS_COMMON_CONFIGURATION_MONITOR_H_
#define AP_DAEMONS_COMMON_CONFIGURATION_MONITOR_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ap/proto/runtime_state.pb.h"
#include "ap/proto/storage.pb.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/object_manager.h"

namespace quorvane {
namespace ap {

constexpr char kControllerServiceName[] = "org.salvetto.ap.Controller";
constexpr char kControllerObjectManagerPath[] = "/org/salvetto/ap/Controller";
constexpr char kControllerConfigurationPath[] =
    "/org/salvetto/ap/Controller/Configuration";
constexpr char kControllerConfigurationInterface[] =
    "org.salvetto.ap.Controller.Configuration";
constexpr char kDeviceConfigurationProperty[] = "DeviceConfiguration";
constexpr char kRuntimeStateProperty[] = "RuntimeState";

class ConfigurationMonitor {
 public:
  using ConfigurationChangedCallback =
      std::function<void(const DeviceConfiguration& configuration)>;
  using RuntimeStateChangedCallback =
      std::function<void(const RuntimeState& runtime_state)>;

  explicit ConfigurationMonitor(std::shared_ptr<dbus::Bus> bus);
  ConfigurationMonitor(const ConfigurationMonitor&) = delete;
  ConfigurationMonitor& operator=(const ConfigurationMonitor&) = delete;
  virtual ~ConfigurationMonitor();

  // Each replaces the earlier callback of its kind; when a value is already
  // held the new callback runs at once with it, inside the call.
  virtual void SetRuntimeStateChangedCallback(
      RuntimeStateChangedCallback callback);
  virtual void SetConfigurationChangedCallback(
      ConfigurationChangedCallback callback);

  // Null before the first value. A pointer stays valid only until the next
  // update of its kind: copy what you keep.
  virtual const DeviceConfiguration* GetConfiguration() const;
  virtual const RuntimeState* GetRuntimeState() const;

 private:
  // The object-manager registration for the configuration interface.
  class InterfaceWatcher;
  struct ConfigurationProperties;

  void OnObjectAdded(ConfigurationProperties* properties);
  void OnPropertyChanged(ConfigurationProperties* properties,
                         const std::string& property_name);
  void UpdateConfiguration(const std::vector<uint8_t>& bytes);
  void UpdateRuntimeState(const std::vector<uint8_t>& bytes);

  std::shared_ptr<dbus::Bus> bus_;
  ConfigurationChangedCallback configuration_changed_callback_;
  RuntimeStateChangedCallback runtime_state_changed_callback_;
  dbus::ObjectManager* object_manager_ = nullptr;  // Owned by the bus.
  std::unique_ptr<InterfaceWatcher> interface_watcher_;
  std::unique_ptr<DeviceConfiguration> configuration_;
  std::unique_ptr<RuntimeState> runtime_state_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_COMMON_CONFIGURATION_MONITOR_H_
