#include "ap-daemons/flockwarden/ble_setup_service_manager.h"

#include <utility>

#include "ap-daemons/common/configuration_monitor.h"
#include "ap-daemons/common/kestro_client.h"
#include "ap-daemons/common/setup_network.h"
#include "ap-daemons/flockwarden/mesh_key_manager.h"
#include "ap/common/cloud_device.h"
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

constexpr char kOstrelService[] = "org.salvetto.ap.Ostrel";
constexpr char kOstrelObjectManagerPath[] = "/org/salvetto/ap/Ostrel";
constexpr char kOstrelInterface[] = "org.salvetto.ap.Ostrel.Manager";
constexpr char kAudioVisualService[] = "org.salvetto.ap.AudioVisual";
constexpr char kAudioVisualPath[] = "/org/salvetto/ap/AudioVisual/Manager";
constexpr char kAudioVisualInterface[] = "org.salvetto.ap.AudioVisual.Manager";
constexpr base::TimeDelta kStartDelay = base::TimeDelta::Seconds(10);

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
    MonitorClient* monitor_client)
    : bus_(std::move(bus)),
      configuration_monitor_(configuration_monitor),
      kestro_client_(kestro_client),
      cloud_device_(cloud_device),
      mesh_key_manager_(mesh_key_manager),
      ostrel_(bus_->GetObjectManager(
          kOstrelService, dbus::ObjectPath(kOstrelObjectManagerPath))),
      group_(bus_, configuration_monitor, kestro_client, mesh_key_manager,
             monitor_client) {
  ostrel_->RegisterInterface(kOstrelInterface, &ostrel_interface_);
  service_ = std::make_unique<GattServiceAdaptor>(
      root_path + "/Ble", "/SetupService", kBleSetupServiceUuid);
  const dbus::ObjectPath service_path = service_->service_path();
  auto read = [this](bool (BleSetupServiceManager::*handler)(Bytes*)) {
    return [this, handler](Bytes* value) { return (this->*handler)(value); };
  };
  auto write = [this](bool (BleSetupServiceManager::*handler)(const Bytes&)) {
    return
        [this, handler](const Bytes& value) { return (this->*handler)(value); };
  };
  auto make = [&](const char* uuid, const char* name) {
    return std::make_pair(std::string(uuid), std::string("/") + name);
  };

  auto [setup_uuid, setup_path] =
      make("DF941789-2861-47B1-A1B2-E90E7C3812BC", "SetupId");
  plain_.push_back(
      std::make_unique<Adaptor>(setup_uuid, setup_path, service_path, false,
                                read(&BleSetupServiceManager::ReadSetupId)));
  setup_id_ = plain_.back().get();
  auto [model_uuid, model_path] =
      make("B5257ED2-12CC-4C83-84B8-C10B7AC80BA7", "ModelId");
  plain_.push_back(
      std::make_unique<Adaptor>(model_uuid, model_path, service_path, false,
                                read(&BleSetupServiceManager::ReadModelId)));
  auto [ostrel_uuid, ostrel_path] =
      make("08C2AECD-FDFF-4BA1-BEC4-CF3CA65CD1AD", "Ostrel");
  plain_.push_back(
      std::make_unique<Adaptor>(ostrel_uuid, ostrel_path, service_path,
                                write(&BleSetupServiceManager::WriteOstrel)));

  auto [status_uuid, status_path] =
      make("D0B57A39-D41D-4A0B-AD5B-44702AE39449", "DeprecatedStatus");
  sealed_.push_back(std::make_unique<Adaptor>(
      status_uuid, status_path, service_path, true,
      read(&BleSetupServiceManager::ReadDeprecatedStatus)));
  deprecated_status_ = sealed_.back().get();
  auto [group_uuid, group_path] =
      make("6EA5992F-3DEE-4481-929A-3DC73EFA3C23", "GroupConfiguration");
  sealed_.push_back(std::make_unique<Adaptor>(
      group_uuid, group_path, service_path, false,
      read(&BleSetupServiceManager::ReadGroupConfiguration),
      [this](const Bytes& value) {
        return WriteGroupPart(&held_bundle_,
                              "Group configuration characteristic written",
                              "Invalid group configuration bundle", value);
      }));
  auto [kek_uuid, kek_path] =
      make("3C77AC08-464F-49D2-BC3C-EF2BAA36DB22", "MeshKek");
  sealed_.push_back(std::make_unique<Adaptor>(
      kek_uuid, kek_path, service_path, [this](const Bytes& value) {
        return WriteGroupPart(&held_kek_, "Mesh KEK characteristic written",
                              "Invalid mesh KEK", value);
      }));
  auto [mac_uuid, mac_path] =
      make("C3938289-DE82-44F8-B11C-3773241502DC", "MeshMac");
  sealed_.push_back(std::make_unique<Adaptor>(
      mac_uuid, mac_path, service_path, [this](const Bytes& value) {
        return WriteGroupPart(&held_mac_, "Mesh MAC characteristic written",
                              "Invalid mesh MAC", value);
      }));
  auto [group_status_uuid, group_status_path] =
      make("F7AA99FF-7D27-4624-8CA7-C5B2760CAA80", "GroupConfigurationStatus");
  sealed_.push_back(std::make_unique<Adaptor>(
      group_status_uuid, group_status_path, service_path, true,
      read(&BleSetupServiceManager::ReadGroupConfigurationStatus)));
  group_configuration_status_ = sealed_.back().get();
  auto [prepare_uuid, prepare_path] =
      make("9FF50B39-76B6-499F-BEBF-CC04B0CE8C18", "PrepareForSetup");
  sealed_.push_back(std::make_unique<Adaptor>(
      prepare_uuid, prepare_path, service_path,
      write(&BleSetupServiceManager::WritePrepareForSetup)));
  auto [led_uuid, led_path] =
      make("49F3226A-F77A-447C-B3D4-735CE835DA00", "SetLedState");
  sealed_.push_back(std::make_unique<Adaptor>(
      led_uuid, led_path, service_path,
      write(&BleSetupServiceManager::WriteSetLedState)));

  for (const auto& characteristic : plain_)
    characteristic->Enable(Bytes(), Bytes());
  security_ = std::make_unique<BleSecurityManager>(service_path, &sealed_);
}

BleSetupServiceManager::~BleSetupServiceManager() {
  ostrel_->UnregisterInterface(kOstrelInterface);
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
  base::MessageLoop::current()->PostDelayedTask(
      [weak = weak_factory_.GetWeakPtr()] {
        if (weak) weak->OnServiceRegistered();
      },
      kStartDelay);
}

void BleSetupServiceManager::OnServiceRegistered() {
  if (kestro_client_) {
    auto weak = weak_factory_.GetWeakPtr();
    kestro_client_->RegisterConnectionStateCallback(
        [weak](const std::string& state) {
          if (weak) weak->OnConnectionStateChanged(state);
        });
  }
  std::string ssid, passphrase;
  GetSetupNetworkCredentials(&ssid, &passphrase);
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
  dbus::MethodCall call(kOstrelInterface, "TriggerOstrel");
  ostrel_->GetObjectProxy(managers.front())
      ->CallMethodAndBlock(&call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);
  return true;
}

bool BleSetupServiceManager::ReadDeprecatedStatus(Bytes* value) {
  LOG(INFO) << "Deprecated status characteristic read: "
            << static_cast<char>(connection_status_);
  deprecated_status_->UpdateValue(Bytes{connection_status_});
  *value = Bytes{connection_status_};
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
  dbus::MethodCall call(kAudioVisualInterface, "SetLedState");
  dbus::MessageWriter writer(&call);
  writer.AppendString(parts[0]);
  writer.AppendString("");
  writer.AppendUint32(seconds);
  dbus::ScopedDBusError error;
  if (!bus_->GetObjectProxy(kAudioVisualService,
                            dbus::ObjectPath(kAudioVisualPath))
           ->CallMethodAndBlockWithErrorDetails(
               &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT, &error)) {
    LOG(WARNING) << "Failed to apply led state of " << parts[0] << ": "
                 << error.message();
    return false;
  }
  return true;
}

}  // namespace ap
}  // namespace quorvane
