#include "ap-daemons/refitter/update_manager_daemon.h"

#include <limits>
#include <utility>

#include "ap-daemons/common/configuration_monitor.h"
#include "ap-daemons/common/kestro_client.h"
#include "ap-daemons/common/sys_info_provider.h"
#include "ap-daemons/common/update_engine_client.h"
#include "ap-daemons/common/group_monitor_proxy.h"
#include "ap-daemons/refitter/monitor_manager_proxy.h"
#include "ap-daemons/refitter/nor_win_client.h"
#include "ap-daemons/refitter/power_manager_proxy.h"
#include "ap-daemons/refitter/update_manager.h"
#include "ap/common/tessaly_command_proxy.h"
#include "ap/common/tessaly_proxy.h"
#include "platform/base/logging.h"
#include "platform/dbus/object_path.h"
#include "platform/stavro/http/http_transport.h"
#include "platform/stavro/variant_dictionary.h"

namespace quorvane {
namespace ap {

namespace {

using org::salvetto::Tessaly::CommandProxyInterface;
using org::salvetto::Tessaly::ManagerProxy;

constexpr char kChannelParameter[] = "_channel";
constexpr char kNewVersionKey[] = "_newVersion";
constexpr char kStatusKey[] = "_status";

}  // namespace

base::TimeDelta RebootDelayFromMinutes(int32_t minutes) {
  if (minutes == std::numeric_limits<int32_t>::max()) {
    return base::TimeDelta::Max();
  }
  return base::TimeDelta::Minutes(minutes);
}

UpdateManagerDaemon::UpdateManagerDaemon(base::TimeDelta reboot_delay)
    : stavro::DBusServiceDaemon(kUpdateManagerServiceName,
                                kUpdateManagerObjectManagerPath),
      reboot_delay_(reboot_delay) {}

UpdateManagerDaemon::~UpdateManagerDaemon() = default;

void UpdateManagerDaemon::RegisterDBusObjectsAsync(
    stavro::dbus_utils::AsyncEventSequencer* sequencer) {
  dbus_object_ = std::make_unique<stavro::dbus_utils::DBusObject>(
      object_manager_.get(), bus_, dbus::ObjectPath(kUpdateManagerPath));
  dbus_object_->AddOrGetInterface(kUpdateManagerInterface)
      ->AddProperty(kUpdateRequiredProperty, &update_required_);
  dbus_object_->RegisterAsync(sequencer->GetHandler(
      "UpdateManager.Manager.RegisterAsync() failed.", true));
}

int UpdateManagerDaemon::OnInit() {
  int result = stavro::DBusServiceDaemon::OnInit();
  if (result != 0) return result;

  cloud_manager_ = std::make_unique<ManagerProxy>(
      bus_->GetObjectProxy(
          org::salvetto::Tessaly::kServiceName,
          dbus::ObjectPath(org::salvetto::Tessaly::kManagerPath)),
      nullptr);
  cloud_object_manager_ =
      std::make_unique<org::salvetto::Tessaly::ObjectManagerProxy>(bus_.get());
  command_watcher_ = std::make_unique<org::salvetto::Tessaly::CommandWatcher>(
      cloud_object_manager_->object_manager());
  update_engine_ = std::make_unique<UpdateEngineClient>();
  monitor_object_manager_ =
      std::make_unique<MonitorObjectManagerProxy>(bus_.get());
  configuration_monitor_ = std::make_unique<ConfigurationMonitor>(bus_);
  const bool debug_build = NorWinClient().IsDebugBuild();

  base::WeakPtr<UpdateManagerDaemon> weak = weak_factory_.GetWeakPtr();
  update_manager_ = std::make_unique<UpdateManager>(
      reboot_delay_, debug_build, &reboot_timer_,
      [weak](bool update_required) {
        if (weak) weak->SetUpdateRequired(update_required);
      },
      update_engine_.get(), std::make_unique<KestroClient>(bus_),
      std::make_unique<GroupMonitorProxy>(bus_.get()),
      std::make_unique<PowerManagerProxy>(bus_.get()),
      std::make_unique<SysInfoProvider>(),
      stavro::http::Transport::CreateDefault());

  cloud_object_manager_->SetManagerAddedCallback([weak](ManagerProxy*) {
    if (weak) weak->OnManagerAdded();
  });
  command_watcher_->SetCommandAddedCallback(
      [weak](CommandProxyInterface* command) {
        if (weak) weak->OnCommandAdded(command);
      });
  update_engine_->RegisterStatusCallback(
      [weak](const UpdateEngineStatus& status) {
        if (weak) weak->OnUpdateEngineStatus(status);
      });
  monitor_object_manager_->SetManagerAddedCallback(
      [weak](MonitorManagerProxy* manager) {
        if (weak) weak->OnMonitorManagerAdded(manager);
      });
  configuration_monitor_->SetConfigurationChangedCallback(
      [weak](const DeviceConfiguration& configuration) {
        if (weak) weak->OnConfigurationChanged(configuration);
      });
  return 0;
}

void UpdateManagerDaemon::SetUpdateRequired(bool update_required) {
  update_required_.SetValue(update_required);
}

void UpdateManagerDaemon::OnManagerAdded() { PushCloudState(); }

void UpdateManagerDaemon::PushCloudState() {
  stavro::ErrorPtr error;
  if (!cloud_manager_->UpdateState(cloud_state_, &error)) {
    LOG(WARNING) << "UpdateState failed: " << error->GetMessage();
  }
}

bool UpdateManagerDaemon::PublishState(const std::string& key,
                                       stavro::Any value) {
  // The cache keeps the value even when the cloud daemon refuses it, so
  // that the next push carries it.
  cloud_state_.Set(key, std::move(value));
  stavro::ErrorPtr error;
  if (!cloud_manager_->UpdateState(cloud_state_, &error)) {
    LOG(WARNING) << "UpdateState failed: " << error->GetMessage();
    return false;
  }
  return true;
}

void UpdateManagerDaemon::OnCommandAdded(CommandProxyInterface* command) {
  if (command->name() != kSetAutoUpdateChannelCommand &&
      command->name() != kConfigureAutoUpdateChannelCommand) {
    return;
  }
  const std::string channel = stavro::GetVariantValueOrDefault<std::string>(
      command->parameters(), kChannelParameter);
  stavro::ErrorPtr error;
  if (channel.empty()) {
    LOG_LIMITED(WARNING) << "No channel name specified";
    if (!command->Abort("", "", &error)) {
      LOG(WARNING) << "Failed to abort command: " << error->GetMessage();
    }
    return;
  }
  if (update_engine_->SetChannel(channel)) {
    LOG_LIMITED(INFO) << "Channel set to " << LoggedText(channel);
    if (!command->Complete(stavro::VariantDictionary(), &error)) {
      LOG(WARNING) << "Failed to complete command: " << error->GetMessage();
    }
  } else {
    LOG_LIMITED(WARNING) << "Failed to set channel to " << LoggedText(channel);
    if (!command->Abort("", "", &error)) {
      LOG(WARNING) << "Failed to abort command: " << error->GetMessage();
    }
  }
  UpdateChannelConfigurationState();
}

void UpdateManagerDaemon::OnUpdateEngineStatus(
    const UpdateEngineStatus& status) {
  UpdateAutoUpdateState(status);
  UpdateChannelConfigurationState();
  update_manager_->OnUpdateEngineStatus(status);
}

void UpdateManagerDaemon::UpdateAutoUpdateState(
    const UpdateEngineStatus& status) {
  std::string channel;
  if (!update_engine_->GetCurrentChannel(&channel)) {
    LOG(WARNING) << "Cannot retrieve current channel via update engine";
    return;
  }
  if (channel == last_current_channel_ &&
      status.new_version == last_new_version_ &&
      status.status == last_status_) {
    return;
  }
  const stavro::VariantDictionary value = {
      {kChannelParameter, stavro::Any(channel)},
      {kNewVersionKey, stavro::Any(status.new_version)},
      {kStatusKey, stavro::Any(status.status)},
  };
  if (!PublishState(kAutoUpdateStateKey, stavro::Any(value))) return;
  last_current_channel_ = channel;
  last_new_version_ = status.new_version;
  last_status_ = status.status;
}

void UpdateManagerDaemon::UpdateChannelConfigurationState() {
  std::string channel;
  if (!update_engine_->GetTargetChannel(&channel)) {
    LOG(WARNING) << "Cannot retrieve target channel via update engine";
    return;
  }
  if (channel == last_target_channel_) return;
  const stavro::VariantDictionary value = {
      {kChannelParameter, stavro::Any(channel)},
  };
  if (!PublishState(kChannelConfigurationStateKey, stavro::Any(value))) return;
  last_target_channel_ = channel;
}

void UpdateManagerDaemon::OnConfigurationChanged(
    const DeviceConfiguration& configuration) {
  if (configuration.api_environment() !=
      last_configuration_.api_environment()) {
    LOG(INFO) << "API environment is now "
              << DeviceConfiguration::ApiEnvironment_Name(
                     configuration.api_environment());
    PushCloudState();
  }
  update_manager_->OnConfigurationChanged(configuration);
  last_configuration_ = configuration;
}

void UpdateManagerDaemon::OnMonitorManagerAdded(MonitorManagerProxy* manager) {
  base::WeakPtr<UpdateManagerDaemon> weak = weak_factory_.GetWeakPtr();
  manager->SetPropertyChangedCallback([weak, manager](const std::string&) {
    if (weak) weak->OnMonitorPropertyChanged(manager);
  });
  OnMonitorPropertyChanged(manager);
}

void UpdateManagerDaemon::OnMonitorPropertyChanged(
    MonitorManagerProxy* manager) {
  update_manager_->OnWanIdleChanged(manager->wan_idle());
}

}  // namespace ap
}  // namespace quorvane
