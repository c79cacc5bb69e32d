#include "ap-daemons/flockwarden/ble_setup_service_manager.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <utility>

#include "ap-daemons/common/configuration_monitor.h"
#include "ap-daemons/common/kestro_client.h"
#include "ap-daemons/common/plovenix_proxies.h"
#include "ap-daemons/common/setup_network.h"
#include "ap-daemons/common/station_mode.h"
#include "ap-daemons/common/update_engine_client.h"
#include "ap-daemons/common/wan_configuration.h"
#include "ap-daemons/flockwarden/mesh_key_manager.h"
#include "ap/common/cloud_device.h"
#include "ap/common/network_interfaces.h"
#include "ap/common/system_clock_client.h"
#include "ap/common/tessaly_proxy.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "platform/dbus/scoped_dbus_error.h"

namespace quorvane {
namespace ap {

// The maker's 16-bit service UUID in its 128-bit form.
const char kBleSetupServiceUuid[] = "0000FEA0-0000-1000-8000-00805F9B34FB";

namespace {

using org::salvetto::plovenix::DeviceProxy;
using org::salvetto::plovenix::IPConfigProxy;
using org::salvetto::plovenix::ReadProperty;
using org::salvetto::plovenix::ServiceProxy;

constexpr char kOstrelService[] = "org.salvetto.ap.Ostrel";
constexpr char kOstrelObjectManagerPath[] = "/org/salvetto/ap/Ostrel";
constexpr char kOstrelInterface[] = "org.salvetto.ap.Ostrel.Manager";
constexpr char kAudioVisualService[] = "org.salvetto.ap.AudioVisual";
constexpr char kAudioVisualPath[] = "/org/salvetto/ap/AudioVisual/Manager";
constexpr char kAudioVisualInterface[] = "org.salvetto.ap.AudioVisual.Manager";
constexpr base::TimeDelta kStartDelay = base::TimeDelta::Seconds(10);
// How often the BLE set-up service looks again for a set-up network file it
// could not read.
constexpr base::TimeDelta kCredentialsRetryDelay = base::TimeDelta::Seconds(1);
constexpr char kDhcp[] = "dhcp";
constexpr char kPppoe[] = "pppoe";
constexpr char kStatic[] = "static";
constexpr char kWanInterface[] = "wan0";
constexpr char kLanPort[] = "lan0";
// How long a registration waits for the clock to come from the network,
// asking every second.
constexpr base::TimeDelta kRegistrationTimeout = base::TimeDelta::Seconds(30);
constexpr base::TimeDelta kRegistrationPeriod = base::TimeDelta::Seconds(1);
constexpr base::TimeDelta kPppoeProbeTimeout = base::TimeDelta::Seconds(1);

Bytes ToBytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// Join results as the phone reads them.
uint8_t JoinStatus(JoinResult result) {
  switch (result) {
    case kJoinSucceeded:
      return 2;
    case kJoinInProgress:
      return 1;
    case kJoinInvalidInput:
      return 3;
    case kJoinConfigurationUnavailable:
    case kJoinApplyFailed:
      return 4;
    case kJoinMeshTimeout:
    case kJoinMeshNotFound:
      return 5;
    case kJoinInvalidKey:
      return 6;
    case kJoinValidationFailed:
      return 7;
  }
  return 4;
}

}  // namespace

BleSetupServiceManager::BleSetupServiceManager(
    std::shared_ptr<dbus::Bus> bus, const std::string& root_path,
    ConfigurationMonitor* configuration_monitor, KestroClient* kestro_client,
    CloudDevice* cloud_device, MeshKeyManager* mesh_key_manager,
    MonitorClient* monitor_client, SystemClockClient* clock_client)
    : bus_(std::move(bus)),
      configuration_monitor_(configuration_monitor),
      kestro_client_(kestro_client),
      cloud_device_(cloud_device),
      mesh_key_manager_(mesh_key_manager),
      clock_client_(clock_client),
      ostrel_(bus_->GetObjectManager(
          kOstrelService, dbus::ObjectPath(kOstrelObjectManagerPath))),
      group_(bus_, configuration_monitor, kestro_client, mesh_key_manager,
             monitor_client) {
  ostrel_->RegisterInterface(kOstrelInterface, &ostrel_interface_);
  service_ = std::make_unique<GattServiceAdaptor>(
      root_path + "/Ble", "/SetupService", kBleSetupServiceUuid);
  const dbus::ObjectPath service_path = service_->service_path();
  using Self = BleSetupServiceManager;
  auto read = [this](bool (Self::*handler)(Bytes*)) -> Adaptor::ReadHandler {
    return [this, handler](Bytes* value) { return (this->*handler)(value); };
  };
  auto write =
      [this](bool (Self::*handler)(const Bytes&)) -> Adaptor::WriteHandler {
    return
        [this, handler](const Bytes& value) { return (this->*handler)(value); };
  };
  using ReadHandler = Adaptor::ReadHandler;
  using WriteHandler = Adaptor::WriteHandler;
  // The characteristics of the table: each joins the plain or the sealed
  // list; readable ones say whether they notify.
  auto add = [this](bool sealed, std::unique_ptr<Adaptor> adaptor) {
    auto& list = sealed ? sealed_ : plain_;
    list.push_back(std::move(adaptor));
    return list.back().get();
  };
  auto readable = [&service_path](const char* uuid, const char* name,
                                  bool notify, ReadHandler on_read) {
    return std::make_unique<Adaptor>(uuid, std::string("/") + name,
                                     service_path, notify, std::move(on_read));
  };
  auto writable = [&service_path](const char* uuid, const char* name,
                                  WriteHandler on_write) {
    return std::make_unique<Adaptor>(uuid, std::string("/") + name,
                                     service_path, std::move(on_write));
  };
  auto wan_part = [this](const char* type, const char* key, const char* log,
                         const char* invalid) -> WriteHandler {
    return [=](const Bytes& value) {
      return WriteWanPart(type, key, log, invalid, value);
    };
  };
  auto group_part = [this](std::string* held, const char* log,
                           const char* invalid) -> WriteHandler {
    return [=](const Bytes& value) {
      return WriteGroupPart(held, log, invalid, value);
    };
  };
  auto station_part = [this](const char* key, const char* log,
                             const char* invalid) -> WriteHandler {
    return [=](const Bytes& value) {
      return WriteStationModePart(key, log, invalid, value);
    };
  };

  setup_id_ = add(false, readable("DF941789-2861-47B1-A1B2-E90E7C3812BC",
                                  "SetupId", false, read(&Self::ReadSetupId)));
  add(false, readable("B5257ED2-12CC-4C83-84B8-C10B7AC80BA7", "ModelId", false,
                      read(&Self::ReadModelId)));
  add(false, writable("08C2AECD-FDFF-4BA1-BEC4-CF3CA65CD1AD", "Ostrel",
                      write(&Self::WriteOstrel)));
  deprecated_status_ = add(
      true, readable("D0B57A39-D41D-4A0B-AD5B-44702AE39449", "DeprecatedStatus",
                     true, read(&Self::ReadDeprecatedStatus)));
  add(true, readable("FF0C3832-19B0-447F-B444-9E20CA1254C9", "Status", false,
                     read(&Self::ReadStatus)));
  add(true, writable("0A68DA69-C87A-4461-A68D-FB0DAE115060", "Dhcp",
                     write(&Self::WriteDhcp)));
  add(true, writable("70012FC8-1A6E-4FA1-B300-552528906093", "PppoeUsername",
                     wan_part(kPppoe, "username",
                              "PPPoE username characteristic written",
                              "Invalid PPPoE username")));
  add(true, writable("658648BB-DAB5-4D4D-8E1F-0A7E0A180403", "PppoePassword",
                     wan_part(kPppoe, "password",
                              "PPPoE password characteristic written",
                              "Invalid PPPoE password")));
  add(true, writable("7452D29F-5B88-4709-8776-6F4509D543B5", "StaticIp",
                     wan_part(kStatic, "ipAddress",
                              "Static IP characteristic written",
                              "Invalid static IP")));
  add(true, writable("F0C3B13F-6AED-46EA-BEAA-0C7A11B1F02D", "StaticNetmask",
                     wan_part(kStatic, "netmask",
                              "Static netmask characteristic written",
                              "Invalid static netmask")));
  add(true, writable("F098507F-3ED2-45B5-84F9-824FAD00BA40", "StaticGateway",
                     wan_part(kStatic, "gateway",
                              "Static gateway characteristic written",
                              "Invalid static gateway")));
  add(true, std::make_unique<Adaptor>(
                "6EA5992F-3DEE-4481-929A-3DC73EFA3C23", "/GroupConfiguration",
                service_path, false, read(&Self::ReadGroupConfiguration),
                group_part(&held_bundle_,
                           "Group configuration characteristic written",
                           "Invalid group configuration bundle")));
  add(true, writable("3C77AC08-464F-49D2-BC3C-EF2BAA36DB22", "MeshKek",
                     group_part(&held_kek_, "Mesh KEK characteristic written",
                                "Invalid mesh KEK")));
  add(true, writable("C3938289-DE82-44F8-B11C-3773241502DC", "MeshMac",
                     group_part(&held_mac_, "Mesh MAC characteristic written",
                                "Invalid mesh MAC")));
  group_configuration_status_ =
      add(true, readable("F7AA99FF-7D27-4624-8CA7-C5B2760CAA80",
                         "GroupConfigurationStatus", true,
                         read(&Self::ReadGroupConfigurationStatus)));
  add(true,
      writable("D6702109-2173-4478-B05F-A80DA60ABDF8", "StationModeSsid",
               station_part("ssid", "Station mode SSID characteristic written",
                            "Invalid station mode SSID")));
  add(true,
      writable("4AA05ED0-59A5-4D12-8E42-F9736F9AC089", "StationModePsk",
               station_part("psk", "Station mode PSK characteristic written",
                            "Invalid station mode PSK")));
  station_mode_status_ =
      add(true,
          readable("33DD4A5E-C0AB-4EC6-B11A-651A009AF2AD", "StationModeStatus",
                   true, read(&Self::ReadStationModeStatus)));
  add(true, writable("A42DFAC5-2086-493B-B992-B7965BF9C15F", "RegisterDevice",
                     write(&Self::WriteRegisterDevice)));
  register_device_status_ =
      add(true, readable("925DB52B-047D-4CD4-B5E4-8C5E0BD57368",
                         "RegisterDeviceStatus", true,
                         read(&Self::ReadRegisterDeviceStatus)));
  device_id_ = add(true, readable("F1CACD13-1FED-4A9D-87B7-FB4CFC526F3B",
                                  "DeviceId", true, read(&Self::ReadDeviceId)));
  add(true, writable("9FF50B39-76B6-499F-BEBF-CC04B0CE8C18", "PrepareForSetup",
                     write(&Self::WritePrepareForSetup)));
  add(true, writable("49F3226A-F77A-447C-B3D4-735CE835DA00", "SetLedState",
                     write(&Self::WriteSetLedState)));

  for (const auto& characteristic : plain_)
    characteristic->Enable(Bytes(), Bytes());
  security_ = std::make_unique<BleSecurityManager>(
      service_path, &sealed_,
      ReadBleSessionSettings(base::RootedPath(kBleSessionSettingsPath)));
}

BleSetupServiceManager::~BleSetupServiceManager() {
  ostrel_->UnregisterInterface(kOstrelInterface);
}

GattCharacteristicAdaptor* BleSetupServiceManager::FindCharacteristic(
    const std::string& uuid) const {
  for (const auto* list : {&plain_, &sealed_}) {
    for (const auto& characteristic : *list) {
      if (characteristic->uuid() == uuid) return characteristic.get();
    }
  }
  return nullptr;
}

void BleSetupServiceManager::RegisterDBusObjectsAndStartServiceAsync(
    stavro::dbus_utils::AsyncEventSequencer* sequencer) {
  std::vector<GattCharacteristicAdaptor*> characteristics =
      security_->handshake_characteristics();
  for (const auto& characteristic : plain_)
    characteristics.push_back(characteristic.get());
  for (const auto& characteristic : sealed_)
    characteristics.push_back(characteristic.get());
  service_->RegisterAsync(bus_, sequencer, characteristics);
  controller_ = std::make_unique<BleController>(bus_);
  controller_->SetDeviceConnectionCallback(
      [this](const dbus::ObjectPath& device, bool connected) {
        // The controller is owned here and goes before the security
        // manager.
        security_->OnDeviceConnectionChanged(device, connected);
      });
  controller_->SetKeepDeviceQuery([this](const dbus::ObjectPath& device) {
    return security_->IsSessionDevice(device);
  });
  base::MessageLoop::current()->PostDelayedTask(
      [weak = weak_factory_.GetWeakPtr()] {
        if (weak) weak->OnServiceRegistered();
      },
      kStartDelay);
}

void BleSetupServiceManager::OnServiceRegistered() {
  // The platform's file, which a factory reset and the boot jobs may be
  // replacing right now: the service opens once it can be read, and the
  // daemon keeps running meanwhile.
  std::string ssid, passphrase, error;
  if (!ReadSetupNetworkCredentials(&ssid, &passphrase, &error)) {
    LOG_LIMITED(ERROR) << "The BLE set-up service waits for the set-up "
                          "network's file: "
                       << error;
    base::MessageLoop::current()->PostDelayedTask(
        [weak = weak_factory_.GetWeakPtr()] {
          if (weak) weak->OnServiceRegistered();
        },
        kCredentialsRetryDelay);
    return;
  }
  if (kestro_client_) {
    auto weak = weak_factory_.GetWeakPtr();
    kestro_client_->RegisterConnectionStateCallback(
        [weak](const std::string& state) {
          if (weak) weak->OnConnectionStateChanged(state);
        });
    kestro_client_->RegisterWanLinkCallback([weak](bool link_up) {
      if (weak) weak->OnWanLinkChanged(link_up);
    });
  }
  setup_id_value_ = ToBytes(ssid);
  setup_id_->UpdateValue(setup_id_value_);
  security_->SetSecret(passphrase);
  service_->RegisterApplication();
  if (const DeviceConfiguration* configuration =
          configuration_monitor_->GetConfiguration()) {
    OnConfigurationChanged(*configuration);
  }
}

void BleSetupServiceManager::OnConnectionStateChanged(
    const std::string& state) {
  connection_status_ = state == "online" ? 2 : 1;
  deprecated_status_->UpdateValue(Bytes{connection_status_});
}

void BleSetupServiceManager::OnWanLinkChanged(bool link_up) {
  wan_link_ = link_up ? 2 : 1;
}

void BleSetupServiceManager::SetUpdateRequired(bool required) {
  update_ = required ? 2 : 1;
}

void BleSetupServiceManager::OnTessalyPropertyChanged(
    org::salvetto::Tessaly::ManagerProxy* manager, const std::string& name) {
  if (name != "DeviceId" || !manager) return;
  const std::string device_id = manager->device_id();
  if (device_id == device_id_value_) return;
  device_id_value_ = device_id;
  LOG(INFO) << "OnTessalyPropertyChanged: device ID changed";
  device_id_->UpdateValue(ToBytes(device_id_value_));
}

void BleSetupServiceManager::OnConfigurationChanged(
    const DeviceConfiguration& configuration) {
  if (!controller_) return;
  if (configuration.wireless_network().has_ssid() &&
      configuration.wireless_network().has_primary_psk()) {
    controller_->DisableBeaconing();
  } else {
    controller_->EnableBeaconing();
  }
}

bool BleSetupServiceManager::ReadSetupId(Bytes* value) {
  LOG(INFO) << "Setup ID characteristic read";
  *value = setup_id_value_;
  return true;
}

bool BleSetupServiceManager::ReadModelId(Bytes* value) {
  LOG(INFO) << "Model ID characteristic read";
  std::string model;
  stavro::ErrorPtr error;
  if (!cloud_device_ || !cloud_device_->GetModelId(&model, &error)) {
    LOG(WARNING) << "Failed to get model ID";
    return false;
  }
  *value = ToBytes(model);
  return true;
}

bool BleSetupServiceManager::WriteOstrel(const Bytes& /*value*/) {
  LOG(INFO) << "Ostrel characteristic written";
  const std::vector<dbus::ObjectPath> managers =
      ostrel_->GetObjectsWithInterface(kOstrelInterface);
  if (managers.empty()) {
    LOG(WARNING) << "Failed to get ostrel proxy";
    return false;
  }
  dbus::ObjectProxy* proxy = ostrel_->GetObjectProxy(managers.front());
  dbus::MethodCall call(*proxy, kOstrelInterface, "TriggerOstrel");
  proxy->CallMethodAndBlock(&call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);
  return true;
}

bool BleSetupServiceManager::ReadDeprecatedStatus(Bytes* value) {
  LOG(INFO) << "Deprecated status characteristic read: "
            << static_cast<char>(connection_status_);
  deprecated_status_->UpdateValue(Bytes{connection_status_});
  *value = Bytes{connection_status_};
  return true;
}

bool BleSetupServiceManager::ReadStatus(Bytes* value) {
  LOG(INFO) << "Status characteristic read";
  Bytes status(12, 0);
  status[0] = connection_status_;
  status[1] = wan_link_;
  status[2] =
      wan_link_ == 2 && ProbePppoe(kWanInterface, kPppoeProbeTimeout) ? 2 : 1;
  std::unique_ptr<DeviceProxy> device = CreateDeviceProxy(bus_, kWanInterface);
  if (!device) {
    LOG(WARNING) << "Unable to create DeviceProxy";
    return false;
  }
  std::unique_ptr<ServiceProxy> service =
      GetServiceProxyForInterface(bus_, kWanInterface);
  if (!service) {
    LOG(WARNING) << "Unable to create ServiceProxy";
    return false;
  }
  bool pppoe = false;
  std::string state, error;
  if (ReadProperty(device.get(), "Ethernet.PPPoE", &pppoe) && pppoe &&
      ReadProperty(service.get(), "State", &state) && state == "failure") {
    ReadProperty(service.get(), "Error", &error);
  }
  status[3] = error == "ppp-auth-failed" ? 2 : 1;
  status[4] = update_;
  UpdateEngineStatus engine;
  {
    UpdateEngineClient client;
    if (!client.GetStatus(&engine)) {
      LOG(WARNING) << "Unable to get update engine status";
      return false;
    }
  }
  static const char* const kUpdateStates[] = {
      "idle", "checking", "waiting", "downloading", "updating", "updated"};
  for (size_t i = 0; i < std::size(kUpdateStates); ++i) {
    if (engine.status == kUpdateStates[i]) status[5] = i + 1;
  }
  // A progress outside 0..1 from the engine must not wrap around the byte.
  const double percent = std::round(engine.progress * 100);
  status[6] = percent >= 100 ? 100 : percent > 0 ? percent : 0;
  status[7] = NetworkInterfaces().HasCarrier(kLanPort) ? 2 : 1;
  dbus::ObjectPath ip_config_path;
  if (!ReadProperty(service.get(), "IPConfig", &ip_config_path)) {
    LOG(INFO) << "Unable to get IP config property";
    *value = status;
    return true;
  }
  IPConfigProxy ip_config(bus_, ip_config_path);
  std::string address;
  if (!ReadProperty(&ip_config, "Address", &address)) {
    LOG(WARNING) << "Unable to get address from IP config proxy";
    return false;
  }
  in_addr parsed = {};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
    LOG(WARNING) << "Failed to parse IP address";
    return false;
  }
  std::memcpy(&status[8], &parsed.s_addr, 4);
  *value = status;
  return true;
}

bool BleSetupServiceManager::ReadGroupConfiguration(Bytes* value) {
  LOG(INFO) << "Group configuration characteristic read";
  std::string bundle;
  if (!group_.GetGroupConfiguration(&bundle)) return false;
  *value = ToBytes(bundle);
  return true;
}

bool BleSetupServiceManager::WriteGroupPart(std::string* held, const char* log,
                                            const char* invalid,
                                            const Bytes& value) {
  LOG(INFO) << log;
  held->assign(value.begin(), value.end());
  if (held->empty()) {
    LOG_LIMITED(WARNING) << invalid;
    return false;
  }
  if (group_configuration_status_byte_ != 0) SetGroupConfigurationStatus(0);
  if (!held_bundle_.empty() && !held_kek_.empty() && !held_mac_.empty()) {
    if (group_configuration_status_byte_ != 1) SetGroupConfigurationStatus(1);
    base::MessageLoop::current()->PostTask([weak = weak_factory_.GetWeakPtr()] {
      if (!weak) return;
      const std::string kek = weak->held_kek_;
      const std::string mac = weak->held_mac_;
      const std::string bundle = weak->held_bundle_;
      weak->held_kek_.clear();
      weak->held_mac_.clear();
      weak->held_bundle_.clear();
      weak->group_.Join(kek, mac, bundle, [weak](JoinResult result) {
        if (weak) weak->OnJoinCompleted(result);
      });
    });
  }
  return true;
}

void BleSetupServiceManager::OnJoinCompleted(JoinResult result) {
  const uint8_t status = JoinStatus(result);
  if (status != group_configuration_status_byte_)
    SetGroupConfigurationStatus(status);
}

void BleSetupServiceManager::SetGroupConfigurationStatus(uint8_t status) {
  group_configuration_status_byte_ = status;
  group_configuration_status_->UpdateValue(Bytes{status});
}

bool BleSetupServiceManager::ReadGroupConfigurationStatus(Bytes* value) {
  LOG(INFO) << "Group configuration status characteristic read: "
            << static_cast<char>(group_configuration_status_byte_);
  group_configuration_status_->UpdateValue(
      Bytes{group_configuration_status_byte_});
  *value = Bytes{group_configuration_status_byte_};
  return true;
}

bool BleSetupServiceManager::WritePrepareForSetup(const Bytes& /*value*/) {
  // New mesh credentials are for a node being set up only, as over HTTP:
  // afterwards they would cut the node off its mesh.
  const DeviceConfiguration* configuration =
      configuration_monitor_->GetConfiguration();
  if (!configuration || !IsSetupActive(*configuration)) {
    LOG_LIMITED(WARNING) << "PrepareForSetup refused: "
                         << (configuration ? "the node is set up"
                                           : "no configuration yet");
    return false;
  }
  if (!mesh_key_manager_->RegenerateMeshCredentials() ||
      !mesh_key_manager_->WriteMeshIdAndPsk()) {
    LOG(ERROR) << "Unable to generate new mesh credentials";
    return false;
  }
  return true;
}

bool BleSetupServiceManager::WriteSetLedState(const Bytes& value) {
  LOG(INFO) << "SetLedState characteristic written";
  const std::vector<std::string> parts =
      base::SplitString(std::string(value.begin(), value.end()), ":",
                        base::TRIM_WHITESPACE, base::SPLIT_WANT_NONEMPTY);
  if (parts.size() != 2) {
    LOG(WARNING) << "SetLedState requires two parts";
    return false;
  }
  unsigned seconds = 0;
  if (!base::StringToUint(parts[1], &seconds)) {
    LOG(WARNING) << "SetLedState requires timeout";
    return false;
  }
  dbus::ObjectProxy* proxy = bus_->GetObjectProxy(
      kAudioVisualService, dbus::ObjectPath(kAudioVisualPath));
  dbus::MethodCall call(*proxy, kAudioVisualInterface, "SetLedState");
  dbus::MessageWriter writer(&call);
  writer.AppendString(parts[0]);
  writer.AppendString("");
  writer.AppendUint32(seconds);
  dbus::ScopedDBusError error;
  if (!proxy->CallMethodAndBlockWithErrorDetails(
          &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT, &error)) {
    LOG(WARNING) << "Failed to apply led state of " << parts[0] << ": "
                 << error.message();
    return false;
  }
  return true;
}

void BleSetupServiceManager::SetWanType(const std::string& type) {
  if (wan_request_.value("type", "") == type) return;
  wan_request_ = nlohmann::json::object();
  wan_request_["type"] = type;
}

bool BleSetupServiceManager::ApplyWanRequest() {
  return ApplyWanConfiguration(bus_, wan_request_, *configuration_monitor_) ==
         kWanConfigurationApplied;
}

bool BleSetupServiceManager::WriteDhcp(const Bytes& /*value*/) {
  LOG(INFO) << "DHCP characteristic written";
  SetWanType(kDhcp);
  return ApplyWanRequest();
}

bool BleSetupServiceManager::WriteWanPart(const char* type, const char* key,
                                          const char* log, const char* invalid,
                                          const Bytes& value) {
  LOG(INFO) << log;
  // Set first, so that even an empty write ends a request of another type.
  SetWanType(type);
  if (value.empty()) {
    LOG(WARNING) << invalid;
    return false;
  }
  wan_request_[key] = std::string(value.begin(), value.end());
  const std::vector<const char*> keys =
      std::string(type) == kPppoe
          ? std::vector<const char*>{"username", "password"}
          : std::vector<const char*>{"ipAddress", "netmask", "gateway"};
  for (const char* needed : keys) {
    if (!wan_request_.contains(needed)) return true;
  }
  return ApplyWanRequest();
}

bool BleSetupServiceManager::WriteStationModePart(const char* key,
                                                  const char* log,
                                                  const char* invalid,
                                                  const Bytes& value) {
  LOG(INFO) << log;
  if (value.empty()) {
    LOG(WARNING) << invalid;
    return false;
  }
  station_mode_request_[key] = std::string(value.begin(), value.end());
  SetStationModeStatus(0);
  if (station_mode_request_.contains("ssid") &&
      station_mode_request_.contains("psk")) {
    SetStationModeStatus(1);
    base::MessageLoop::current()->PostTask([weak = weak_factory_.GetWeakPtr()] {
      if (!weak) return;
      const bool activated =
          ActivateStationMode(weak->bus_.get(), weak->station_mode_request_,
                              *weak->configuration_monitor_);
      weak->station_mode_request_ = nlohmann::json::object();
      weak->SetStationModeStatus(activated ? 2 : 3);
    });
  }
  return true;
}

void BleSetupServiceManager::SetStationModeStatus(uint8_t status) {
  station_mode_status_value_ = Bytes{status};
  station_mode_status_->UpdateValue(station_mode_status_value_);
}

bool BleSetupServiceManager::ReadStationModeStatus(Bytes* value) {
  LOG(INFO) << "Station mode status characteristic reads";
  *value = station_mode_status_value_;
  return true;
}

bool BleSetupServiceManager::WriteRegisterDevice(const Bytes& value) {
  LOG(INFO) << "Register device characteristic written";
  if (value.empty()) {
    LOG(WARNING) << "Empty ticket ID";
    return false;
  }
  registration_ticket_.assign(value.begin(), value.end());
  SetRegisterDeviceStatus(1);
  base::MessageLoop::current()->PostTask([weak = weak_factory_.GetWeakPtr()] {
    if (weak) weak->RegisterDevice();
  });
  return true;
}

void BleSetupServiceManager::RegisterDevice() {
  if (!device_id_value_.empty()) {
    LOG(WARNING) << "Device already registered";
    SetRegisterDeviceStatus(3);
    return;
  }
  registration_deadline_ =
      base::MessageLoop::current()->NowTicks() + kRegistrationTimeout;
  registration_timer_.Start(kRegistrationPeriod,
                            [weak = weak_factory_.GetWeakPtr()] {
                              if (weak) weak->AttemptRegistration();
                            });
  AttemptRegistration();
}

void BleSetupServiceManager::AttemptRegistration() {
  if (clock_client_ && clock_client_->HasNetworkTime()) {
    registration_timer_.Stop();
    std::string device_id;
    stavro::ErrorPtr error;
    if (!cloud_device_->RegisterDevice(registration_ticket_, &device_id,
                                       &error)) {
      LOG(WARNING) << "Registration call failed: "
                   << (error ? error->GetMessage() : std::string());
      SetRegisterDeviceStatus(5);
      return;
    }
    SetRegisterDeviceStatus(2);
    return;
  }
  if (base::MessageLoop::current()->NowTicks() >= registration_deadline_) {
    LOG(WARNING) << "Timed out waiting for network time";
    SetRegisterDeviceStatus(4);
    registration_timer_.Stop();
  }
}

void BleSetupServiceManager::SetRegisterDeviceStatus(uint8_t status) {
  register_device_status_value_ = Bytes{status};
  register_device_status_->UpdateValue(register_device_status_value_);
}

bool BleSetupServiceManager::ReadRegisterDeviceStatus(Bytes* value) {
  LOG(INFO) << "Register device status characteristic read";
  *value = register_device_status_value_;
  return true;
}

bool BleSetupServiceManager::ReadDeviceId(Bytes* value) {
  LOG(INFO) << "Device ID characteristic read";
  *value = ToBytes(device_id_value_);
  device_id_->UpdateValue(*value);
  return true;
}

}  // namespace ap
}  // namespace quorvane
