// The BLE setup service: the GATT service through which the phone sets up
// a new node. The phone reads the setup identifier and model in plain, runs
// the handshake, and then over sealed characteristics reads the node's
// status and group bundle, gives it its WAN settings, a group to join,
// station-mode credentials and a cloud registration ticket, asks for fresh
// mesh credentials and sets a timed light state. Requests that arrive in
// several writes are collected until complete; their outcomes are one-byte
// statuses with notifications. The service also decides from each device
// configuration whether the node advertises.

#ifndef AP_DAEMONS_FLOCKWARDEN_BLE_SETUP_SERVICE_MANAGER_H_
#define AP_DAEMONS_FLOCKWARDEN_BLE_SETUP_SERVICE_MANAGER_H_

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ap-daemons/flockwarden/ble_controller.h"
#include "ap-daemons/flockwarden/ble_security_manager.h"
#include "ap-daemons/flockwarden/gatt_characteristic_adaptor.h"
#include "ap-daemons/flockwarden/gatt_service_adaptor.h"
#include "ap-daemons/flockwarden/group.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/time.h"
#include "platform/base/timer.h"
#include "platform/base/weak_ptr.h"
#include "platform/dbus/object_manager.h"

namespace dbus {
class Bus;
}  // namespace dbus

namespace stavro {
namespace dbus_utils {
class AsyncEventSequencer;
}  // namespace dbus_utils
}  // namespace stavro

namespace org {
namespace salvetto {
namespace Tessaly {
class ManagerProxy;
}  // namespace Tessaly
}  // namespace salvetto
}  // namespace org

namespace quorvane {
namespace ap {

class CloudDevice;
class ConfigurationMonitor;
class KestroClient;
class MeshKeyManager;
class MonitorClient;
class SystemClockClient;

extern const char kBleSetupServiceUuid[];

class BleSetupServiceManager {
 public:
  // The pointers are borrowed from the daemon.
  BleSetupServiceManager(std::shared_ptr<dbus::Bus> bus,
                         const std::string& root_path,
                         ConfigurationMonitor* configuration_monitor,
                         KestroClient* kestro_client, CloudDevice* cloud_device,
                         MeshKeyManager* mesh_key_manager,
                         MonitorClient* monitor_client,
                         SystemClockClient* clock_client);
  BleSetupServiceManager(const BleSetupServiceManager&) = delete;
  BleSetupServiceManager& operator=(const BleSetupServiceManager&) = delete;
  ~BleSetupServiceManager();

  // Exports the application; ten seconds later the handshake gets its
  // secret and BlueZ is asked to serve the service.
  void RegisterDBusObjectsAndStartServiceAsync(
      stavro::dbus_utils::AsyncEventSequencer* sequencer);
  void OnConfigurationChanged(const DeviceConfiguration& configuration);
  // Takes the cloud daemon's device identifier when |name| is "DeviceId";
  // a new one is notified on DeviceId.
  void OnTessalyPropertyChanged(org::salvetto::Tessaly::ManagerProxy* manager,
                                const std::string& name);
  // The update byte of the status value: 2 required, 1 not.
  void SetUpdateRequired(bool required);

  // The characteristic of |uuid|, or null: for tests that write and read
  // characteristics as the phone does, without the bus.
  GattCharacteristicAdaptor* FindCharacteristic(const std::string& uuid) const;

 private:
  using Adaptor = GattCharacteristicAdaptor;

  void OnServiceRegistered();
  void OnConnectionStateChanged(const std::string& state);
  void OnWanLinkChanged(bool link_up);

  bool ReadSetupId(Bytes* value);
  bool ReadModelId(Bytes* value);
  bool WriteOstrel(const Bytes& value);
  bool ReadDeprecatedStatus(Bytes* value);
  bool ReadStatus(Bytes* value);
  // The WAN request: a write of another type starts it over.
  void SetWanType(const std::string& type);
  bool WriteDhcp(const Bytes& value);
  bool WriteWanPart(const char* type, const char* key, const char* log,
                    const char* invalid, const Bytes& value);
  bool ApplyWanRequest();
  bool WriteStationModePart(const char* key, const char* log,
                            const char* invalid, const Bytes& value);
  void SetStationModeStatus(uint8_t status);
  bool ReadStationModeStatus(Bytes* value);
  bool WriteRegisterDevice(const Bytes& value);
  void RegisterDevice();
  void AttemptRegistration();
  void SetRegisterDeviceStatus(uint8_t status);
  bool ReadRegisterDeviceStatus(Bytes* value);
  bool ReadDeviceId(Bytes* value);
  bool ReadGroupConfiguration(Bytes* value);
  bool WriteGroupPart(std::string* held, const char* log, const char* invalid,
                      const Bytes& value);
  bool ReadGroupConfigurationStatus(Bytes* value);
  bool WritePrepareForSetup(const Bytes& value);
  bool WriteSetLedState(const Bytes& value);
  void SetGroupConfigurationStatus(uint8_t status);
  void OnJoinCompleted(JoinResult result);

  std::shared_ptr<dbus::Bus> bus_;
  std::unique_ptr<GattServiceAdaptor> service_;
  // The characteristics go before the service's object manager.
  std::vector<std::unique_ptr<Adaptor>> plain_;
  std::vector<std::unique_ptr<Adaptor>> sealed_;
  std::unique_ptr<BleSecurityManager> security_;
  std::unique_ptr<BleController> controller_;
  Adaptor* setup_id_ = nullptr;
  Adaptor* deprecated_status_ = nullptr;
  Adaptor* group_configuration_status_ = nullptr;
  Adaptor* station_mode_status_ = nullptr;
  Adaptor* register_device_status_ = nullptr;
  Adaptor* device_id_ = nullptr;
  ConfigurationMonitor* configuration_monitor_;
  KestroClient* kestro_client_;
  CloudDevice* cloud_device_;
  MeshKeyManager* mesh_key_manager_;
  SystemClockClient* clock_client_;
  // The sibling daemon's manager object, found through its object manager.
  dbus::ObjectManager::Interface ostrel_interface_;
  dbus::ObjectManager* ostrel_;
  Group group_;
  // Empty until the service starts.
  Bytes setup_id_value_;
  uint8_t connection_status_ = 0;
  uint8_t wan_link_ = 0;
  uint8_t update_ = 0;
  std::string device_id_value_;
  uint8_t group_configuration_status_byte_ = 0;
  nlohmann::json wan_request_ = nlohmann::json::object();
  std::string held_bundle_;
  std::string held_kek_;
  std::string held_mac_;
  nlohmann::json station_mode_request_ = nlohmann::json::object();
  // Empty until the first write of their requests.
  Bytes station_mode_status_value_;
  Bytes register_device_status_value_;
  std::string registration_ticket_;
  base::RepeatingTimer registration_timer_;
  base::TimeTicks registration_deadline_;
  base::WeakPtrFactory<BleSetupServiceManager> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_FLOCKWARDEN_BLE_SETUP_SERVICE_MANAGER_H_
