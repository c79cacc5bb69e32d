#include "ap-daemons/controller/controller_service.h"

#include <utility>

#include "ap-daemons/common/api_environment_switch.h"
#include "ap-daemons/common/configuration_monitor.h"
#include "ap-daemons/common/nl80211_manager.h"
#include "ap-daemons/common/nl80211_reg_rules.h"
#include "ap-daemons/common/setup_network.h"
#include "ap-daemons/common/xsrf_aware_http_transport.h"
#include "ap-daemons/controller/configuration.h"
#include "ap-daemons/controller/controller_cloud_state.h"
#include "ap-daemons/controller/controller_metrics.h"
#include "ap-daemons/controller/derived_mac_address.h"
#include "ap-daemons/controller/regulatory_domain.h"
#include "ap/common/cloud_state.h"
#include "ap/common/encoding.h"
#include "ap/common/interface_names.h"
#include "ap/common/mac_address_utils.h"
#include "ap/common/tessaly_command_proxy.h"
#include "platform/base/clock.h"
#include "platform/base/logging.h"
#include "platform/dbus/object_proxy.h"
#include "platform/dbus/property.h"
#include "platform/kestro/netlink_manager.h"
#include "platform/kestro/nl80211_message.h"

namespace quorvane {
namespace ap {

const char kControllerErrorDomain[] = "ap";
const char kIoErrorCode[] = "io_error";
const char kFailedToApplyConfigurationCode[] = "failed_to_apply_configuration";
const char kGenericErrorCode[] = "generic_error";

namespace {

constexpr char kGroupMonitorServiceName[] = "org.salvetto.ap.GroupMonitor";
constexpr char kGroupMonitorPath[] = "/org/salvetto/ap/GroupMonitor";
constexpr char kGroupMonitorInterface[] = "org.salvetto.ap.GroupMonitor";
constexpr char kConnectedToRootProperty[] = "ConnectedToRoot";
constexpr char kLostProperty[] = "Lost";

}  // namespace

namespace {

// A read-only boolean of the group monitor. It publishes each value inside
// a variant of its own, one level below the variant of the property
// interface; a plain boolean is read as well.
class GroupMonitorFlag : public dbus::PropertyBase {
 public:
  bool value() const { return value_; }

  bool PopValueFromReader(dbus::MessageReader* reader) override {
    dbus::MessageReader variant(nullptr);
    if (!reader->PopVariant(&variant)) return false;
    bool value = false;
    if (variant.GetDataType() == dbus::Message::VARIANT) {
      if (!variant.PopVariantOfBool(&value)) return false;
    } else if (!variant.PopBool(&value)) {
      return false;
    }
    value_ = value;
    set_valid(true);
    return true;
  }
  // Never set from here.
  void AppendSetValueToWriter(dbus::MessageWriter* writer) override {
    writer->AppendVariantOfBool(value_);
  }
  void ReplaceValueWithSetValue() override {}

 private:
  bool value_ = false;
};

}  // namespace

// The two properties of the group monitor the runtime state depends on;
// the others it exports are not followed.
struct ControllerService::GroupMonitorProperties : public dbus::PropertySet {
  GroupMonitorProperties(dbus::ObjectProxy* proxy,
                         PropertyChangedCallback callback)
      : dbus::PropertySet(proxy, kGroupMonitorInterface, std::move(callback)) {
    RegisterProperty(kConnectedToRootProperty, &connected_to_root);
    RegisterProperty(kLostProperty, &lost);
  }

  GroupMonitorFlag connected_to_root;
  GroupMonitorFlag lost;
};

ControllerService::ControllerService(const base::FilePath& stateful_root,
                                     const base::FilePath& stateless_root)
    : DBusServiceDaemon(kControllerServiceName, kControllerObjectManagerPath) {
  core_options_.stateful_root = stateful_root;
  core_options_.stateless_root = stateless_root;

  std::string ssid, psk;
  GetSetupNetworkCredentials(&ssid, &psk);
  core_options_.setup_network.set_ssid(ssid);
  core_options_.setup_network.set_primary_psk(psk);
  setup_network_digest_ = Sha256HexString(ssid + psk);

  ReadInterfaceAddresses();
  core_options_.interface_addresses = interface_addresses_;

  metrics_library_.Init();
}

ControllerService::~ControllerService() = default;

// Fills the interface address table; every read is start-up input that the
// settings can't do without.
void ControllerService::ReadInterfaceAddresses() {
  CHECK(ReadMacAddress(interface_names::kLanBridge,
                       &interface_addresses_[interface_names::kLanBridge]));
  CHECK(ReadMacAddress(interface_names::kLan0,
                       &interface_addresses_[interface_names::kLan0]));
  CHECK(ReadMacAddress(interface_names::kWan0,
                       &interface_addresses_[interface_names::kWan0]));

  MacAddress wlan_2400_mhz_address;
  CHECK(ReadMacAddress(interface_names::kWlan2400Mhz, &wlan_2400_mhz_address));
  interface_addresses_[interface_names::kWlan2400Mhz] = wlan_2400_mhz_address;
  DeriveMacAddress(wlan_2400_mhz_address, 0,
                   &interface_addresses_[interface_names::kGuest2400Mhz]);
  DeriveMacAddress(wlan_2400_mhz_address, 1,
                   &interface_addresses_[interface_names::kMesh2400Mhz]);

  MacAddress wlan_5000_mhz_address;
  CHECK(ReadMacAddress(interface_names::kWlan5000Mhz, &wlan_5000_mhz_address));
  interface_addresses_[interface_names::kWlan5000Mhz] = wlan_5000_mhz_address;
  DeriveMacAddress(wlan_5000_mhz_address, 0,
                   &interface_addresses_[interface_names::kGuest5000Mhz]);
  DeriveMacAddress(wlan_5000_mhz_address, 1,
                   &interface_addresses_[interface_names::kMesh5000Mhz]);
  DeriveMacAddress(wlan_5000_mhz_address, 2,
                   &interface_addresses_[interface_names::kGroup5000Mhz]);
}

int ControllerService::OnInit() {
  int result = DBusServiceDaemon::OnInit();
  if (result != 0) return result;

  core_ = std::make_unique<ControllerDaemon>(core_options_, bus_,
                                             base::DefaultClock());
  ControllerDaemon::Hooks hooks;
  hooks.property_changed = [this](const std::string& property,
                                  const std::string& value) {
    OnCorePropertyChanged(property, value);
  };
  hooks.send_controller_event = [this](ControllerEvent event) {
    SendControllerEvent(event);
  };
  hooks.push_runtime_state = [this]() {
    PushRuntimeState(core_->runtime_state());
  };
  hooks.push_name_servers = [this](const std::vector<std::string>& servers) {
    PushNameServers(servers);
  };
  hooks.http_transport = [this]() { return GetHttpTransport(); };
  core_->set_hooks(std::move(hooks));

  WatchCloudRegistration();
  clock_client_ = std::make_unique<SystemClockClient>(bus_);

  LOG(INFO) << "Loading stable configuration";
  core_->LoadAndApplyStableConfigurationOrRetry();

  StartConnectionManagerClient();
  StartLeaseMonitor();
  // The HTTP transport is made on first use (GetHttpTransport): most nodes
  // never send a request, and the HTTP library's set-up costs memory.
  TrackCloudRegistration();
  InitializeNetlink();
  WatchGroupMonitor();
  clock_client_->RegisterNetworkTimeCallback([this]() { OnNetworkTime(); });
  StartCommandRunner();

  metrics_timer_.Start(kMetricsInterval,
                       [this]() { SendConfigurationMetrics(); });
  SendConfigurationMetrics();
  SendControllerEvent(kControllerEventStarted);

  LOG(INFO) << "Waiting for commands...";
  return 0;
}

void ControllerService::RegisterDBusObjectsAsync(
    stavro::dbus_utils::AsyncEventSequencer* sequencer) {
  dbus_object_ = std::make_unique<stavro::dbus_utils::DBusObject>(
      object_manager_.get(), bus_,
      dbus::ObjectPath(kControllerConfigurationPath));
  stavro::dbus_utils::DBusInterface* itf =
      dbus_object_->AddOrGetInterface(kControllerConfigurationInterface);
  itf->AddSimpleMethodHandlerWithError("Get", this, &ControllerService::Get);
  itf->AddSimpleMethodHandlerWithError("Set", this, &ControllerService::Set);
  itf->AddSimpleMethodHandlerWithError("GetSetupCompleted", this,
                                       &ControllerService::GetSetupCompleted);
  itf->AddProperty(kDeviceConfigurationProperty,
                   &device_configuration_property_);
  itf->AddProperty(kRuntimeStateProperty, &runtime_state_property_);
  dbus_object_->RegisterAsync(
      sequencer->GetHandler("ControllerDaemon.RegisterAsync() failed.", true));
}

bool ControllerService::Get(stavro::ErrorPtr* error,
                            std::vector<uint8_t>* configuration) {
  VLOG(1) << "Received Configuration.Get command";
  std::string serialized;
  if (!core_ || !core_->configuration().Serialize(&serialized)) {
    stavro::Error::AddTo(error, kControllerErrorDomain, kIoErrorCode,
                         "Unable to serialize current configuration.");
    return false;
  }
  configuration->assign(serialized.begin(), serialized.end());
  return true;
}

bool ControllerService::Set(stavro::ErrorPtr* error,
                            const std::vector<uint8_t>& configuration) {
  LOG(INFO) << "Received Configuration.Set command";
  Configuration new_configuration(core_options_.configuration_paths);
  if (!core_ || !new_configuration.Parse(
                    std::string(configuration.begin(), configuration.end()))) {
    stavro::Error::AddTo(error, kControllerErrorDomain, kIoErrorCode,
                         "Error parsing serialized configuration.");
    return false;
  }
  const DeviceConfiguration& current =
      core_->configuration().device_configuration();
  const bool switching =
      new_configuration.device_configuration().api_environment() !=
      current.api_environment();
  ApiEnvironmentSwitch environment_switch;
  std::string switch_refusal;
  if (switching &&
      !SwitchApiEnvironment(&environment_switch,
                            new_configuration.device_configuration(),
                            &switch_refusal)) {
    // Beneath the error the caller matches on, as for a refused
    // configuration.
    if (!switch_refusal.empty()) {
      stavro::Error::AddTo(error, kControllerErrorDomain, kGenericErrorCode,
                           switch_refusal);
    }
    stavro::Error::AddTo(error, kControllerErrorDomain, kIoErrorCode,
                         "Error applying API Environment changes.");
    return false;
  }
  std::string refusal;
  if (!core_->ApplyConfiguration(new_configuration, &refusal)) {
    // The cloud services go back to the environment still in force.
    if (switching) SwitchApiEnvironmentBack(&environment_switch);
    // The caller learns why beneath the error it matches on.
    if (!refusal.empty()) {
      stavro::Error::AddTo(error, kControllerErrorDomain, kGenericErrorCode,
                           refusal);
    }
    stavro::Error::AddTo(error, kControllerErrorDomain,
                         kFailedToApplyConfigurationCode,
                         "Error applying configuration.");
    return false;
  }
  PushFullState();
  return true;
}

bool ControllerService::GetSetupCompleted(stavro::ErrorPtr* /*error*/,
                                          bool* completed) {
  *completed =
      core_ && !IsSetupActive(core_->configuration().device_configuration());
  return true;
}

void ControllerService::SendConfigurationMetrics() {
  ap::SendConfigurationMetrics(&metrics_library_,
                               core_->configuration().device_configuration(),
                               core_->runtime_state());
}

void ControllerService::SendControllerEvent(ControllerEvent event) {
  ap::SendControllerEvent(&metrics_library_, event);
}

void ControllerService::OnCorePropertyChanged(const std::string& property,
                                              const std::string& value) {
  std::vector<uint8_t> bytes(value.begin(), value.end());
  if (property == kDeviceConfigurationProperty) {
    device_configuration_property_.SetValue(bytes);
  } else if (property == kRuntimeStateProperty) {
    runtime_state_property_.SetValue(bytes);
  }
}

void ControllerService::OnNetworkTime() {
  core_->set_network_time_known(true);
  core_->RefreshRuntimeState();
}

bool ControllerService::SwitchApiEnvironment(
    ApiEnvironmentSwitch* environment_switch,
    const DeviceConfiguration& configuration, std::string* reason) {
  org::salvetto::Tessaly::ManagerProxy* manager =
      cloud_object_manager_->GetManagerProxy();
  dbus::ObjectProxy* proxy = manager ? manager->GetObjectProxy() : nullptr;
  if (environment_switch->Switch(proxy, configuration, reason)) return true;
  // A switch that failed after the daemon took the new service
  // configuration is undone.
  if (environment_switch->service_config_changed()) {
    SwitchApiEnvironmentBack(environment_switch);
  }
  return false;
}

void ControllerService::SwitchApiEnvironmentBack(
    ApiEnvironmentSwitch* environment_switch) {
  org::salvetto::Tessaly::ManagerProxy* manager =
      cloud_object_manager_->GetManagerProxy();
  if (!environment_switch->Undo(
          manager ? manager->GetObjectProxy() : nullptr,
          core_->configuration().device_configuration())) {
    LOG(WARNING) << "Failed to switch the cloud services back";
  }
}

void ControllerService::PushFullState() {
  const Wan& wan = core_->configuration().device_configuration().wan();
  if (wan.dns_type() == Wan::DNS_TYPE_CUSTOM) {
    cloud_state_publisher_->set_published_name_servers(
        {wan.name_server().begin(), wan.name_server().end()});
  }
  LOG(INFO) << "Updating state";
  CloudState state;
  AddCommandState(&state);
  AddConfigurationState(&state);
  cloud_state_publisher_->Publish(state);
}

void ControllerService::PushRuntimeState(const RuntimeState& runtime_state) {
  CloudState state;
  AddBlockedStationsState(&state, runtime_state);
  cloud_state_publisher_->Publish(state);
}

void ControllerService::PushNameServers(
    const std::vector<std::string>& name_servers) {
  cloud_state_publisher_->PushNameServers(name_servers);
}

void ControllerService::AddConfigurationState(CloudState* state) {
  ControllerStateSources sources;
  sources.station_map = &station_map_;
  sources.interface_addresses = &interface_addresses_;
  sources.setup_network_digest = setup_network_digest_;
  sources.published_name_servers =
      cloud_state_publisher_->published_name_servers();
  sources.lost = core_->lost();
  sources.regulatory_country = regulatory_country_;
  sources.dfs_region = dfs_region_;
  sources.band_permissions = band_permissions_;
  ap::AddConfigurationState(core_->configuration().device_configuration(),
                            sources, state);
}

void ControllerService::AddBlockedStationsState(
    CloudState* state, const RuntimeState& runtime_state) {
  ap::AddBlockedStationsState(runtime_state, &station_map_, state);
}

// The cloud-registration daemon's object manager (its Manager, and the
// command objects once commands run) and the plain Manager proxy of the
// cloud state.
void ControllerService::WatchCloudRegistration() {
  cloud_object_manager_ =
      std::make_unique<org::salvetto::Tessaly::ObjectManagerProxy>(bus_.get());
  cloud_state_publisher_ = std::make_unique<CloudStatePublisher>(
      bus_.get(), cloud_object_manager_.get());
  command_watcher_ = std::make_unique<org::salvetto::Tessaly::CommandWatcher>(
      cloud_object_manager_->object_manager());
  command_watcher_->SetCommandAddedCallback(
      [this](org::salvetto::Tessaly::CommandProxyInterface* command) {
        OnCommandAdded(command);
      });
}

// The connection-manager client with its name-server, saved-name-server,
// WAN-interface, connection-state and WAN-IP-configuration callbacks.
void ControllerService::StartConnectionManagerClient() {
  kestro_client_ = std::make_unique<KestroClient>(bus_);
  ControllerDaemon* core = core_.get();
  kestro_client_->RegisterNameServersCallback(
      [core](const std::vector<std::string>& servers) {
        core->OnNameServersChanged(servers);
      });
  kestro_client_->RegisterSavedNameServersCallback(
      [core](const std::vector<std::string>& servers) {
        core->OnSavedNameServersChanged(servers);
      });
  kestro_client_->RegisterWanInterfaceCallback(
      [core](const std::string& interface) {
        core->OnWanInterfaceChanged(interface);
      });
  kestro_client_->RegisterConnectionStateCallback(
      [core](const std::string& state) {
        core->OnConnectionStateChanged(state);
      });
  kestro_client_->RegisterWanIpConfigurationCallback(
      [core](const WanIpConfiguration& configuration) {
        core->OnWanIpConfigurationChanged(configuration);
      });
}

// The DHCP lease monitor.
void ControllerService::StartLeaseMonitor() {
  ControllerDaemon* core = core_.get();
  lease_monitor_ = std::make_unique<DhcpLeaseMonitor>(
      [core](const std::vector<DhcpLeaseEntry>& leases) {
        core->OnDhcpLeasesChanged(leases);
      });
}

// The shared XSRF-aware HTTP transport, 5 s default timeout.
std::shared_ptr<stavro::http::Transport> ControllerService::GetHttpTransport() {
  if (http_transport_) return http_transport_;
  http_transport_ = std::make_shared<XsrfAwareHttpTransport>(
      stavro::http::Transport::CreateDefault(),
      stavro::http::HeaderList{{kXsrfProtectionHeader, kXsrfProtectionValue}});
  http_transport_->SetDefaultTimeout(kHttpTimeout);
  return http_transport_;
}

// Follows the cloud-registration daemon's Status (full pushes, the
// factory-reset permission).
void ControllerService::TrackCloudRegistration() {
  CloudRegistrationTracker::Hooks hooks;
  hooks.push_full_state = [this]() { PushFullState(); };
  hooks.current_environment = [this]() {
    return ApiEnvironment::FromDeviceConfiguration(
        core_->configuration().device_configuration());
  };
  hooks.http_transport = [this]() { return GetHttpTransport(); };
  cloud_registration_tracker_ = std::make_unique<CloudRegistrationTracker>(
      cloud_object_manager_.get(), std::move(hooks));
}

// The netlink manager with the nl80211 family and the regulatory-rules
// request. Without generic netlink or an nl80211 family (a machine without
// Wi-Fi) the domain stays unknown and channel 149 stays off.
void ControllerService::InitializeNetlink() {
  kestro::NetlinkManager* netlink_manager =
      kestro::NetlinkManager::GetInstance();
  CHECK(netlink_manager) << "Unable to create NetlinkManager/";
  if (!netlink_manager->Init()) {
    LOG(WARNING) << "No generic netlink: the regulatory domain stays unknown";
    return;
  }
  uint16_t family =
      netlink_manager->GetFamily(kestro::Nl80211Message::kMessageTypeString,
                                 kestro::Nl80211Message::CreateMessage);
  kestro::Nl80211Message::SetMessageType(family);
  netlink_manager->Start();
  if (family == kestro::NetlinkMessage::kIllegalMessageType) {
    LOG(WARNING) << "No nl80211 family: the regulatory domain stays unknown";
    return;
  }
  Nl80211Manager().GetRegulatoryRules(
      netlink_manager,
      [weak = weak_factory_.GetWeakPtr()](const Nl80211RegRules* reg_rules) {
        if (weak) weak->OnRegulatoryRules(reg_rules);
      },
      [weak = weak_factory_.GetWeakPtr()](const Nl80211Error* error) {
        if (weak) weak->OnRegulatoryRulesError(error);
      });
}

void ControllerService::OnRegulatoryRules(const Nl80211RegRules* reg_rules) {
  // The adapter is null for a reply without a country or a rule list.
  if (!reg_rules) {
    LOG(INFO) << "nl80211_reg_rules is null!";
    return;
  }
  LOG(INFO) << "Updating Reg Rules";
  RegulatoryDomain domain;
  domain.band_permissions = std::move(band_permissions_);
  ReadRegulatoryDomain(*reg_rules, &domain);
  regulatory_country_ = domain.country;
  dfs_region_ = domain.dfs_region;
  band_permissions_ = std::move(domain.band_permissions);
  // Applied and published with the next runtime apply and full push.
  if (domain.channel_149_allowed) core_->AllowChannel149();
  // New configurations are held to the rules from now on.
  std::vector<SettingsConverter::FrequencyRange> ranges;
  for (const auto& [lower, upper] : domain.ranges_mhz) {
    ranges.push_back({lower, upper});
  }
  core_->SetPermittedRanges(std::move(ranges));
}

void ControllerService::OnRegulatoryRulesError(const Nl80211Error* error) {
  if (error) LOG(WARNING) << "Error: " << error->message;
}

// The group monitor's properties and name owner. Its current values are
// read once it is on the bus, so a controller started after it does not
// wait for the next change.
void ControllerService::WatchGroupMonitor() {
  dbus::ObjectProxy* proxy = bus_->GetObjectProxy(
      kGroupMonitorServiceName, dbus::ObjectPath(kGroupMonitorPath));
  group_monitor_ = std::make_unique<GroupMonitorProperties>(
      proxy,
      [this](const std::string& name) { OnGroupMonitorPropertyChanged(name); });
  group_monitor_->ConnectSignals();
  // The proxy belongs to the bus, which may outlive this service.
  proxy->SetNameOwnerChangedCallback(
      [weak = weak_factory_.GetWeakPtr()](const std::string& old_owner,
                                          const std::string& new_owner) {
        if (weak) weak->OnGroupMonitorOwnerChanged(old_owner, new_owner);
      });
  proxy->WaitForServiceToBeAvailable([weak = weak_factory_.GetWeakPtr(),
                                      proxy](bool available) {
    if (!weak || !available) return;
    // The group monitor may take its name before it serves its
    // properties; it announces every value once it does, so a refused
    // read loses nothing.
    dbus::MethodCall call(*proxy, dbus::kPropertiesInterface,
                          dbus::kPropertiesGetAll);
    dbus::MessageWriter(&call).AppendString(kGroupMonitorInterface);
    proxy->CallMethodWithErrorCallback(
        &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT,
        [weak, sent_at = dbus::PropertySet::SignalSequence()](
            dbus::Response* response) {
          if (!weak || !response) return;
          dbus::MessageReader reader(response);
          weak->group_monitor_->UpdatePropertiesFromReply(&reader, sent_at);
        },
        [](dbus::ErrorResponse* error) {
          VLOG(1) << "Group monitor properties not read: "
                  << error->GetErrorName();
        });
  });
}

void ControllerService::OnGroupMonitorPropertyChanged(const std::string& name) {
  if (name == kConnectedToRootProperty) {
    const bool connected = group_monitor_->connected_to_root.value();
    if (connected == core_->connected_to_root()) return;
    core_->set_connected_to_root(connected);
    LOG(INFO) << "ConnectedToRoot is " << connected;
  } else if (name == kLostProperty) {
    const bool lost = group_monitor_->lost.value();
    if (lost == core_->lost()) return;
    core_->set_lost(lost);
    LOG(INFO) << "Lost is " << lost;
  } else {
    return;
  }
  core_->RefreshRuntimeState();
}

void ControllerService::OnGroupMonitorOwnerChanged(
    const std::string& /*old_owner*/, const std::string& new_owner) {
  if (!new_owner.empty()) return;
  LOG(INFO) << "ConnectedToRoot is cleared";
  core_->set_connected_to_root(false);
  core_->set_lost(false);
  core_->RefreshRuntimeState();
}

// The cloud command runner.
void ControllerService::StartCommandRunner() {
  command_runner_ = std::make_unique<ZeqCommandRunner>(
      bus_, &core_->configuration(),
      [this]() -> const RuntimeState& { return core_->runtime_state(); },
      &station_map_);
}

// The watch's first object query is answered on the message loop, so
// every command reaches the runner after start-up made it.
void ControllerService::OnCommandAdded(
    org::salvetto::Tessaly::CommandProxyInterface* command) {
  CHECK(command_runner_);
  ZeqCommandRunner::Effects effects;
  effects.apply = [this](const Configuration& configuration) {
    return core_->ApplyConfiguration(configuration);
  };
  effects.push_full_state = [this]() { PushFullState(); };
  command_runner_->Dispatch(command, effects);
}

// The command runner's own keys (among them the blocked stations).
void ControllerService::AddCommandState(CloudState* state) {
  if (command_runner_) command_runner_->AddState(state);
}

}  // namespace ap
}  // namespace quorvane
