// Switches the node's BLE advertising on and off and follows the phone's
// connection. The platform's init jobs run the advertising itself on the
// Upstart events ap-start-ble-beaconing and ap-stop-ble-beaconing; while
// beaconing, BlueZ's adapter hci0 is made discoverable. When the phone that
// was connected goes away, advertising starts over so that it can find the
// node again.

#ifndef AP_DAEMONS_FLOCKWARDEN_BLE_CONTROLLER_H_
#define AP_DAEMONS_FLOCKWARDEN_BLE_CONTROLLER_H_

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "platform/base/weak_ptr.h"
#include "platform/dbus/object_manager.h"
#include "platform/dbus/object_path.h"
#include "platform/dbus/property.h"

namespace dbus {
class Bus;
}  // namespace dbus

namespace quorvane {
namespace ap {

class BleController : public dbus::ObjectManager::Interface {
 public:
  explicit BleController(std::shared_ptr<dbus::Bus> bus);
  BleController(const BleController&) = delete;
  BleController& operator=(const BleController&) = delete;
  ~BleController() override;

  void EnableBeaconing();
  void DisableBeaconing();
  // Called with every device's link state as BlueZ reports it, whichever
  // device is followed; a removed device is reported disconnected.
  using DeviceConnectionCallback =
      std::function<void(const dbus::ObjectPath& device, bool connected)>;
  void SetDeviceConnectionCallback(DeviceConnectionCallback callback) {
    device_connection_callback_ = std::move(callback);
  }

  // Devices that must stay followed while they are not connected (the
  // session's).
  using KeepDeviceQuery = std::function<bool(const dbus::ObjectPath& device)>;
  void SetKeepDeviceQuery(KeepDeviceQuery query) {
    keep_device_ = std::move(query);
  }

  bool beaconing() const { return beaconing_; }

  // The most devices followed at once that are neither connected nor kept:
  // BlueZ tells of every device in range, and one that changes its address
  // comes as a new device each time. The oldest is let go first; should it
  // connect later, its change brings it back.
  static constexpr size_t kMaxIdleDevices = 16;
  size_t idle_devices() const { return idle_order_.size(); }

  // dbus::ObjectManager::Interface:
  std::unique_ptr<dbus::PropertySet> CreateProperties(
      dbus::ObjectProxy* object_proxy, const dbus::ObjectPath& object_path,
      const std::string& interface_name) override;
  void ObjectAdded(const dbus::ObjectPath& object_path,
                   const std::string& interface_name) override;
  void ObjectRemoved(const dbus::ObjectPath& object_path,
                     const std::string& interface_name) override;

 private:
  struct DeviceProperties;
  struct AdapterProperties;

  void StartBeaconing();
  void StopBeaconing();
  void EnableDiscovery();
  void OnDevicePropertyChanged(const dbus::ObjectPath& path);
  void OnDeviceDisconnected();
  // Counts |path| among the idle devices (the newest) or takes it out.
  void UpdateIdle(const dbus::ObjectPath& path, bool idle);

  std::shared_ptr<dbus::Bus> bus_;
  dbus::ObjectManager* bluez_;
  bool beaconing_ = false;
  dbus::ObjectPath connected_device_;
  DeviceConnectionCallback device_connection_callback_;
  KeepDeviceQuery keep_device_;
  // Idle devices, oldest first.
  std::list<dbus::ObjectPath> idle_order_;
  std::map<dbus::ObjectPath, std::list<dbus::ObjectPath>::iterator> idle_;
  base::WeakPtrFactory<BleController> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_FLOCKWARDEN_BLE_CONTROLLER_H_
