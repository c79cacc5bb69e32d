#include "ap-daemons/flockwarden/group_manager_daemon.h"

#include "ap-daemons/common/configuration_monitor.h"
#include "ap-daemons/common/kestro_client.h"
#include "ap-daemons/common/local_api_server.h"
#include "ap-daemons/common/update_manager_proxy.h"
#include "ap-daemons/flockwarden/ble_setup_service_manager.h"
#include "ap-daemons/flockwarden/mesh_key_manager.h"
#include "ap-daemons/flockwarden/monitor_client.h"
#include "ap/common/cloud_device.h"
#include "ap/common/system_clock_client.h"
#include "ap/common/tessaly_command_proxy.h"
#include "ap/common/tessaly_proxy.h"
#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

const char kGroupManagerServiceName[] = "org.salvetto.ap.GroupManager";
const char kGroupManagerStateDirectory[] = "/var/lib/ap/group-manager";
const char kGroupManagerObjectPathRoot[] = "/org/salvetto/ap/GroupManager";

using org::salvetto::Tessaly::CommandProxyInterface;
using org::salvetto::Tessaly::ManagerProxy;

GroupManagerDaemon::GroupManagerDaemon()
    : stavro::DBusServiceDaemon(kGroupManagerServiceName) {
  const base::FilePath state = base::RootedPath(kGroupManagerStateDirectory);
  if (!base::CreateDirectory(state))
    LOG(ERROR) << "Unable to create " << state.string();
}

GroupManagerDaemon::~GroupManagerDaemon() = default;

void GroupManagerDaemon::RegisterDBusObjectsAsync(
    stavro::dbus_utils::AsyncEventSequencer* sequencer) {
  cloud_ =
      std::make_unique<org::salvetto::Tessaly::ObjectManagerProxy>(bus_.get());
  cloud_->SetManagerAddedCallback(
      [this](ManagerProxy* manager) { OnCloudManagerAdded(manager); });
  command_watcher_ = std::make_unique<org::salvetto::Tessaly::CommandWatcher>(
      cloud_->object_manager());
  command_watcher_->SetCommandAddedCallback(
      [this](CommandProxyInterface* command) { OnCloudCommandAdded(command); });
  cloud_device_ = std::make_unique<CloudDevice>(cloud_.get());
  kestro_client_ = std::make_unique<KestroClient>(bus_);
  configuration_monitor_ = std::make_unique<ConfigurationMonitor>(bus_);
  configuration_monitor_->SetConfigurationChangedCallback(
      [this](const DeviceConfiguration& configuration) {
        OnConfigurationChanged(configuration);
      });
  clock_client_ = std::make_unique<SystemClockClient>(bus_);
  update_manager_ = std::make_unique<UpdateManagerProxy>(bus_.get());
  update_manager_->SetUpdateRequiredCallback(
      [this](bool required) { OnUpdateRequiredChanged(required); });
  local_api_server_ = std::make_unique<LocalApiServer>(
      bus_, sequencer, kGroupManagerServiceName);
  monitor_client_ = std::make_unique<MonitorClient>(bus_);
  mesh_key_manager_ = std::make_unique<MeshKeyManager>(
      bus_, cloud_.get(), &station_map_, &time_provider_,
      local_api_server_.get(), configuration_monitor_.get(),
      kestro_client_.get(), monitor_client_.get());
  mesh_key_manager_->SetCommandLookup([this](const dbus::ObjectPath& path) {
    return command_watcher_->GetCommand(path);
  });
  mesh_key_manager_->Init();
  ble_setup_service_manager_ = std::make_unique<BleSetupServiceManager>(
      bus_, kGroupManagerObjectPathRoot, configuration_monitor_.get(),
      kestro_client_.get(), cloud_device_.get(), mesh_key_manager_.get(),
      monitor_client_.get(), clock_client_.get());
  ble_setup_service_manager_->RegisterDBusObjectsAndStartServiceAsync(
      sequencer);
}

void GroupManagerDaemon::OnCloudManagerAdded(ManagerProxy* manager) {
  cloud_->SetPropertyChangedCallback(
      [this](ManagerProxy* changed, const std::string& name) {
        if (ble_setup_service_manager_)
          ble_setup_service_manager_->OnTessalyPropertyChanged(changed, name);
      });
  if (ble_setup_service_manager_)
    ble_setup_service_manager_->OnTessalyPropertyChanged(manager, "DeviceId");
  if (mesh_key_manager_) mesh_key_manager_->OnCloudManagerAdded();
}

void GroupManagerDaemon::OnUpdateRequiredChanged(bool required) {
  if (ble_setup_service_manager_)
    ble_setup_service_manager_->SetUpdateRequired(required);
}

void GroupManagerDaemon::OnCloudCommandAdded(CommandProxyInterface* command) {
  if (command->state() != org::salvetto::Tessaly::kCommandStateQueued &&
      command->state() != org::salvetto::Tessaly::kCommandStateInProgress) {
    return;
  }
  if (mesh_key_manager_) mesh_key_manager_->HandleCloudCommand(command);
}

void GroupManagerDaemon::OnConfigurationChanged(
    const DeviceConfiguration& configuration) {
  if (ble_setup_service_manager_)
    ble_setup_service_manager_->OnConfigurationChanged(configuration);
  if (mesh_key_manager_)
    mesh_key_manager_->OnConfigurationChanged(configuration);
}

void GroupManagerDaemon::OnShutdown(int* exit_code) {
  mesh_key_manager_.reset();
  local_api_server_.reset();
  stavro::DBusServiceDaemon::OnShutdown(exit_code);
}

}  // namespace ap
}  // namespace quorvane
