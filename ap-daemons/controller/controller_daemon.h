// The controller daemon: the one owner of the device configuration and the
// runtime state. Every change of the configuration ends in ApplyConfiguration,
// every change of the runtime state alone in ApplyRuntimeState; both turn the
// two messages into the settings file of the platform's network jobs and
// restart those jobs through Upstart only when a setting changed.

#ifndef AP_DAEMONS_CONTROLLER_CONTROLLER_DAEMON_H_
#define AP_DAEMONS_CONTROLLER_CONTROLLER_DAEMON_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/controller/configuration.h"
#include "ap-daemons/controller/configuration_store.h"
#include "ap-daemons/controller/controller_metrics.h"
#include "ap-daemons/controller/runtime_state.h"
#include "ap-daemons/controller/settings_converter.h"
#include "ap/proto/runtime_state.pb.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/clock.h"
#include "platform/base/file_util.h"
#include "platform/base/time.h"
#include "platform/base/timer.h"
#include "platform/base/weak_ptr.h"
#include "platform/dbus/pending_reply.h"

namespace dbus {
class Bus;
}  // namespace dbus

namespace stavro {
class Error;
class KeyValueStore;
namespace http {
class Response;
class Transport;
}  // namespace http
}  // namespace stavro

namespace quorvane {
namespace ap {

// The Wi-Fi manager's service, object and interface; its ApplyConfiguration
// takes the serialized configuration.
extern const char kWifiManagerServiceName[];
extern const char kWifiManagerServicePath[];
extern const char kWifiManagerInterface[];
extern const char kWifiManagerApplyConfigurationMethod[];

// The Upstart events around a change of settings.
extern const char kStopServicesEvent[];
extern const char kStartServicesEvent[];

// The settings file in the stateless root.
extern const char kSettingsFileName[];
// Present in the stateless root from "stop-ap-services" until the services
// were started again.
extern const char kServicesStoppedFileName[];

struct DhcpLeaseEntry;
class NetworkInterfaces;
struct WanIpConfiguration;

// The resolver file of the DHCP name servers, the region file and the
// region whose nodes probe for plain connectivity before trusting the
// public resolvers.
extern const char kDhcpResolverFile[];
extern const char kRegionCodeFile[];
extern const char kDnsOverrideRegion[];
// Written when the WAN gives no name servers and IPv6 is on.
extern const char* const kFallbackNameServers[2];

class UpstartClient;

class ControllerDaemon {
 public:
  struct Options {
    // From the flags "stateful_root" and "stateless_root".
    base::FilePath stateful_root;
    base::FilePath stateless_root;
    // The defaults, set-up network and legacy light files the configuration
    // reads (fixed paths under the filesystem root by default).
    Configuration::Paths configuration_paths;
    // The set-up network's ssid and primary_psk, and the interface address
    // table, read at start.
    WirelessNetwork setup_network;
    SettingsConverter::InterfaceAddressMap interface_addresses;
    // The resolver file and the region file; the fixed paths under the
    // filesystem root when empty.
    base::FilePath resolver_file;
    base::FilePath region_file;
    // The plain-HTTP connectivity check of the DNS-override probe; the
    // build's address when empty.
    std::string connectivity_check_url;
    // Answers for the WAN port's address; a fresh instance per question
    // when null. Must outlive the daemon.
    const NetworkInterfaces* network_interfaces = nullptr;
  };

  // Effects owned by the other parts of the daemon (its D-Bus face, metrics
  // and cloud state). Each may be left empty.
  struct Hooks {
    // A property's bytes changed: "DeviceConfiguration" or "RuntimeState".
    std::function<void(const std::string& property, const std::string& value)>
        property_changed;
    // The metric "AccessPoint.Controller.ControllerEvent".
    std::function<void(ControllerEvent event)> send_controller_event;
    // The runtime cloud-state push.
    std::function<void()> push_runtime_state;
    // The name-server cloud-state push.
    std::function<void(const std::vector<std::string>&)> push_name_servers;
    // The daemon's HTTP transport; without it no probe is sent.
    std::function<std::shared_ptr<stavro::http::Transport>()> http_transport;
  };

  static constexpr char kDeviceConfigurationProperty[] = "DeviceConfiguration";
  static constexpr char kRuntimeStateProperty[] = "RuntimeState";

  // How long the LAN and the wireless LAN stay disabled after a change of
  // bridge mode.
  static constexpr base::TimeDelta kBridgeModeDelay =
      base::TimeDelta::Seconds(15);
  // How long before a settings file that could not be written (a full disk)
  // is tried again.
  static constexpr base::TimeDelta kRetryDelay = base::TimeDelta::Seconds(10);

  // `bus` is the daemon's connection (the Wi-Fi manager is called on it);
  // `clock` gives the wall clock and must outlive the daemon. Timers run on
  // the current thread's message loop.
  ControllerDaemon(Options options, std::shared_ptr<dbus::Bus> bus,
                   base::Clock* clock);
  ControllerDaemon(const ControllerDaemon&) = delete;
  ControllerDaemon& operator=(const ControllerDaemon&) = delete;
  ~ControllerDaemon();

  void set_hooks(Hooks hooks) { hooks_ = std::move(hooks); }

  // Start-up: applies the configuration behind "stable" without storing it,
  // or the defaults through the whole pipeline when it can't be loaded.
  // False when the stable configuration's services can't be restarted.
  // First cleans up after an apply that a crash cut short: its temporary
  // files and surplus directories go, and services it left stopped are
  // restarted with every setting even when the settings file agrees.
  bool LoadAndApplyStableConfiguration();
  // The same, tried again every kRetryDelay until it succeeds: the daemon
  // serves its interface meanwhile.
  void LoadAndApplyStableConfigurationOrRetry();
  bool ApplyDefaultConfiguration();
  // Keeps a copy of what a start-up attempt applies and returns it.
  const Configuration& SetStartupConfiguration(
      const Configuration& configuration);

  // Applies, stores, publishes and promotes `configuration`. False when it
  // was refused or its apply failed; the previous configuration, runtime
  // state, properties and settings then stay in force, and `refusal` (when
  // given) holds the converter's reason when it refused the configuration.
  // A configuration may ask for a channel outside the regulatory rules only
  // where it keeps the one in force, or where it was `stored` (the start-up
  // roads): such a channel is applied as automatic selection.
  bool ApplyConfiguration(const Configuration& configuration,
                          std::string* refusal = nullptr, bool stored = false);

  // Applies a runtime state whose derived fields are those of the current
  // one (an event changed the others) with the current configuration; a
  // failure stops the process.
  void ApplyRuntimeState(const RuntimeState& runtime_state);
  // Derives the runtime state from the current configuration and applies it
  // the same way.
  void RefreshRuntimeState();
  // The derivation for `configuration` at this moment; no side effects.
  // `derived_at` (may be null) receives the wall-clock time it used.
  RuntimeState BuildRuntimeState(const DeviceConfiguration& configuration,
                                 base::Time* derived_at = nullptr);

  // Converts the two messages to settings and restarts the services when a
  // setting changed (every setting counts as changed with `force`).
  bool ConvertAndRestartServices(const Configuration& configuration,
                                 const RuntimeState& runtime_state, bool force);
  bool RestartServices(const stavro::KeyValueStore& settings, bool force);
  // Tells the Wi-Fi manager and converts; a failed Wi-Fi manager call raises
  // `runtime_state`'s hostapd_force_restart. `meanwhile` (may be empty) runs
  // once the conversion succeeded, while the Wi-Fi manager may still be at
  // work: the apply stores the configuration then.
  bool ApplyWifiAndConvertSettings(
      RuntimeState* runtime_state, const Configuration& configuration,
      stavro::KeyValueStore* settings, std::string* refusal = nullptr,
      const std::function<void()>& meanwhile = nullptr);

  // What the connection manager and the lease file report. Each works on a
  // copy of the runtime state and applies it.
  void OnNameServersChanged(const std::vector<std::string>& name_servers);
  void OnSavedNameServersChanged(const std::vector<std::string>& name_servers);
  void OnWanInterfaceChanged(const std::string& interface);
  // Moves the set-up network or the LAN off a subnet the WAN uses, one per
  // report, and only to a subnet the WAN does not use as well.
  void OnConnectionStateChanged(const std::string& state);
  void OnWanIpConfigurationChanged(const WanIpConfiguration& configuration);
  void OnDhcpLeasesChanged(const std::vector<DhcpLeaseEntry>& leases);

  // In the probe region: fetches the connectivity check and sets or clears
  // the runtime state's override_auto by its answer.
  void StartDnsOverrideTest();

  // Make the configuration or the runtime state current and publish it when
  // its bytes changed; the runtime state also re-arms its timers.
  void SetCurrentConfiguration(const Configuration& configuration);
  void SetCurrentRuntimeState(const RuntimeState& runtime_state);
  // The same for a state BuildRuntimeState derived at `derived_at`.
  void SetCurrentDerivedRuntimeState(const RuntimeState& runtime_state,
                                     base::Time derived_at);

  // Inputs of the derivation that other parts of the daemon follow.
  void set_network_time_known(bool known) { network_time_known_ = known; }
  void set_connected_to_root(bool connected) { connected_to_root_ = connected; }
  bool connected_to_root() const { return connected_to_root_; }
  void set_lost(bool lost) { lost_ = lost; }
  bool lost() const { return lost_; }
  // The regulatory domain permits 5 GHz channel 149. Only the held runtime
  // state changes; the next runtime apply carries it to the settings and
  // the property.
  void AllowChannel149();
  // The frequency ranges of the regulatory rules in force: a new
  // configuration that changes a channel to one outside them is refused,
  // and a channel in force outside them is converted as automatic selection
  // (from the next apply on).
  void SetPermittedRanges(
      std::vector<SettingsConverter::FrequencyRange> ranges);

  const Configuration& configuration() const { return configuration_; }
  const RuntimeState& runtime_state() const {
    return runtime_state_set_ ? runtime_state_.current()
                              : initial_runtime_state_;
  }
  // The bytes the two properties publish.
  const std::string& device_configuration_property() const {
    return device_configuration_property_;
  }
  const std::string& runtime_state_property() const {
    return runtime_state_set_ ? runtime_state_.serialized() : kEmpty;
  }
  const ConfigurationStore& store() const { return store_; }
  const base::OneShotTimer& bridge_mode_timer() const {
    return bridge_mode_timer_;
  }
  const RuntimeStateKeeper& runtime_state_keeper() const {
    return runtime_state_;
  }
  base::FilePath SettingsFile() const;
  base::FilePath ServicesStoppedFile() const;

 private:
  void RecoverFromInterruptedApply();
  // Prunes old configuration directories from a task of its own.
  // Restarts the services for `runtime_state` with the current
  // configuration; on failure tries again after kRetryDelay.
  void RestartServicesOrRetry(const RuntimeState& runtime_state);
  void Retry();
  void ScheduleRetry();
  void SchedulePruning();
  void PruneConfigurations();
  // Refuses a configuration whose channel outside the regulatory rules is
  // not the one in force (unless `stored`); warns of each that is.
  bool CheckChannels(const DeviceConfiguration& configuration, bool stored,
                     std::string* refusal);
  // Warns of each channel of `configuration` outside the rules, which is
  // applied as automatic selection.
  void WarnOfChannelsOutsideRules(const DeviceConfiguration& configuration);
  // Sends ApplyConfiguration to the Wi-Fi manager (with a channel outside
  // the rules left to automatic selection); its reply is waited for
  // later (a failure: no reply or an error reply).
  dbus::PendingReply SendToWifiManager(const Configuration& configuration);
  // The same, waited for at once; false on a failure.
  bool CallWifiManager(const Configuration& configuration);
  void SendControllerEvent(ControllerEvent event);
  void PushRuntimeState();
  void OnRuntimeStatePublished(const std::string& serialized);
  void StartBridgeModeTimer(base::TimeDelta delay);
  void OnDnsOverrideTestSuccess(
      std::unique_ptr<stavro::http::Response> response);
  void OnDnsOverrideTestFailure(const stavro::Error* error);
  // Replaces the resolver file with one line per name server that parses
  // as an address; never follows or clobbers what is planted at its path.
  void WriteResolverFile(const std::vector<std::string>& name_servers);
  // Whether the set-up or LAN address of `configuration` collides with the
  // WAN's subnet.
  bool SetupCollides(const DeviceConfiguration& configuration) const;
  bool LanCollides(const DeviceConfiguration& configuration) const;

  const Options options_;
  std::shared_ptr<dbus::Bus> bus_;
  base::Clock* const clock_;
  Hooks hooks_;

  const base::FilePath stateless_root_;
  ConfigurationStore store_;
  SettingsConverter settings_converter_;

  // The current configuration; valid once one has been applied.
  Configuration configuration_;
  bool configuration_applied_ = false;
  // What the start-up tried last, until it has applied one: the radios go
  // back to it when a Set is refused meanwhile.
  std::unique_ptr<Configuration> startup_configuration_;
  std::string device_configuration_property_;

  // Derivation inputs followed by other parts of the daemon.
  bool network_time_known_ = false;
  bool connected_to_root_ = false;
  bool lost_ = false;

  // The services may be stopped: a restart is forced until they start.
  bool services_stopped_ = false;
  bool pruning_scheduled_ = false;
  // Whether RestartServices last failed to write the settings file (the
  // failure is logged once until a write succeeds).
  bool settings_write_failed_ = false;
  // Tries again what a settings file that could not be written held back.
  base::OneShotTimer retry_timer_;

  // A collision no alternate subnet resolves is logged once until it ends.
  bool setup_collision_logged_ = false;
  bool lan_collision_logged_ = false;

  base::OneShotTimer bridge_mode_timer_;
  // When the running bridge mode timer falls due.
  base::TimeTicks bridge_mode_deadline_;

  // The current runtime state, its property and its start and expiration
  // timers. Until the first runtime state is set the property is empty and
  // derivations start from `initial_runtime_state_`.
  RuntimeStateKeeper runtime_state_;
  bool runtime_state_set_ = false;
  RuntimeState initial_runtime_state_;
  static const std::string kEmpty;

  // The Upstart client, connected on first use and kept for the daemon's
  // life (a new one only when its connection is gone): each settings change
  // would otherwise pay for a connection of its own.
  UpstartClient* Upstart();
  std::unique_ptr<UpstartClient> upstart_;

  base::WeakPtrFactory<ControllerDaemon> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_CONTROLLER_CONTROLLER_DAEMON_H_
