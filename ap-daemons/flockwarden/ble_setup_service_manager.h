// The BLE setup service: the GATT service through which the phone sets up
// a new node. The phone reads the setup identifier and model in plain, runs
// the handshake, and then over sealed characteristics reads the connection
// status and the node's group bundle, hands over a group to join, asks for
// fresh mesh credentials and sets a timed light state. The service also
// decides from each device configuration whether the node advertises.

#ifndef AP_DAEMONS_FLOCKWARDEN_BLE_SETUP_SERVICE_MANAGER_H_
#define AP_DAEMONS_FLOCKWARDEN_BLE_SETUP_SERVICE_MANAGER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/flockwarden/ble_controller.h"
#include "ap-daemons/flockwarden/ble_security_manager.h"
#include "ap-daemons/flockwarden/gatt_characteristic_adaptor.h"
#include "ap-daemons/flockwarden/gatt_service_adaptor.h"
#include "ap-daemons/flockwarden/group.h"
#include "ap/proto/storage.pb.h"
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

namespace quorvane {
namespace ap {

class CloudDevice;
class ConfigurationMonitor;
class KestroClient;
class MeshKeyManager;
class MonitorClient;

extern const char kBleSetupServiceUuid[];

class BleSetupServiceManager {
 public:
  // The pointers are borrowed from the daemon.
  BleSetupServiceManager(std::shared_ptr<dbus::Bus> bus,
                         const std::string& root_path,
                         ConfigurationMonitor* configuration_monitor,
                         KestroClient* kestro_client, CloudDevice* cloud_device,
                         MeshKeyManager* mesh_key_manager,
                         MonitorClient* monitor_client);
  BleSetupServiceManager(const BleSetupServiceManager&) = delete;
  BleSetupServiceManager& operator=(const BleSetupServiceManager&) = delete;
  ~BleSetupServiceManager();

  // Exports the application; ten seconds later the handshake gets its
  // secret and BlueZ is asked to serve the service.
  void RegisterDBusObjectsAndStartServiceAsync(
      stavro::dbus_utils::AsyncEventSequencer* sequencer);
  void OnConfigurationChanged(const DeviceConfiguration& configuration);

 private:
  using Adaptor = GattCharacteristicAdaptor;

  void OnServiceRegistered();
  void OnConnectionStateChanged(const std::string& state);

  bool ReadSetupId(Bytes* value);
  bool ReadModelId(Bytes* value);
  bool WriteOstrel(const Bytes& value);
  bool ReadDeprecatedStatus(Bytes* value);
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
  ConfigurationMonitor* configuration_monitor_;
  KestroClient* kestro_client_;
  CloudDevice* cloud_device_;
  MeshKeyManager* mesh_key_manager_;
  // The sibling daemon's manager object, found through its object manager.
  dbus::ObjectManager::Interface ostrel_interface_;
  dbus::ObjectManager* ostrel_;
  Group group_;
  // Empty until the service starts.
  Bytes setup_id_value_;
  uint8_t connection_status_ = 0;
  uint8_t group_configuration_status_byte_ = 0;
  std::string held_bundle_;
  std::string held_kek_;
  std::string held_mac_;
  base::WeakPtrFactory<BleSetupServiceManager> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_FLOCKWARDEN_BLE_SETUP_SERVICE_MANAGER_H_
