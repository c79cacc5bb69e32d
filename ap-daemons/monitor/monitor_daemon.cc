#include "ap-daemons/monitor/monitor_daemon.h"

#include <google/protobuf/message_lite.h>
#include <linux/rtnetlink.h>

#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "ap-daemons/common/configuration_monitor.h"
#include "ap-daemons/common/kestro_client.h"
#include "ap-daemons/common/nl80211_manager.h"
#include "ap-daemons/monitor/conntrack_metrics_provider.h"
#include "ap-daemons/monitor/parsers/minissdpd_client.h"
#include "ap-daemons/monitor/plugin.h"
#include "ap-daemons/monitor/plugins/ap_scan_plugin.h"
#include "ap-daemons/monitor/plugins/client_connectivity_plugin.h"
#include "ap-daemons/monitor/plugins/client_wireless_interface_plugin.h"
#include "ap-daemons/monitor/plugins/dhcp_hostname_plugin.h"
#include "ap-daemons/monitor/plugins/diagnostic_report_plugin.h"
#include "ap-daemons/monitor/plugins/dismiss_event_plugin.h"
#include "ap-daemons/monitor/plugins/gustmark_plugin.h"
#include "ap-daemons/monitor/plugins/hostapd_plugin.h"
#include "ap-daemons/monitor/plugins/mcs_metrics_plugin.h"
#include "ap-daemons/monitor/plugins/mdns_plugin.h"
#include "ap-daemons/monitor/plugins/mdns_query_plugin.h"
#include "ap-daemons/monitor/plugins/mesh_link_test_plugin.h"
#include "ap-daemons/monitor/plugins/mesh_stats_plugin.h"
#include "ap-daemons/monitor/plugins/neighbor_plugin.h"
#include "ap-daemons/monitor/plugins/nl80211_station_plugin.h"
#include "ap-daemons/monitor/plugins/realtime_metrics_plugin.h"
#include "ap-daemons/monitor/plugins/ssdp_plugin.h"
#include "ap-daemons/monitor/plugins/station_map_plugin.h"
#include "ap-daemons/monitor/plugins/station_usage_plugin.h"
#include "ap-daemons/monitor/plugins/stp_plugin.h"
#include "ap-daemons/monitor/plugins/taxonomy_plugin.h"
#include "ap-daemons/monitor/plugins/wan_idle_plugin.h"
#include "ap-daemons/monitor/plugins/wan_plugins.h"
#include "ap-daemons/monitor/plugins/wireless_firmware_stats_plugin.h"
#include "ap/common/cloud_state.h"
#include "ap/common/developer_mode.h"
#include "ap/common/interface_names.h"
#include "ap/common/platform_settings.h"
#include "ap/common/tessaly_command_proxy.h"
#include "ap/common/tessaly_proxy.h"
#include "ap/proto/runtime_state.pb.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "platform/kestro/netlink_manager.h"
#include "platform/kestro/netlink_socket.h"
#include "platform/kestro/nl80211_message.h"
#include "platform/kestro/rtnl_handler.h"
#include "platform/kestro/sockets.h"
#include "platform/stavro/dbus/dbus_method_call.h"
#include "platform/stavro/http/http_transport.h"

namespace quorvane {
namespace ap {

namespace {

constexpr char kErrorDomain[] = "ap";
constexpr char kFailedToApplyConfigurationCode[] =
    "failed_to_apply_configuration";
constexpr char kDeveloperModeKey[] = "_apState._developerMode";

}  // namespace

MonitorDaemon::MonitorDaemon(const PlatformSettings* platform_settings)
    : DBusServiceDaemon(kMonitorServiceName, kMonitorObjectManagerPath),
      platform_settings_(platform_settings),
      sockets_(std::make_unique<kestro::Sockets>()),
      station_map_(this) {
  metrics_library_.Init();
  wan_idle_.SetValue(false);
}

MonitorDaemon::~MonitorDaemon() {
  // Plugins hold handlers on objects below; they go first.
  StopPlugins();
  // The process-wide netlink objects read on this daemon's loop, which
  // ends with it.
  if (netlink_manager_) netlink_manager_->Reset();
  if (rtnl_started_) kestro::RTNLHandler::GetInstance()->Stop();
}

int MonitorDaemon::OnInit() {
  LOG(INFO) << "Starting monitor daemon";
  int result = DBusServiceDaemon::OnInit();
  if (result != 0) return result;

  InitializeNetlink();
  kestro::RTNLHandler::GetInstance()->Start(RTMGRP_LINK | RTMGRP_NEIGH);
  rtnl_started_ = true;
  kestro_client_ = std::make_unique<KestroClient>(bus_);
  InitializeStationMap();

  tallyrum_proxy_ = bus_->GetObjectProxy(
      kTallyrumServiceName, dbus::ObjectPath(kTallyrumManagerPath));

  zeq_object_manager_ =
      std::make_unique<org::salvetto::Tessaly::ObjectManagerProxy>(bus_.get());
  zeq_object_manager_->SetManagerAddedCallback(
      [this](org::salvetto::Tessaly::ManagerProxy* manager) {
        OnZeqManagerAdded(manager);
      });
  zeq_commands_watcher_ = std::make_unique<org::salvetto::Tessaly::CommandWatcher>(
      zeq_object_manager_->object_manager());
  zeq_commands_watcher_->SetCommandAddedCallback(
      [this](org::salvetto::Tessaly::CommandProxyInterface* command) {
        OnZeqCommandAdded(command);
      });
  zeq_commands_watcher_->SetCommandRemovedCallback(
      [this](const dbus::ObjectPath& path) {
        handled_zeq_commands_.erase(path);
      });

  configuration_monitor_ = std::make_unique<ConfigurationMonitor>(bus_);
  configuration_monitor_->SetConfigurationChangedCallback(
      [this](const DeviceConfiguration& configuration) {
        OnConfigurationChanged(configuration);
      });
  configuration_monitor_->SetRuntimeStateChangedCallback(
      [this](const RuntimeState& runtime_state) {
        OnRuntimeStateChanged(runtime_state);
      });

  CreateMetricsProvider();
  UpdateDeveloperModeState();

  hourly_timer_.Start(kHourlyPeriod,
                      [this]() { ReportConnectedStationMetrics(); });
  daily_timer_.Start(kDailyPeriod, [this]() { ReportDailyMetrics(); });
  return 0;
}

void MonitorDaemon::OnShutdown(int* exit_code) {
  LOG(INFO) << "Shutting down monitor daemon";
  StopPlugins();
  DBusServiceDaemon::OnShutdown(exit_code);
}

void MonitorDaemon::RegisterDBusObjectsAsync(
    stavro::dbus_utils::AsyncEventSequencer* sequencer) {
  dbus_object_ = std::make_unique<stavro::dbus_utils::DBusObject>(
      object_manager_.get(), bus_, dbus::ObjectPath(kMonitorManagerPath));
  stavro::dbus_utils::DBusInterface* itf =
      dbus_object_->AddOrGetInterface(kMonitorManagerInterface);
  itf->AddSimpleMethodHandlerWithError("SetSalt", this,
                                       &MonitorDaemon::SetSalt);
  itf->AddProperty(kWanIdleProperty, &wan_idle_);
  dbus_object_->RegisterAsync(
      sequencer->GetHandler("Monitor.Manager.RegisterAsync() failed.", true));
}

void MonitorDaemon::SetNetlinkSocketForTesting(
    std::unique_ptr<kestro::NetlinkSocket> socket) {
  netlink_socket_for_testing_ = std::move(socket);
}

void MonitorDaemon::InitializeNetlink() {
  netlink_manager_ = kestro::NetlinkManager::GetInstance();
  CHECK(netlink_manager_) << "Unable to create NetlinkManager";
  // Without generic netlink no plugin hears the radios, but the rest of
  // the monitor still serves.
  Nl80211Manager::StartNetlinkManager(netlink_manager_,
                                      std::move(netlink_socket_for_testing_));
}

// Loads the salt (making one when none is stored) and the saved stations.
void MonitorDaemon::InitializeStationMap() { station_map_.Init(); }

// The per-station traffic counters of br-lan and br-guest, started by the
// plugin set.
void MonitorDaemon::CreateMetricsProvider() {
  metrics_provider_ = std::make_unique<ConntrackMetricsProvider>(
      std::vector<std::string>{interface_names::kLanBridge,
                               interface_names::kGuestBridge},
      this);
}

bool MonitorDaemon::SetSalt(stavro::ErrorPtr* error,
                            const std::vector<uint8_t>& salt) {
  if (!station_map_.SetSalt(salt)) {
    stavro::Error::AddTo(error, kErrorDomain, kFailedToApplyConfigurationCode,
                         "Failed to apply new salt value");
    return false;
  }
  // The list goes out with the new identifiers before the caller hears
  // back.
  station_map_.ScheduleSync();
  station_map_.SyncIfScheduled();
  return true;
}

std::shared_ptr<dbus::Bus> MonitorDaemon::bus() { return bus_; }

kestro::NetlinkManager* MonitorDaemon::netlink_manager() {
  return netlink_manager_;
}

KestroClient* MonitorDaemon::kestro_client() { return kestro_client_.get(); }

MutableStationMap* MonitorDaemon::station_map() { return &station_map_; }

metrics::MetricsLibraryInterface* MonitorDaemon::metrics_library() {
  return &metrics_library_;
}

const DeviceConfiguration* MonitorDaemon::configuration() {
  return configuration_.get();
}

const RuntimeState* MonitorDaemon::runtime_state() {
  return runtime_state_.get();
}

MetricsProvider* MonitorDaemon::metrics_provider() {
  return metrics_provider_.get();
}

void MonitorDaemon::UpdateZeqState(const stavro::VariantDictionary& state) {
  bool changed = false;
  for (const auto& [key, value] : state) {
    stavro::Any& stored = zeq_state_[key];
    if (stored == value) continue;
    stored = value;
    changed = true;
  }

  const stavro::VariantDictionary* to_send = &state;
  if (full_zeq_state_update_needed_) {
    LOG(INFO) << "Updating full ZEQ state";
    to_send = &zeq_state_;
  } else if (!changed) {
    return;
  } else {
    LOG(INFO) << "Updating partial ZEQ state";
  }

  org::salvetto::Tessaly::ManagerProxy* manager =
      zeq_object_manager_ ? zeq_object_manager_->GetManagerProxy() : nullptr;
  if (!manager && zeq_object_manager_ &&
      zeq_object_manager_->object_manager()->ReadingObjects()) {
    // At start-up the cloud daemon's objects are still being read: its
    // Manager's arrival sends the whole cache, nothing failed.
    full_zeq_state_update_needed_ = true;
    return;
  }
  CloudState cloud_state;
  for (const auto& [key, value] : *to_send) cloud_state.Set(key, value);
  if (!manager || !manager->UpdateState(cloud_state, nullptr)) {
    LOG(WARNING) << "Failed to write ZEQ state";
    full_zeq_state_update_needed_ = true;
    return;
  }
  full_zeq_state_update_needed_ = false;
}

void MonitorDaemon::RegisterZeqCommand(const std::string& name,
                                       ZeqCommandHandler handler) {
  CHECK(zeq_commands_.find(name) == zeq_commands_.end())
      << "Duplicate ZEQ command registered: " << name;
  zeq_commands_[name] = std::move(handler);
  // Plugins register once the configuration has arrived, which may be after
  // the cloud-registration daemon announced a queued command for them: hand
  // those over now, or they would wait for a restart of that daemon.
  if (!zeq_commands_watcher_) return;
  auto weak = weak_factory_.GetWeakPtr();
  for (const dbus::ObjectPath& path : zeq_commands_watcher_->GetCommandPaths()) {
    org::salvetto::Tessaly::CommandProxyInterface* command =
        zeq_commands_watcher_->GetCommand(path);
    if (!command || command->name() != name ||
        command->state() != org::salvetto::Tessaly::kCommandStateQueued) {
      continue;
    }
    auto it = zeq_commands_.find(name);
    if (it == zeq_commands_.end()) return;
    // A copy: the handler may unregister itself.
    ZeqCommandHandler copy = it->second;
    RunZeqCommandHandler(command, copy);
    if (!weak) return;
  }
}

void MonitorDaemon::RunZeqCommandHandler(
    org::salvetto::Tessaly::CommandProxyInterface* command,
    const ZeqCommandHandler& handler) {
  auto [it, first] =
      handled_zeq_commands_.emplace(command->GetObjectPath(), command->id());
  if (!first) {
    // Another command at that path is another command.
    if (it->second == command->id()) return;
    it->second = command->id();
  }
  handler(command);
}

void MonitorDaemon::UnregisterZeqCommand(const std::string& name) {
  zeq_commands_.erase(name);
}

void MonitorDaemon::OnZeqManagerAdded(
    org::salvetto::Tessaly::ManagerProxy* /*manager*/) {
  full_zeq_state_update_needed_ = true;
  UpdateZeqState({});
}

void MonitorDaemon::OnZeqCommandAdded(
    org::salvetto::Tessaly::CommandProxyInterface* command) {
  const std::string& state = command->state();
  if (state != org::salvetto::Tessaly::kCommandStateQueued &&
      state != org::salvetto::Tessaly::kCommandStateInProgress) {
    return;
  }
  auto it = zeq_commands_.find(command->name());
  // Commands without a handler here belong to another daemon.
  if (it == zeq_commands_.end()) return;
  // A copy: the handler may unregister itself.
  ZeqCommandHandler handler = it->second;
  RunZeqCommandHandler(command, handler);
}

bool MonitorDaemon::RecordMetric(
    const std::string& name, const std::map<std::string, std::string>& labels,
    const stavro::Any& value) {
  stavro::ErrorPtr error;
  if (!tallyrum_proxy_ ||
      !stavro::dbus_utils::CallMethodAndBlock(
          tallyrum_proxy_, kTallyrumManagerInterface, "RecordMetric", &error,
          name, labels, value)) {
    LOG(WARNING) << "Error recording metric: " << name << ": "
                 << (error ? error->GetMessage() : "no uploader");
    return false;
  }
  return true;
}

bool MonitorDaemon::RecordStructuredData(
    const std::string& type_url, const google::protobuf::MessageLite& message) {
  return RecordData("RecordStructuredData", "Error recording structured data: ",
                    type_url, message);
}

bool MonitorDaemon::RecordOfflineData(
    const std::string& type_url, const google::protobuf::MessageLite& message) {
  return RecordData("RecordOfflineData", "Error recording offline data: ",
                    type_url, message);
}

bool MonitorDaemon::RecordData(const char* method, const char* failure,
                               const std::string& type_url,
                               const google::protobuf::MessageLite& message) {
  std::string serialized;
  // The protobuf runtime stops the process on a message that misses a
  // required field, so that case is caught here.
  if (!message.IsInitialized() || !message.SerializeToString(&serialized)) {
    LOG(WARNING) << "Error serializing proto: " << type_url;
    return false;
  }
  if (!tallyrum_proxy_) {
    LOG(WARNING) << failure << type_url << ": no uploader";
    return false;
  }
  dbus::MethodCall call(*tallyrum_proxy_, kTallyrumManagerInterface, method);
  dbus::MessageWriter writer(&call);
  writer.AppendString(type_url);
  writer.AppendArrayOfBytes(reinterpret_cast<const uint8_t*>(serialized.data()),
                            serialized.size());
  stavro::ErrorPtr error;
  if (!stavro::dbus_utils::CallMethodAndBlockWithTimeout(
          dbus::ObjectProxy::TIMEOUT_USE_DEFAULT, tallyrum_proxy_, &call,
          &error)) {
    LOG(WARNING) << failure << type_url << ": "
                 << (error ? error->GetMessage() : "no reply");
    return false;
  }
  return true;
}

void MonitorDaemon::PostDelayedTask(base::OnceClosure task,
                                    base::TimeDelta delay) {
  base::MessageLoop::current()->PostDelayedTask(std::move(task), delay);
}

void MonitorDaemon::ReportConnectedStationMetrics() {
  int total = 0, wifi = 0, guest = 0, wired = 0;
  station_map_.ForEachStation([&](const Station& station) {
    if (!station.connected()) return;
    ++total;
    if (station.wireless()) {
      ++wifi;
      if (interface_names::IsGuestInterface(station.wireless_interface())) {
        ++guest;
      }
    } else {
      ++wired;
    }
  });
  metrics_library_.SendSparseToVIX("AccessPoint.ConnectedStations", total);
  metrics_library_.SendSparseToVIX("AccessPoint.ConnectedWiredStations", wired);
  metrics_library_.SendSparseToVIX("AccessPoint.ConnectedWifiStations", wifi);
  metrics_library_.SendSparseToVIX("AccessPoint.ConnectedGuestStations", guest);
}

void MonitorDaemon::ReportDailyMetrics() {
  int total = 0, expired = 0;
  station_map_.ForEachStation([&](const Station& station) {
    ++total;
    if (station_map_.IsExpired(station)) ++expired;
  });
  metrics_library_.SendSparseToVIX("AccessPoint.ExpiredStations", expired);
  metrics_library_.SendSparseToVIX("AccessPoint.NonExpiredStations",
                                   total - expired);
  metrics_library_.SendSparseToVIX("AccessPoint.TotalStations", total);
  for (const auto& plugin : plugins_) plugin->ReportDailyMetrics();
}

void MonitorDaemon::UpdateDeveloperModeState() {
  stavro::VariantDictionary developer_mode;
  developer_mode["_enabled"] = IsDeveloperMode();
  UpdateZeqState({{kDeveloperModeKey, developer_mode}});
}

void MonitorDaemon::SetPluginFactoryForTesting(PluginFactory factory) {
  plugin_factory_for_testing_ = std::move(factory);
}

std::unique_ptr<Plugin> MonitorDaemon::CreatePlugin(
    PluginKind kind, const PluginSetContext& context) {
  if (plugin_factory_for_testing_) {
    return plugin_factory_for_testing_(kind, context);
  }
  switch (kind) {
    case PluginKind::kApScan:
      return std::make_unique<ApScanPlugin>(
          interface_names::kAuxRadio0, 0,
          configuration_->access_point_scan_interval_seconds(),
          PlatformSettings().HasAuxiliaryRadio(), context.mesh);
    case PluginKind::kWanIdle:
      return std::make_unique<WanIdlePlugin>(&wan_idle_);
    case PluginKind::kDhcpHostname:
      return std::make_unique<DhcpHostnamePlugin>();
    case PluginKind::kDiagnosticReport:
      return std::make_unique<DiagnosticReportPlugin>();
    case PluginKind::kNl80211Station:
      return std::make_unique<Nl80211StationPlugin>(context.ap_interfaces);
    case PluginKind::kGustmark:
      return std::make_unique<GustmarkPlugin>();
    case PluginKind::kMcsMetrics:
      return std::make_unique<McsMetricsPlugin>();
    case PluginKind::kDismissEvent:
      return std::make_unique<DismissEventPlugin>();
    case PluginKind::kWirelessFirmwareStats:
      return std::make_unique<WirelessFirmwareStatsPlugin>(
          platform_settings_->HasAuxiliaryRadio());
    case PluginKind::kMeshLinkTest:
      return std::make_unique<MeshLinkTestPlugin>(
          interface_names::kMesh5000Mhz);
    case PluginKind::kWanMonitor:
      return std::make_unique<WanMonitorPlugin>();
    case PluginKind::kWanUsage:
      return std::make_unique<WanUsagePlugin>();
    case PluginKind::kTrafficControlMetrics:
      return std::make_unique<TrafficControlMetricsPlugin>();
    case PluginKind::kStationMap:
      return std::make_unique<StationMapPlugin>();
    case PluginKind::kRealtimeMetrics:
      return std::make_unique<RealtimeMetricsPlugin>(context.has_wan);
    case PluginKind::kStationUsage:
      return std::make_unique<StationUsagePlugin>(
          base::RootedPath(StationUsagePlugin::kDirectory).string());
    case PluginKind::kTaxonomy:
      return std::make_unique<TaxonomyPlugin>();
    case PluginKind::kHostapd:
      return std::make_unique<HostapdPlugin>(context.ap_interfaces);
    case PluginKind::kClientWirelessInterface:
      return std::make_unique<ClientWirelessInterfacePlugin>(
          std::set<std::string>(context.ap_interfaces.begin(),
                                context.ap_interfaces.end()));
    case PluginKind::kNeighbor:
      return std::make_unique<NeighborPlugin>(
          context.bridges, context.wired_ports,
          std::unordered_set<std::string>(context.ap_interfaces.begin(),
                                          context.ap_interfaces.end()),
          kestro::RTNLHandler::GetInstance());
    case PluginKind::kClientConnectivity:
      return std::make_unique<ClientConnectivityPlugin>(std::set<std::string>(
          context.bridges.begin(), context.bridges.end()));
    case PluginKind::kMeshStats:
      return std::make_unique<MeshStatsPlugin>(
          context.mesh_interfaces, context.root, interface_names::kLanBridge,
          context.bridge_ports);
    case PluginKind::kStp:
      return std::make_unique<StpPlugin>(interface_names::kLanBridge,
                                         context.mesh_interfaces,
                                         context.lan_ports, context.root);
    case PluginKind::kSsdp:
      return std::make_unique<SsdpPlugin>(
          stavro::http::Transport::CreateDefault(),
          std::make_unique<MiniSsdpdClient>());
    case PluginKind::kMdnsLan:
      return std::make_unique<MdnsPlugin>(sockets_.get(),
                                          interface_names::kLanBridge);
    case PluginKind::kMdnsGuest:
      return std::make_unique<MdnsPlugin>(sockets_.get(),
                                          interface_names::kGuestBridge);
    case PluginKind::kMdnsQuery:
      return std::make_unique<MdnsQueryPlugin>();
  }
  return nullptr;
}

void MonitorDaemon::CreatePlugins() {
  LOG(INFO) << "Starting plugins";
  if (!configuration_ || !runtime_state_) {
    LOG(INFO) << "Missing configuration or runtime state, not starting plugins";
    return;
  }
  kestro_client_ = std::make_unique<KestroClient>(bus_);
  const PluginSetContext context =
      DerivePluginSetContext(*configuration_, *runtime_state_);
  // A mesh child's traffic is counted by the root.
  if (metrics_provider_) {
    if (context.child) {
      metrics_provider_->Stop();
    } else {
      metrics_provider_->Start();
    }
  }
  for (PluginKind kind : SelectPlugins(context)) {
    std::unique_ptr<Plugin> plugin = CreatePlugin(kind, context);
    if (!plugin) {
      VLOG(1) << "No plugin " << PluginKindName(kind);
      continue;
    }
    plugins_.push_back(std::move(plugin));
  }
  // A periodic plugin makes its first run in Start, before the plugins
  // after it are initialised.
  for (const auto& plugin : plugins_) {
    plugin->Initialize(this);
    plugin->Start();
  }
}

void MonitorDaemon::StopPlugins() {
  if (!plugins_.empty()) {
    LOG(INFO) << "Stopping plugins";
    for (const auto& plugin : plugins_) plugin->Stop();
    for (auto& plugin : plugins_) plugin.reset();
    plugins_.clear();
  }
  kestro_client_.reset();
}

bool MonitorDaemon::PluginRestartNeeded(
    const DeviceConfiguration& configuration) const {
  return ap::PluginRestartNeeded(configuration_.get(), configuration);
}

void MonitorDaemon::OnConfigurationChanged(
    const DeviceConfiguration& configuration) {
  if (!PluginRestartNeeded(configuration)) {
    // The running plugins read the new values when they next look.
    configuration_ = std::make_unique<DeviceConfiguration>(configuration);
    return;
  }
  if (configuration_ &&
      configuration_->api_environment() != configuration.api_environment()) {
    // Another cloud: it has none of the state sent so far.
    full_zeq_state_update_needed_ = true;
    UpdateZeqState({});
  }
  StopPlugins();
  configuration_ = std::make_unique<DeviceConfiguration>(configuration);
  station_map_.SetCloudStateEnabled(
      configuration_->enable_background_data_collection());
  CreatePlugins();
}

void MonitorDaemon::OnRuntimeStateChanged(const RuntimeState& runtime_state) {
  if (runtime_state_ &&
      runtime_state_->wan_interface() == runtime_state.wan_interface()) {
    runtime_state_ = std::make_unique<RuntimeState>(runtime_state);
    return;
  }
  StopPlugins();
  runtime_state_ = std::make_unique<RuntimeState>(runtime_state);
  CreatePlugins();
}

}  // namespace ap
}  // namespace quorvane
