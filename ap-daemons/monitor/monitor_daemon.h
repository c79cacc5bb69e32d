// vigilard: the monitor daemon. It owns the station map, runs the plugins
// and hands them the Monitor interface, keeps the cloud-state cache and the
// cloud-command registry, uploads through the uploader, and exports
// org.salvetto.ap.Monitor.Manager (SetSalt and the WanIdle property).

#ifndef AP_DAEMONS_MONITOR_MONITOR_DAEMON_H_
#define AP_DAEMONS_MONITOR_MONITOR_DAEMON_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/monitor/metrics_provider.h"
#include "ap-daemons/monitor/monitor.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap-daemons/monitor/plugin_set.h"
#include "platform/base/timer.h"
#include "platform/base/weak_ptr.h"
#include "platform/dbus/object_path.h"
#include "platform/metrics/metrics_library.h"
#include "platform/stavro/daemons/dbus_daemon.h"
#include "platform/stavro/dbus/dbus_object.h"
#include "platform/stavro/dbus/exported_property.h"
#include "platform/stavro/error.h"

namespace dbus {
class ObjectProxy;
}  // namespace dbus

namespace kestro {
class NetlinkSocket;
class Sockets;
}  // namespace kestro

namespace org {
namespace salvetto {
namespace Tessaly {
class CommandWatcher;
class ManagerProxy;
class ObjectManagerProxy;
}  // namespace Tessaly
}  // namespace salvetto
}  // namespace org

namespace quorvane {
namespace ap {

class ConfigurationMonitor;
class PlatformSettings;
class Plugin;

constexpr char kMonitorServiceName[] = "org.salvetto.ap.Monitor";
constexpr char kMonitorObjectManagerPath[] = "/org/salvetto/ap/Monitor";
constexpr char kMonitorManagerPath[] = "/org/salvetto/ap/Monitor/Manager";
constexpr char kMonitorManagerInterface[] = "org.salvetto.ap.Monitor.Manager";
constexpr char kWanIdleProperty[] = "WanIdle";

constexpr char kTallyrumServiceName[] = "org.salvetto.ap.Tallyrum";
constexpr char kTallyrumManagerPath[] = "/org/salvetto/ap/Tallyrum/Manager";
constexpr char kTallyrumManagerInterface[] =
    "org.salvetto.ap.Tallyrum.Manager";

class MonitorDaemon : public stavro::DBusServiceDaemon, public Monitor {
 public:
  // Makes the plugin of one row of the plugin set; null for a plugin this
  // build does not have.
  using PluginFactory = std::function<std::unique_ptr<Plugin>(
      PluginKind kind, const PluginSetContext& context)>;

  static constexpr base::TimeDelta kHourlyPeriod = base::TimeDelta::Hours(1);
  static constexpr base::TimeDelta kDailyPeriod = base::TimeDelta::Hours(24);

  // |platform_settings| must outlive the daemon. Reads and connects
  // nothing.
  explicit MonitorDaemon(const PlatformSettings* platform_settings);
  MonitorDaemon(const MonitorDaemon&) = delete;
  MonitorDaemon& operator=(const MonitorDaemon&) = delete;
  ~MonitorDaemon() override;

  // org.salvetto.ap.Monitor.Manager.SetSalt.
  bool SetSalt(stavro::ErrorPtr* error, const std::vector<uint8_t>& salt);

  // Monitor.
  std::shared_ptr<dbus::Bus> bus() override;
  kestro::NetlinkManager* netlink_manager() override;
  KestroClient* kestro_client() override;
  MutableStationMap* station_map() override;
  metrics::MetricsLibraryInterface* metrics_library() override;
  const DeviceConfiguration* configuration() override;
  const RuntimeState* runtime_state() override;
  MetricsProvider* metrics_provider() override;
  void UpdateZeqState(const stavro::VariantDictionary& state) override;
  void RegisterZeqCommand(const std::string& name,
                          ZeqCommandHandler handler) override;
  void UnregisterZeqCommand(const std::string& name) override;
  bool RecordMetric(const std::string& name,
                    const std::map<std::string, std::string>& labels,
                    const stavro::Any& value) override;
  bool RecordStructuredData(
      const std::string& type_url,
      const google::protobuf::MessageLite& message) override;
  bool RecordOfflineData(const std::string& type_url,
                         const google::protobuf::MessageLite& message) override;
  void PostDelayedTask(base::OnceClosure task, base::TimeDelta delay) override;

  // The hourly and daily usage metrics.
  void ReportConnectedStationMetrics();
  void ReportDailyMetrics();
  // Publishes _apState._developerMode.
  void UpdateDeveloperModeState();

  // The WanIdle property, which the WAN-idle plugin writes.
  stavro::dbus_utils::ExportedProperty<bool>* wan_idle() { return &wan_idle_; }

  // Builds, initialises and starts the plugins this node runs; nothing
  // until both a configuration and a runtime state have arrived.
  void CreatePlugins();
  // Stops and deletes every plugin, then the connection-manager client.
  void StopPlugins();
  // Whether |configuration| changes what the running plugins were built
  // from.
  bool PluginRestartNeeded(const DeviceConfiguration& configuration) const;

  // Tests: plugins made by |factory| instead of the real ones.
  void SetPluginFactoryForTesting(PluginFactory factory);

  // Tests: nl80211 through |socket| instead of the kernel's generic
  // netlink.
  void SetNetlinkSocketForTesting(std::unique_ptr<kestro::NetlinkSocket> socket);

 protected:
  int OnInit() override;
  void OnShutdown(int* exit_code) override;
  void RegisterDBusObjectsAsync(
      stavro::dbus_utils::AsyncEventSequencer* sequencer) override;

  // Cloud-registration daemon callbacks.
  void OnZeqManagerAdded(org::salvetto::Tessaly::ManagerProxy* manager);
  void OnZeqCommandAdded(org::salvetto::Tessaly::CommandProxyInterface* command);

  // Configuration callbacks.
  void OnConfigurationChanged(const DeviceConfiguration& configuration);
  void OnRuntimeStateChanged(const RuntimeState& runtime_state);

 private:
  void InitializeNetlink();
  void InitializeStationMap();
  void CreateMetricsProvider();
  // The plugin of one row of the set, or null when this build has none.
  std::unique_ptr<Plugin> CreatePlugin(PluginKind kind,
                                       const PluginSetContext& context);

  // Runs |handler| on |command| unless that command was handed to a
  // handler before.
  void RunZeqCommandHandler(
      org::salvetto::Tessaly::CommandProxyInterface* command,
      const ZeqCommandHandler& handler);

  // The uploader's two data methods.
  bool RecordData(const char* method, const char* failure,
                  const std::string& type_url,
                  const google::protobuf::MessageLite& message);

  const PlatformSettings* platform_settings_;
  kestro::NetlinkManager* netlink_manager_ = nullptr;
  std::unique_ptr<kestro::NetlinkSocket> netlink_socket_for_testing_;
  bool rtnl_started_ = false;
  std::unique_ptr<kestro::Sockets> sockets_;
  MutableStationMap station_map_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  PluginFactory plugin_factory_for_testing_;
  metrics::MetricsLibrary metrics_library_;
  std::unique_ptr<KestroClient> kestro_client_;
  // The commands handed to a handler (object path and id) while their
  // objects exist; the watcher below forgets them as it goes. What a
  // handler did reaches the command's State only after whatever was
  // waiting on the bus: a plugin set rebuilt for a change that came during
  // the run would see the finished command still queued.
  std::map<dbus::ObjectPath, std::string> handled_zeq_commands_;
  std::unique_ptr<org::salvetto::Tessaly::ObjectManagerProxy>
      zeq_object_manager_;
  std::unique_ptr<org::salvetto::Tessaly::CommandWatcher> zeq_commands_watcher_;
  std::unique_ptr<ConfigurationMonitor> configuration_monitor_;
  stavro::VariantDictionary zeq_state_;
  bool full_zeq_state_update_needed_ = true;
  std::map<std::string, ZeqCommandHandler> zeq_commands_;
  base::RepeatingTimer hourly_timer_;
  base::RepeatingTimer daily_timer_;
  dbus::ObjectProxy* tallyrum_proxy_ = nullptr;  // Owned by the bus.
  stavro::dbus_utils::ExportedProperty<bool> wan_idle_;
  std::unique_ptr<stavro::dbus_utils::DBusObject> dbus_object_;
  std::unique_ptr<DeviceConfiguration> configuration_;
  std::unique_ptr<RuntimeState> runtime_state_;
  std::unique_ptr<MetricsProvider> metrics_provider_;

  base::WeakPtrFactory<MonitorDaemon> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_MONITOR_DAEMON_H_
