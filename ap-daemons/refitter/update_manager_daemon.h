// refitter: the update manager. It owns the software-update policy (see
// update_manager.h), publishes UpdateRequired on
// org.salvetto.ap.UpdateManager.Manager, runs the cloud commands that change
// the update channel and reports the update engine's state to the cloud.

#ifndef AP_DAEMONS_REFITTER_UPDATE_MANAGER_DAEMON_H_
#define AP_DAEMONS_REFITTER_UPDATE_MANAGER_DAEMON_H_

#include <cstdint>
#include <memory>
#include <string>

#include "ap/common/cloud_state.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/time.h"
#include "platform/base/timer.h"
#include "platform/base/weak_ptr.h"
#include "platform/stavro/daemons/dbus_daemon.h"
#include "platform/stavro/dbus/dbus_object.h"
#include "platform/stavro/dbus/exported_property.h"

namespace org {
namespace salvetto {
namespace Tessaly {
class CommandProxyInterface;
class CommandWatcher;
class ManagerProxy;
class ObjectManagerProxy;
}  // namespace Tessaly
}  // namespace salvetto
}  // namespace org

namespace quorvane {
namespace ap {

class ConfigurationMonitor;
class MonitorManagerProxy;
class MonitorObjectManagerProxy;
class UpdateEngineClient;
class UpdateManager;
struct UpdateEngineStatus;

constexpr char kUpdateManagerServiceName[] = "org.salvetto.ap.UpdateManager";
constexpr char kUpdateManagerObjectManagerPath[] =
    "/org/salvetto/ap/UpdateManager";
constexpr char kUpdateManagerPath[] = "/org/salvetto/ap/UpdateManager/Manager";
constexpr char kUpdateManagerInterface[] =
    "org.salvetto.ap.UpdateManager.Manager";
constexpr char kUpdateRequiredProperty[] = "UpdateRequired";

constexpr char kSetAutoUpdateChannelCommand[] =
    "_apConfiguration._setAutoUpdateChannel";
constexpr char kConfigureAutoUpdateChannelCommand[] =
    "_apConfiguration._configureAutoUpdateChannel";
constexpr char kAutoUpdateStateKey[] = "_apState._autoUpdate";
constexpr char kChannelConfigurationStateKey[] =
    "_apConfiguration._autoUpdateChannelConfiguration";

// The reboot delay of the command line: |minutes| as a time span, the
// largest 32-bit value meaning never.
base::TimeDelta RebootDelayFromMinutes(int32_t minutes);

class UpdateManagerDaemon : public stavro::DBusServiceDaemon {
 public:
  explicit UpdateManagerDaemon(base::TimeDelta reboot_delay);
  UpdateManagerDaemon(const UpdateManagerDaemon&) = delete;
  UpdateManagerDaemon& operator=(const UpdateManagerDaemon&) = delete;
  ~UpdateManagerDaemon() override;

 protected:
  int OnInit() override;
  void RegisterDBusObjectsAsync(
      stavro::dbus_utils::AsyncEventSequencer* sequencer) override;

 private:
  void OnManagerAdded();
  void PushCloudState();
  void OnCommandAdded(org::salvetto::Tessaly::CommandProxyInterface* command);
  void OnUpdateEngineStatus(const UpdateEngineStatus& status);
  void UpdateAutoUpdateState(const UpdateEngineStatus& status);
  void UpdateChannelConfigurationState();
  // Sets |key| in the cache and sends the whole cache; true when the cloud
  // daemon took it.
  bool PublishState(const std::string& key, stavro::Any value);
  void OnConfigurationChanged(const DeviceConfiguration& configuration);
  void OnMonitorManagerAdded(MonitorManagerProxy* manager);
  void OnMonitorPropertyChanged(MonitorManagerProxy* manager);
  void SetUpdateRequired(bool update_required);

  const base::TimeDelta reboot_delay_;
  std::string last_current_channel_;
  std::string last_target_channel_;
  std::string last_new_version_;
  std::string last_status_;
  DeviceConfiguration last_configuration_;
  CloudState cloud_state_;
  base::OneShotTimer reboot_timer_;
  stavro::dbus_utils::ExportedProperty<bool> update_required_;
  std::unique_ptr<stavro::dbus_utils::DBusObject> dbus_object_;

  std::unique_ptr<org::salvetto::Tessaly::ManagerProxy> cloud_manager_;
  std::unique_ptr<org::salvetto::Tessaly::ObjectManagerProxy>
      cloud_object_manager_;
  std::unique_ptr<org::salvetto::Tessaly::CommandWatcher> command_watcher_;
  std::unique_ptr<UpdateEngineClient> update_engine_;
  std::unique_ptr<MonitorObjectManagerProxy> monitor_object_manager_;
  std::unique_ptr<ConfigurationMonitor> configuration_monitor_;
  std::unique_ptr<UpdateManager> update_manager_;
  base::WeakPtrFactory<UpdateManagerDaemon> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_REFITTER_UPDATE_MANAGER_DAEMON_H_
