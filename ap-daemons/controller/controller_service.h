// The controller process: the D-Bus service around the controller's
// configuration core. It reads the set-up network and the interface
// addresses at construction, starts the components in their fixed order,
// serves org.salvetto.ap.Controller.Configuration (Get, Set,
// GetSetupCompleted and the two byte-array properties) and sends the
// configuration metrics and controller events.

#ifndef AP_DAEMONS_CONTROLLER_CONTROLLER_SERVICE_H_
#define AP_DAEMONS_CONTROLLER_CONTROLLER_SERVICE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/common/api_environment_switch.h"
#include "ap-daemons/common/kestro_client.h"
#include "ap-daemons/common/station_map.h"
#include "ap-daemons/controller/cloud_registration_tracker.h"
#include "ap-daemons/controller/cloud_state_publisher.h"
#include "ap-daemons/controller/controller_daemon.h"
#include "ap-daemons/controller/controller_metrics.h"
#include "ap-daemons/controller/zeq_command.h"
#include "ap/common/dhcp_lease_monitor.h"
#include "ap/common/system_clock_client.h"
#include "ap/common/tessaly_proxy.h"
#include "platform/base/file_util.h"
#include "platform/base/timer.h"
#include "platform/base/weak_ptr.h"
#include "platform/metrics/metrics_library.h"
#include "platform/stavro/daemons/dbus_daemon.h"
#include "platform/stavro/dbus/dbus_object.h"
#include "platform/stavro/dbus/exported_property.h"
#include "platform/stavro/error.h"
#include "platform/stavro/variant_dictionary.h"

namespace org {
namespace salvetto {
namespace Tessaly {
class CommandProxyInterface;
class CommandWatcher;
}  // namespace Tessaly
}  // namespace salvetto
}  // namespace org

namespace quorvane {
namespace ap {

class CloudState;
class Nl80211RegRules;
struct Nl80211Error;

// The errors of the configuration interface.
extern const char kControllerErrorDomain[];
extern const char kIoErrorCode[];
extern const char kFailedToApplyConfigurationCode[];
extern const char kGenericErrorCode[];

class ControllerService : public stavro::DBusServiceDaemon {
 public:
  // How often the configuration metrics are sent.
  static constexpr base::TimeDelta kMetricsInterval =
      base::TimeDelta::Hours(24);
  // The default timeout of the controller's HTTP requests.
  static constexpr base::TimeDelta kHttpTimeout = base::TimeDelta::Seconds(5);

  // Reads the set-up network's credentials and the interface addresses;
  // either missing stops the process.
  ControllerService(const base::FilePath& stateful_root,
                    const base::FilePath& stateless_root);
  ControllerService(const ControllerService&) = delete;
  ControllerService& operator=(const ControllerService&) = delete;
  ~ControllerService() override;

  // org.salvetto.ap.Controller.Configuration.
  bool Get(stavro::ErrorPtr* error, std::vector<uint8_t>* configuration);
  bool Set(stavro::ErrorPtr* error, const std::vector<uint8_t>& configuration);
  bool GetSetupCompleted(stavro::ErrorPtr* error, bool* completed);

  // The cloud state: the full push (every key of the controller), the
  // runtime push (the stations |runtime_state| blocks) and the name-server
  // push (see CloudStatePublisher).
  void PushFullState();
  void PushRuntimeState(const RuntimeState& runtime_state);
  void PushNameServers(const std::vector<std::string>& name_servers);
  void AddConfigurationState(CloudState* state);
  void AddBlockedStationsState(CloudState* state,
                               const RuntimeState& runtime_state);

 protected:
  int OnInit() override;
  void RegisterDBusObjectsAsync(
      stavro::dbus_utils::AsyncEventSequencer* sequencer) override;

 private:
  // Fills interface_addresses_ in the order of the table: the radios'
  // virtual interfaces are derived right after each radio's read.
  void ReadInterfaceAddresses();
  void SendConfigurationMetrics();
  void SendControllerEvent(ControllerEvent event);
  void OnCorePropertyChanged(const std::string& property,
                             const std::string& value);
  void OnNetworkTime();

  void WatchCloudRegistration();
  void StartConnectionManagerClient();
  void StartLeaseMonitor();
  // The shared XSRF-aware HTTP transport with a 5 s default timeout, made
  // on first use.
  std::shared_ptr<stavro::http::Transport> GetHttpTransport();
  // Asks the kernel once for the regulatory domain over nl80211.
  void InitializeNetlink();
  void OnRegulatoryRules(const Nl80211RegRules* reg_rules);
  void OnRegulatoryRulesError(const Nl80211Error* error);
  // Follows the group monitor's ConnectedToRoot and Lost, and its leaving
  // the bus.
  void WatchGroupMonitor();
  void OnGroupMonitorPropertyChanged(const std::string& name);
  void OnGroupMonitorOwnerChanged(const std::string& old_owner,
                                  const std::string& new_owner);
  // Start-up steps whose components are still to come; each is a no-op for
  // now and keeps its place in the order.
  void StartCommandRunner();
  // A command object the cloud-registration daemon announced.
  void OnCommandAdded(org::salvetto::Tessaly::CommandProxyInterface* command);
  void TrackCloudRegistration();
  // Hands the cloud services the environment of |configuration|; a switch
  // that fails half way is undone.
  bool SwitchApiEnvironment(ApiEnvironmentSwitch* environment_switch,
                            const DeviceConfiguration& configuration,
                            std::string* reason);
  // Undoes what |environment_switch| did, back to the environment of the
  // configuration in force.
  void SwitchApiEnvironmentBack(ApiEnvironmentSwitch* environment_switch);
  // The keys of the cloud command runner, first in every full push.
  void AddCommandState(CloudState* state);

  ControllerDaemon::Options core_options_;
  std::string setup_network_digest_;
  SettingsConverter::InterfaceAddressMap interface_addresses_;

  // The properties outlive the object that serves them.
  stavro::dbus_utils::ExportedProperty<std::vector<uint8_t>>
      device_configuration_property_;
  stavro::dbus_utils::ExportedProperty<std::vector<uint8_t>>
      runtime_state_property_;
  std::unique_ptr<stavro::dbus_utils::DBusObject> dbus_object_;

  // The cloud-registration daemon: its objects as it announces them, and
  // the publisher of the controller's cloud state.
  std::unique_ptr<org::salvetto::Tessaly::ObjectManagerProxy>
      cloud_object_manager_;
  std::unique_ptr<CloudStatePublisher> cloud_state_publisher_;
  std::unique_ptr<org::salvetto::Tessaly::CommandWatcher> command_watcher_;
  // Every HTTP request of the controller goes through this transport.
  std::shared_ptr<stavro::http::Transport> http_transport_;
  std::unique_ptr<CloudRegistrationTracker> cloud_registration_tracker_;
  // Station identifiers of the cloud state and the cloud commands.
  StationMap station_map_;
  // The regulatory domain as the kernel reports it; empty until it has.
  std::string regulatory_country_;
  std::string dfs_region_;
  std::vector<stavro::VariantDictionary> band_permissions_;

  // The group monitor's properties; null until WatchGroupMonitor.
  struct GroupMonitorProperties;
  std::unique_ptr<GroupMonitorProperties> group_monitor_;

  std::unique_ptr<SystemClockClient> clock_client_;
  // Made in OnInit, once the bus is connected.
  std::unique_ptr<ControllerDaemon> core_;
  // The cloud commands the controller owns; made once the core is.
  std::unique_ptr<ZeqCommandRunner> command_runner_;
  // The WAN facts and the LAN's leases; they report to core_.
  std::unique_ptr<KestroClient> kestro_client_;
  std::unique_ptr<DhcpLeaseMonitor> lease_monitor_;

  metrics::MetricsLibrary metrics_library_;
  base::RepeatingTimer metrics_timer_;

  base::WeakPtrFactory<ControllerService> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_CONTROLLER_CONTROLLER_SERVICE_H_
