#include "ap-daemons/flockwarden/ble_controller.h"

#include <utility>

#include "ap-daemons/common/upstart_client.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"

namespace quorvane {
namespace ap {

namespace {
constexpr char kBluezService[] = "org.bluez";
constexpr char kAdapterPath[] = "/org/bluez/hci0";
constexpr char kAdapterInterface[] = "org.bluez.Adapter1";
constexpr char kDeviceInterface[] = "org.bluez.Device1";
constexpr char kStartBeaconingEvent[] = "ap-start-ble-beaconing";
constexpr char kStopBeaconingEvent[] = "ap-stop-ble-beaconing";

// Upstart is asked through a client of its own for each event, and waited
// for.
bool EmitEvent(const std::string& event) {
  return UpstartClient().EmitEvent(event, {}, true);
}
}  // namespace

struct BleController::DeviceProperties : public dbus::PropertySet {
  DeviceProperties(dbus::ObjectProxy* proxy, PropertyChangedCallback callback)
      : dbus::PropertySet(proxy, kDeviceInterface, std::move(callback)) {
    RegisterProperty("Connected", &connected);
    RegisterProperty("Address", &address);
  }
  dbus::Property<bool> connected;
  dbus::Property<std::string> address;
};

struct BleController::AdapterProperties : public dbus::PropertySet {
  AdapterProperties(dbus::ObjectProxy* proxy, PropertyChangedCallback callback)
      : dbus::PropertySet(proxy, kAdapterInterface, std::move(callback)) {
    RegisterProperty("Discoverable", &discoverable);
  }
  dbus::Property<bool> discoverable;
};

BleController::BleController(std::shared_ptr<dbus::Bus> bus)
    : bus_(std::move(bus)),
      bluez_(bus_->GetObjectManager(kBluezService, dbus::ObjectPath("/"))) {
  bluez_->RegisterInterface(kAdapterInterface, this);
  bluez_->RegisterInterface(kDeviceInterface, this);
  // Idle devices are let go (UpdateIdle); one that connects is back.
  bluez_->LearnFromChanges(kDeviceInterface);
  for (const dbus::ObjectPath& path :
       bluez_->GetObjectsWithInterface(kDeviceInterface)) {
    OnDevicePropertyChanged(path);
  }
}

BleController::~BleController() {
  bluez_->UnregisterInterface(kAdapterInterface);
  bluez_->UnregisterInterface(kDeviceInterface);
}

std::unique_ptr<dbus::PropertySet> BleController::CreateProperties(
    dbus::ObjectProxy* object_proxy, const dbus::ObjectPath& object_path,
    const std::string& interface_name) {
  if (interface_name == kAdapterInterface) {
    return std::make_unique<AdapterProperties>(object_proxy,
                                               [](const std::string&) {});
  }
  auto weak = weak_factory_.GetWeakPtr();
  return std::make_unique<DeviceProperties>(
      object_proxy, [weak, object_path](const std::string&) {
        if (weak) weak->OnDevicePropertyChanged(object_path);
      });
}

void BleController::ObjectAdded(const dbus::ObjectPath& object_path,
                                const std::string& interface_name) {
  if (interface_name == kAdapterInterface) {
    if (beaconing_) EnableDiscovery();
    return;
  }
  OnDevicePropertyChanged(object_path);
}

void BleController::ObjectRemoved(const dbus::ObjectPath& object_path,
                                  const std::string& interface_name) {
  if (interface_name != kDeviceInterface) return;
  UpdateIdle(object_path, false);
  if (device_connection_callback_)
    device_connection_callback_(object_path, false);
  if (object_path == connected_device_) OnDeviceDisconnected();
}

void BleController::EnableBeaconing() {
  if (beaconing_) return;
  LOG(INFO) << "Enable BLE beaconing";
  beaconing_ = true;
  StartBeaconing();
}

void BleController::DisableBeaconing() {
  if (!beaconing_) return;
  LOG(INFO) << "Disable BLE beaconing";
  beaconing_ = false;
  StopBeaconing();
}

void BleController::StartBeaconing() {
  if (!EmitEvent(kStartBeaconingEvent)) {
    LOG(WARNING) << "Failed to emit upstart event to start beaconing";
    return;
  }
  EnableDiscovery();
}

void BleController::StopBeaconing() {
  if (!EmitEvent(kStopBeaconingEvent))
    LOG(WARNING) << "Failed to emit upstart event to stop beaconing";
}

void BleController::EnableDiscovery() {
  auto* adapter = static_cast<AdapterProperties*>(
      bluez_->GetProperties(dbus::ObjectPath(kAdapterPath), kAdapterInterface));
  if (!adapter) return;
  adapter->discoverable.Set(true, [](bool success) {
    if (!success) LOG(WARNING) << "Failed to enable discovery";
  });
}

void BleController::OnDevicePropertyChanged(const dbus::ObjectPath& path) {
  auto* device = static_cast<DeviceProperties*>(
      bluez_->GetProperties(path, kDeviceInterface));
  if (!device) return;
  const bool connected = device->connected.value();
  if (device_connection_callback_) device_connection_callback_(path, connected);
  UpdateIdle(path, !connected && path != connected_device_ &&
                       !(keep_device_ && keep_device_(path)));
  if (!connected) {
    if (path == connected_device_) OnDeviceDisconnected();
    return;
  }
  if (connected_device_.value().empty()) {
    // Any device in range can connect, as often as it likes.
    LOG_LIMITED(INFO) << "Device connected: "
                      << base::Quoted(device->address.value());
    connected_device_ = path;
  }
}

void BleController::UpdateIdle(const dbus::ObjectPath& path, bool idle) {
  auto it = idle_.find(path);
  if (it != idle_.end()) {
    idle_order_.erase(it->second);
    idle_.erase(it);
  }
  if (!idle) return;
  idle_[path] = idle_order_.insert(idle_order_.end(), path);
  while (idle_order_.size() > kMaxIdleDevices) {
    dbus::ObjectPath oldest = idle_order_.front();
    idle_order_.pop_front();
    idle_.erase(oldest);
    bluez_->ForgetObject(oldest);
  }
}

void BleController::OnDeviceDisconnected() {
  LOG_LIMITED(INFO) << "Device disconnected";
  connected_device_ = dbus::ObjectPath();
  if (beaconing_) {
    StopBeaconing();
    StartBeaconing();
  }
}

}  // namespace ap
}  // namespace quorvane
