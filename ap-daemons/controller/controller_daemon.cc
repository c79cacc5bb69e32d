#include "ap-daemons/controller/controller_daemon.h"

#include <utility>
#include <vector>

#include "ap-daemons/common/upstart_client.h"
#include "ap/common/interface_names.h"
#include "platform/base/callback.h"
#include "platform/base/log_rate_limit.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_path.h"
#include "platform/dbus/object_proxy.h"
#include "platform/stavro/key_value_store.h"

namespace quorvane {
namespace ap {

const char kWifiManagerServiceName[] = "org.salvetto.ap.WifiManager";
const char kWifiManagerServicePath[] = "/org/salvetto/ap/WifiManager";
const char kWifiManagerInterface[] = "org.salvetto.ap.WifiManager";
const char kWifiManagerApplyConfigurationMethod[] = "ApplyConfiguration";

const char kStopServicesEvent[] = "stop-ap-services";
const char kStartServicesEvent[] = "start-ap-services";

const char kSettingsFileName[] = "settings";
const char kServicesStoppedFileName[] = "services-stopped";

const std::string ControllerDaemon::kEmpty;

namespace {

constexpr char kChangedSuffix[] = "_CHANGED=true";

// Writes the whole store to a temporary file beside the settings file and
// flushes it, so that a full disk fails here, before anything is stopped; a
// rename puts it in place once the services are stopped. It holds
// passphrases, so it is created readable by its owner only.
bool WriteSettingsBeside(const stavro::KeyValueStore& settings,
                         const base::FilePath& path, base::FilePath* temp) {
  std::string contents;
  return settings.SaveToString(&contents) &&
         base::WriteFileBeside(path, contents, 0600, temp);
}

}  // namespace

ControllerDaemon::ControllerDaemon(Options options,
                                   std::shared_ptr<dbus::Bus> bus,
                                   base::Clock* clock)
    : options_(std::move(options)),
      bus_(std::move(bus)),
      clock_(clock),
      stateless_root_(options_.stateless_root),
      store_(options_.stateful_root),
      settings_converter_(options_.setup_network, options_.interface_addresses),
      configuration_(options_.configuration_paths),
      // The keeper and its timers die with the daemon, so they may call it
      // directly.
      runtime_state_(
          clock_, [this]() { RefreshRuntimeState(); },
          [this](const std::string& serialized) {
            OnRuntimeStatePublished(serialized);
          }) {
  CHECK(clock_);
  initial_runtime_state_.set_wan_interface(interface_names::kWan0);
}

ControllerDaemon::~ControllerDaemon() { LOG(INFO) << "ControllerDaemon done"; }

base::FilePath ControllerDaemon::SettingsFile() const {
  return stateless_root_ / kSettingsFileName;
}

base::FilePath ControllerDaemon::ServicesStoppedFile() const {
  return stateless_root_ / kServicesStoppedFileName;
}

void ControllerDaemon::RecoverFromInterruptedApply() {
  // An apply that stopped the services and was killed before it started
  // them again leaves its marker; the settings file may already agree with
  // what is loaded now, so only a forced restart brings the services back.
  if (base::PathExists(ServicesStoppedFile())) {
    LOG(WARNING) << "The services were stopped and not started again: "
                    "restarting every service";
    services_stopped_ = true;
  }
  base::DeleteAtomicWriteLeftovers(SettingsFile());
  store_.RemoveLeftovers();
}

bool ControllerDaemon::LoadAndApplyStableConfiguration() {
  RecoverFromInterruptedApply();
  Configuration configuration(options_.configuration_paths);
  // An empty file is never one we wrote (every stored configuration has at
  // least its version) but what a cut write leaves; it would parse as an
  // empty configuration, so it counts as unreadable.
  std::string serialized;
  bool loaded =
      base::ReadFileToString(store_.StableConfigurationFile(), &serialized) &&
      !serialized.empty() && configuration.Parse(serialized);
  if (!loaded) {
    // The older configurations still on disk hold the owner's network (its
    // name and passphrase, the WAN login): the newest that reads is far
    // closer to what was in force than the defaults. Applied in full, it
    // becomes "stable" again. One that reads but does not apply gives way
    // to the next older one, and the last of them to the defaults, so that
    // the node ends on a configuration that applies.
    bool warned = false;
    for (const base::FilePath& file : store_.OlderConfigurationFiles()) {
      Configuration older(options_.configuration_paths);
      if (!base::ReadFileToString(file, &serialized) || serialized.empty() ||
          !older.Parse(serialized)) {
        continue;
      }
      const base::FilePath directory = file.parent_path();
      if (!warned) {
        LOG(WARNING) << "Failed to load stable: applying the stored "
                        "configuration "
                     << directory.string();
      } else {
        LOG(INFO) << "Applying the older stored configuration "
                  << directory.string();
      }
      warned = true;
      if (ApplyConfiguration(SetStartupConfiguration(older), nullptr,
                             /*stored=*/true)) {
        return true;
      }
      LOG(WARNING) << "Failed to apply the stored configuration "
                   << directory.string();
    }
    // A new device (or one just reset) has no stored configuration: the
    // defaults are what it should start with, nothing failed.
    const base::FilePath stable = store_.StableConfigurationFile().parent_path();
    if (warned) {
      LOG(WARNING) << "No stored configuration applies: applying default "
                      "configuration";
    } else if (!base::PathExists(stable) && !base::IsLink(stable) &&
               store_.OlderConfigurationFiles().empty()) {
      LOG(INFO) << "No stable configuration yet: applying default "
                   "configuration";
    } else {
      LOG(WARNING) << "Failed to load stable: applying default configuration";
    }
    return ApplyDefaultConfiguration();
  }

  SetStartupConfiguration(configuration);
  base::Time derived_at;
  const RuntimeState runtime_state =
      BuildRuntimeState(configuration.device_configuration(), &derived_at);
  if (!ConvertAndRestartServices(configuration, runtime_state, false)) {
    LOG(WARNING) << "Failed to restart services for stable configuration";
    return false;
  }
  WarnOfChannelsOutsideRules(configuration.device_configuration());
  SetCurrentConfiguration(configuration);
  SetCurrentDerivedRuntimeState(runtime_state, derived_at);
  PushRuntimeState();
  return true;
}

bool ControllerDaemon::ApplyDefaultConfiguration() {
  Configuration configuration(options_.configuration_paths);
  configuration.LoadDefaults();
  return ApplyConfiguration(SetStartupConfiguration(configuration), nullptr,
                            /*stored=*/true);
}

const Configuration& ControllerDaemon::SetStartupConfiguration(
    const Configuration& configuration) {
  startup_configuration_ =
      std::make_unique<Configuration>(options_.configuration_paths);
  startup_configuration_->CopyFrom(configuration);
  return *startup_configuration_;
}

bool ControllerDaemon::ApplyConfiguration(const Configuration& configuration,
                                          std::string* refusal, bool stored) {
  const DeviceConfiguration& message = configuration.device_configuration();

  // Put back on failure: a refused change of bridge mode must not disable
  // the LAN 15 seconds from now.
  const bool bridge_timer_was_running = bridge_mode_timer_.IsRunning();
  const base::TimeTicks bridge_deadline_before = bridge_mode_deadline_;
  auto restore_bridge_mode_timer = [&]() {
    if (!bridge_timer_was_running) {
      bridge_mode_timer_.Stop();
      return;
    }
    base::TimeDelta remaining = bridge_deadline_before - clock_->NowTicks();
    if (remaining.is_negative()) remaining = base::TimeDelta();
    StartBridgeModeTimer(remaining);
  };
  // The radios must not stay on a configuration that did not take: they go
  // back to the one in force or, while the start-up is still retried, to the
  // one it brings up. A start-up attempt that fails leaves them to the next
  // attempt.
  auto restore_wifi = [&]() {
    const Configuration* in_force =
        configuration_applied_ ? &configuration_ : startup_configuration_.get();
    if (!in_force || in_force == &configuration) return;
    if (!CallWifiManager(*in_force)) {
      LOG(WARNING) << "Error restoring wireless configuration";
    }
  };

  // A radio cannot use a channel the rules do not permit; the configuration
  // in force may hold one (stored before the rules were checked), and it
  // must not block every later change.
  if (!CheckChannels(message, stored, refusal)) {
    SendControllerEvent(kControllerEventConversionFailed);
    LOG(WARNING) << "Failed to convert new configuration to settings";
    return false;
  }

  if (message.enable_bridge_mode() !=
      configuration_.device_configuration().enable_bridge_mode()) {
    StartBridgeModeTimer(kBridgeModeDelay);
  }

  base::Time derived_at;
  RuntimeState runtime_state = BuildRuntimeState(message, &derived_at);

  // The configuration is stored while the Wi-Fi manager takes it in. Should
  // the process stop before the apply ends, "stable" still names the
  // previous configuration, which the next start loads.
  stavro::KeyValueStore settings;
  base::FilePath previous_latest;
  base::FilePath new_configuration_root;
  // Runs once the Wi-Fi manager has been sent the configuration.
  bool wifi_sent = false;
  auto store = [&]() {
    wifi_sent = true;
    previous_latest = store_.LatestTarget();
    new_configuration_root = store_.StoreNewConfiguration(configuration);
  };
  if (!ApplyWifiAndConvertSettings(&runtime_state, configuration, &settings,
                                   refusal, store)) {
    if (!new_configuration_root.empty()) {
      store_.RevertLatest(previous_latest, new_configuration_root);
    }
    if (wifi_sent) restore_wifi();
    restore_bridge_mode_timer();
    return false;
  }
  if (new_configuration_root.empty()) {
    // A full disk: nothing was stored and the services never saw it.
    if (refusal) *refusal = "Unable to store the configuration";
    restore_wifi();
    restore_bridge_mode_timer();
    return false;
  }

  if (!RestartServices(settings, false)) {
    SendControllerEvent(kControllerEventRestartFailed);
    // The caller is told the configuration was not applied, so nothing of it
    // may stay where a later start or retry would take it up: "latest" goes
    // back to where it was and the new directory goes.
    store_.RevertLatest(previous_latest, new_configuration_root);
    if (settings_write_failed_ && !services_stopped_) {
      // The services run on the settings file that was there, which the
      // failed write left whole: never stopped, or started again on it.
      if (refusal) *refusal = "Unable to write the settings";
      restore_wifi();
      restore_bridge_mode_timer();
      return false;
    }
    if (!configuration_applied_) {
      // Nothing was applied before this (the first start, or a Set while
      // the start-up is retried): there is nothing to go back to, so the
      // start-up's retry brings the services up, with what it would have
      // applied had this call never come.
      LOG(ERROR) << "Failed to load new configuration "
                 << new_configuration_root.string()
                 << " and no configuration was applied before it";
      if (refusal) *refusal = "Unable to restart the services";
      if (!retry_timer_.IsRunning()) ScheduleRetry();
      restore_wifi();
      restore_bridge_mode_timer();
      return false;
    }
    LOG(INFO) << "Failed to load new configuration "
              << new_configuration_root.string()
              << ": reverting to last stable configuration";
    if (!ConvertAndRestartServices(configuration_, this->runtime_state(),
                                   true)) {
      // The controller serves on: the services stay forced to restart, and
      // the retry brings them up with the configuration in force.
      LOG(ERROR) << "Failed to revert to previous configuration; trying "
                    "again in "
                 << kRetryDelay.InSeconds() << " s";
      if (!retry_timer_.IsRunning()) ScheduleRetry();
    }
    restore_wifi();
    restore_bridge_mode_timer();
    return false;
  }

  SetCurrentConfiguration(configuration);
  SetCurrentDerivedRuntimeState(runtime_state, derived_at);
  PushRuntimeState();
  store_.PromoteLatest();
  SchedulePruning();
  return true;
}

void ControllerDaemon::SchedulePruning() {
  // After the caller's reply: deleting an old directory is no part of the
  // apply that anyone waits for.
  if (pruning_scheduled_) return;
  pruning_scheduled_ = true;
  base::MessageLoop::current()->PostTask(base::BindWeak(
      weak_factory_.GetWeakPtr(), &ControllerDaemon::PruneConfigurations));
}

void ControllerDaemon::PruneConfigurations() {
  pruning_scheduled_ = false;
  store_.PruneOldConfigurations(ConfigurationStore::kMaxStoredConfigurations);
}

bool ControllerDaemon::ApplyWifiAndConvertSettings(
    RuntimeState* runtime_state, const Configuration& configuration,
    stavro::KeyValueStore* settings, std::string* refusal,
    const std::function<void()>& meanwhile) {
  // The conversion validates the configuration, so it runs first: a
  // configuration it refuses must never reach the radios. The Wi-Fi
  // manager's outcome matters to it only for the counter of failures, so it
  // runs again in the rare case of a failure.
  if (!settings_converter_.Convert(configuration.device_configuration(),
                                   *runtime_state, settings, refusal)) {
    SendControllerEvent(kControllerEventConversionFailed);
    LOG(WARNING) << "Failed to convert new configuration to settings";
    return false;
  }
  // The store's writes overlap the Wi-Fi manager's work.
  dbus::PendingReply wifi = SendToWifiManager(configuration);
  if (meanwhile) meanwhile();
  bool converted = true;
  dbus::ScopedDBusError error;
  if (!wifi.WaitAndLogFailure(&error)) {
    LOG(WARNING) << "Error applying wireless configuration";
    runtime_state->set_hostapd_force_restart(
        runtime_state->hostapd_force_restart() + 1);
    settings->Clear();
    converted =
        settings_converter_.Convert(configuration.device_configuration(),
                                    *runtime_state, settings, refusal);
  }
  SendControllerEvent(kControllerEventWifiApplied);

  if (!converted) {
    SendControllerEvent(kControllerEventConversionFailed);
    LOG(WARNING) << "Failed to convert new configuration to settings";
    return false;
  }
  return true;
}

bool ControllerDaemon::CheckChannels(const DeviceConfiguration& configuration,
                                     bool stored, std::string* refusal) {
  using Band = SettingsConverter::Band;
  const WirelessNetwork& current =
      configuration_.device_configuration().wireless_network();
  const WirelessNetwork& wireless = configuration.wireless_network();
  struct {
    Band band;
    const char* name;
    const google::protobuf::RepeatedPtrField<WirelessNetwork_Channel>& now;
    const google::protobuf::RepeatedPtrField<WirelessNetwork_Channel>& asked;
  } bands[] = {
      {Band::k2400Mhz, "2400mhz", current.channel_2400mhz(),
       wireless.channel_2400mhz()},
      {Band::k5000Mhz, "5000mhz", current.channel_5000mhz(),
       wireless.channel_5000mhz()},
  };
  for (const auto& band : bands) {
    std::string description;
    if (!settings_converter_.ChannelOutsideRules(configuration, band.band,
                                                 &description)) {
      continue;
    }
    // The channel counts as kept when the first entry, which the radio
    // uses, is the one in force in every field.
    const bool kept = stored || (configuration_applied_ && !band.now.empty() &&
                                 band.now[0].SerializeAsString() ==
                                     band.asked[0].SerializeAsString());
    if (!kept) {
      const std::string reason = std::string("Invalid ") + band.name +
                                 " channel: " + description +
                                 " is not permitted by the regulatory domain";
      LOG(WARNING) << reason;
      if (refusal) *refusal = reason;
      return false;
    }
  }
  WarnOfChannelsOutsideRules(configuration);
  return true;
}

void ControllerDaemon::WarnOfChannelsOutsideRules(
    const DeviceConfiguration& configuration) {
  using Band = SettingsConverter::Band;
  for (Band band : {Band::k2400Mhz, Band::k5000Mhz}) {
    std::string description;
    if (settings_converter_.ChannelOutsideRules(configuration, band,
                                                &description)) {
      LOG(WARNING) << "The configured " << description
                   << " is not permitted by the regulatory domain: the radio "
                      "selects its channel automatically";
    }
  }
}

void ControllerDaemon::SetPermittedRanges(
    std::vector<SettingsConverter::FrequencyRange> ranges) {
  settings_converter_.set_permitted_ranges(std::move(ranges));
  if (configuration_applied_) {
    WarnOfChannelsOutsideRules(configuration_.device_configuration());
  }
}

dbus::PendingReply ControllerDaemon::SendToWifiManager(
    const Configuration& configuration) {
  DeviceConfiguration radio = configuration.device_configuration();
  settings_converter_.UsePermittedChannels(&radio);
  std::string serialized;
  CHECK(radio.SerializeToString(&serialized))
      << "configuration.SerializeToString(&serialized)";
  dbus::ObjectProxy* proxy = bus_->GetObjectProxy(
      kWifiManagerServiceName, dbus::ObjectPath(kWifiManagerServicePath));
  dbus::MethodCall call(*proxy, kWifiManagerInterface,
                        kWifiManagerApplyConfigurationMethod);
  dbus::MessageWriter writer(&call);
  writer.AppendArrayOfBytes(reinterpret_cast<const uint8_t*>(serialized.data()),
                            serialized.size());
  return proxy->CallMethodLater(&call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);
}

bool ControllerDaemon::CallWifiManager(const Configuration& configuration) {
  dbus::ScopedDBusError error;
  return SendToWifiManager(configuration).WaitAndLogFailure(&error) != nullptr;
}

bool ControllerDaemon::ConvertAndRestartServices(
    const Configuration& configuration, const RuntimeState& runtime_state,
    bool force) {
  stavro::KeyValueStore settings;
  if (!settings_converter_.Convert(configuration.device_configuration(),
                                   runtime_state, &settings)) {
    LOG(WARNING) << "Failed to convert configuration to settings";
    return false;
  }
  return RestartServices(settings, force);
}

bool ControllerDaemon::RestartServices(const stavro::KeyValueStore& settings,
                                       bool force) {
  const base::FilePath path = SettingsFile();
  // Stopped services must be started whatever the file says.
  if (services_stopped_) force = true;
  stavro::KeyValueStore old_settings;
  if (!force) LoadSettings(&old_settings, path.string());

  // Every key of either store in byte order, changed when it is in one store
  // only or its values differ: one walk over both, which keep their keys in
  // that order.
  std::vector<std::string> changes;
  const auto& old_entries = old_settings.GetEntries();
  const auto& new_entries = settings.GetEntries();
  auto old_entry = old_entries.begin();
  auto new_entry = new_entries.begin();
  while (old_entry != old_entries.end() || new_entry != new_entries.end()) {
    const std::string* changed;
    if (new_entry == new_entries.end() ||
        (old_entry != old_entries.end() &&
         old_entry->first < new_entry->first)) {
      changed = &(old_entry++)->first;
    } else if (old_entry == old_entries.end() ||
               new_entry->first < old_entry->first) {
      changed = &(new_entry++)->first;
    } else {
      changed =
          old_entry->second != new_entry->second ? &old_entry->first : nullptr;
      ++old_entry;
      ++new_entry;
    }
    if (changed) changes.push_back(*changed + kChangedSuffix);
  }

  if (changes.empty()) {
    settings_write_failed_ = false;
    LOG(INFO) << "No settings were modified; not restarting services";
    return true;
  }
  LOG(INFO) << "Restarting services with " << base::JoinString(changes, " ");

  // The new contents are on disk beside the file before anything is
  // stopped: a file that cannot be written (a full disk) must leave the
  // services running on the one they have.
  base::FilePath new_file;
  if (!WriteSettingsBeside(settings, path, &new_file)) {
    if (!settings_write_failed_) {
      PLOG(ERROR) << "Failed to write out settings file to " << path.string()
                  << ": the services keep running on the current settings";
    }
    settings_write_failed_ = true;
    return false;
  }
  settings_write_failed_ = false;

  // Marks the stretch from the stop to the services' start, in which the
  // services may be stopped or the file may be new to them, so that a start
  // after a crash in it restarts them (see RecoverFromInterruptedApply).
  if (!base::WriteFile(ServicesStoppedFile(), "")) {
    PLOG(WARNING) << "Unable to write " << ServicesStoppedFile().string();
  }
  UpstartClient& upstart = *Upstart();
  services_stopped_ = true;
  // The stop jobs read the file in place to take down what the settings in
  // force brought up, so it is replaced only once they are done.
  upstart.EmitEvent(kStopServicesEvent, changes, true);
  const bool replaced = base::ReplaceFile(new_file, path);
  if (!replaced) {
    // The flash refused the rename (ENOSPC, EIO): the file in place is the
    // one the services were stopped with, whole, so they start again on it,
    // and the caller hears that the settings were not written. Writing again
    // now would meet the same fault.
    PLOG(ERROR) << "Failed to write out settings file to " << path.string()
                << ": starting the services again on the current settings";
    base::DeleteFile(new_file);
    settings_write_failed_ = true;
  }
  if (!upstart.EmitEvent(kStartServicesEvent, changes, true)) return false;
  services_stopped_ = false;
  if (!base::DeleteFile(ServicesStoppedFile())) {
    PLOG(WARNING) << "Unable to delete " << ServicesStoppedFile().string();
  }
  return replaced;
}

UpstartClient* ControllerDaemon::Upstart() {
  if (!upstart_ || !upstart_->IsConnected()) {
    upstart_ = std::make_unique<UpstartClient>();
  }
  return upstart_.get();
}

void ControllerDaemon::ApplyRuntimeState(const RuntimeState& runtime_state) {
  RestartServicesOrRetry(runtime_state);
  SetCurrentRuntimeState(runtime_state);
  PushRuntimeState();
}

void ControllerDaemon::RefreshRuntimeState() {
  base::Time derived_at;
  const RuntimeState runtime_state =
      BuildRuntimeState(configuration_.device_configuration(), &derived_at);
  RestartServicesOrRetry(runtime_state);
  SetCurrentDerivedRuntimeState(runtime_state, derived_at);
  PushRuntimeState();
}

void ControllerDaemon::RestartServicesOrRetry(
    const RuntimeState& runtime_state) {
  // Before the stable configuration is applied there is nothing to restart:
  // its (retried) apply takes the runtime state in force then.
  if (!configuration_applied_) return;
  if (ConvertAndRestartServices(configuration_, runtime_state, false)) {
    return;
  }
  // A settings file that cannot be written (a full disk) must not stop the
  // controller: it keeps serving and tries again.
  LOG_LIMITED(ERROR) << "Unable to restart the services for the runtime "
                        "state; trying again in "
                     << kRetryDelay.InSeconds() << " s";
  ScheduleRetry();
}

void ControllerDaemon::LoadAndApplyStableConfigurationOrRetry() {
  if (LoadAndApplyStableConfiguration()) {
    startup_configuration_.reset();
    return;
  }
  LOG_LIMITED(ERROR) << "Unable to apply the stable configuration; trying "
                        "again in "
                     << kRetryDelay.InSeconds() << " s";
  ScheduleRetry();
}

void ControllerDaemon::ScheduleRetry() {
  retry_timer_.Start(kRetryDelay, base::BindWeak(weak_factory_.GetWeakPtr(),
                                                 &ControllerDaemon::Retry));
}

void ControllerDaemon::Retry() {
  if (!configuration_applied_) {
    LoadAndApplyStableConfigurationOrRetry();
  } else {
    RefreshRuntimeState();
  }
}

void ControllerDaemon::AllowChannel149() {
  RuntimeState* state = runtime_state_set_ ? runtime_state_.mutable_current()
                                           : &initial_runtime_state_;
  state->set_is_channel_149_allowed(true);
}

RuntimeState ControllerDaemon::BuildRuntimeState(
    const DeviceConfiguration& configuration, base::Time* derived_at) {
  RuntimeStateInputs inputs;
  inputs.network_time_known = network_time_known_;
  inputs.now = clock_->Now();
  inputs.connected_to_root = connected_to_root_;
  inputs.lost = lost_;
  inputs.bridge_mode_delay_running = bridge_mode_timer_.IsRunning();
  if (derived_at) *derived_at = inputs.now;
  return ap::BuildRuntimeState(configuration, runtime_state(), inputs);
}

void ControllerDaemon::SetCurrentConfiguration(
    const Configuration& configuration) {
  configuration_.CopyFrom(configuration);
  configuration_applied_ = true;
  std::string serialized;
  CHECK(configuration_.Serialize(&serialized))
      << "configuration_.SerializeToString(&serialized)";
  if (serialized == device_configuration_property_) return;
  device_configuration_property_ = std::move(serialized);
  if (hooks_.property_changed) {
    hooks_.property_changed(kDeviceConfigurationProperty,
                            device_configuration_property_);
  }
}

void ControllerDaemon::SetCurrentRuntimeState(
    const RuntimeState& runtime_state) {
  runtime_state_set_ = true;
  runtime_state_.SetCurrent(configuration_.device_configuration(),
                            runtime_state);
}

void ControllerDaemon::SetCurrentDerivedRuntimeState(
    const RuntimeState& runtime_state, base::Time derived_at) {
  runtime_state_set_ = true;
  runtime_state_.SetCurrentDerived(configuration_.device_configuration(),
                                   runtime_state, derived_at);
}

void ControllerDaemon::OnRuntimeStatePublished(const std::string& serialized) {
  if (hooks_.property_changed) {
    hooks_.property_changed(kRuntimeStateProperty, serialized);
  }
}

void ControllerDaemon::SendControllerEvent(ControllerEvent event) {
  if (hooks_.send_controller_event) hooks_.send_controller_event(event);
}

void ControllerDaemon::PushRuntimeState() {
  if (hooks_.push_runtime_state) hooks_.push_runtime_state();
}

void ControllerDaemon::StartBridgeModeTimer(base::TimeDelta delay) {
  bridge_mode_deadline_ = clock_->NowTicks() + delay;
  bridge_mode_timer_.Start(
      delay, base::BindWeak(weak_factory_.GetWeakPtr(),
                            &ControllerDaemon::RefreshRuntimeState));
}

}  // namespace ap
}  // namespace quorvane
