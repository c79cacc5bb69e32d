// flockwarden, the group manager: serves the BLE setup service through
// which a phone sets up a new node, keeps the group's mesh keys and switches
// them on cloud commands, joins a node in setup to the root's group, and
// serves the group requests of the local HTTP API. It holds the name
// org.salvetto.ap.GroupManager and exports no interface of its own.

#ifndef AP_DAEMONS_FLOCKWARDEN_GROUP_MANAGER_DAEMON_H_
#define AP_DAEMONS_FLOCKWARDEN_GROUP_MANAGER_DAEMON_H_

#include <memory>

#include "ap-daemons/common/station_map.h"
#include "ap-daemons/flockwarden/time_provider.h"
#include "ap/proto/storage.pb.h"
#include "platform/stavro/daemons/dbus_daemon.h"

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

class BleSetupServiceManager;
class CloudDevice;
class ConfigurationMonitor;
class KestroClient;
class LocalApiServer;
class MeshKeyManager;
class MonitorClient;
class SystemClockClient;
class UpdateManagerProxy;

extern const char kGroupManagerServiceName[];
extern const char kGroupManagerStateDirectory[];
extern const char kGroupManagerObjectPathRoot[];

class GroupManagerDaemon : public stavro::DBusServiceDaemon {
 public:
  GroupManagerDaemon();
  GroupManagerDaemon(const GroupManagerDaemon&) = delete;
  GroupManagerDaemon& operator=(const GroupManagerDaemon&) = delete;
  ~GroupManagerDaemon() override;

 protected:
  void OnShutdown(int* exit_code) override;
  void RegisterDBusObjectsAsync(
      stavro::dbus_utils::AsyncEventSequencer* sequencer) override;

 private:
  void OnCloudManagerAdded(org::salvetto::Tessaly::ManagerProxy* manager);
  void OnCloudCommandAdded(
      org::salvetto::Tessaly::CommandProxyInterface* command);
  void OnConfigurationChanged(const DeviceConfiguration& configuration);
  void OnUpdateRequiredChanged(bool required);

  std::unique_ptr<org::salvetto::Tessaly::ObjectManagerProxy> cloud_;
  std::unique_ptr<org::salvetto::Tessaly::CommandWatcher> command_watcher_;
  std::unique_ptr<CloudDevice> cloud_device_;
  std::unique_ptr<KestroClient> kestro_client_;
  std::unique_ptr<ConfigurationMonitor> configuration_monitor_;
  std::unique_ptr<SystemClockClient> clock_client_;
  std::unique_ptr<UpdateManagerProxy> update_manager_;
  std::unique_ptr<LocalApiServer> local_api_server_;
  std::unique_ptr<BleSetupServiceManager> ble_setup_service_manager_;
  std::unique_ptr<MeshKeyManager> mesh_key_manager_;
  std::unique_ptr<MonitorClient> monitor_client_;
  StationMap station_map_;
  TimeProvider time_provider_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_FLOCKWARDEN_GROUP_MANAGER_DAEMON_H_
