// Feeds what a phone writes to the BLE setup service's PrepareForSetup
// characteristic: a sealed value of any content, opened with the
// characteristic's write key, then the request for new mesh credentials.
// Checks that a value that does not open, or a request outside set-up (no
// configuration yet, or a configured node), leaves the mesh credentials as
// they were and is refused with an error; that one during set-up makes new
// ones; and that, with no controller on the bus to take them, the write is
// never reported as a success.
//
// Input: one byte of flags (bit 0: the node knows its configuration; bit 1:
// that configuration is of a set-up node, with its SSID and passphrase;
// bit 2: the rest is sealed with the write key here, else it is the sealed
// value as written), then the value.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "ap-daemons/common/configuration_monitor.h"
#include "ap-daemons/common/station_map.h"
#include "ap-daemons/flockwarden/ble_security.h"
#include "ap-daemons/flockwarden/ble_setup_service_manager.h"
#include "ap-daemons/flockwarden/crypto_process.h"
#include "ap-daemons/flockwarden/gatt_characteristic_adaptor.h"
#include "ap-daemons/flockwarden/mesh_key_manager.h"
#include "ap-daemons/flockwarden/time_provider.h"
#include "ap/common/cloud_device.h"
#include "ap/common/tessaly_proxy.h"
#include "ap/proto/storage.pb.h"
#include "fuzz/exit_temp_dir.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/quiet_logging.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"

namespace quorvane {
namespace ap {
namespace {

constexpr char kPrepareForSetupUuid[] = "9FF50B39-76B6-499F-BEBF-CC04B0CE8C18";
const Bytes kKey(32, 0x5a);

using fuzzing::Check;

dbus::ObjectPath Phone() {
  return dbus::ObjectPath("/org/bluez/hci0/dev_02_00_00_00_00_01");
}

// The configuration the controller told, or none yet.
class FixedConfiguration : public ConfigurationMonitor {
 public:
  explicit FixedConfiguration(std::shared_ptr<dbus::Bus> bus)
      : ConfigurationMonitor(std::move(bus)) {}
  const DeviceConfiguration* GetConfiguration() const override {
    return known ? &configuration : nullptr;
  }

  bool known = false;
  DeviceConfiguration configuration;
};

struct Fixture {
  Fixture() {
    fuzzing::QuietLogging();
    // The daemon's cryptography runs in child processes; here it stays in
    // this one.
    quorvane::ap::RunCryptoWorkInThisProcess();
    setenv("AP_FILESYSTEM_ROOT", root.path().c_str(), 1);
    // Never connected: the controller and the cloud daemon are not there.
    bus = std::make_shared<dbus::Bus>();
    monitor = std::make_unique<FixedConfiguration>(bus);
    cloud_object_manager =
        std::make_unique<org::salvetto::Tessaly::ObjectManagerProxy>(bus.get());
    cloud_device = std::make_unique<CloudDevice>(cloud_object_manager.get());
    MeshKeyManagerOptions options;
    options.key_file_path = root.path() + "/mesh_key";
    mesh_key_manager = std::make_unique<MeshKeyManager>(
        bus, cloud_object_manager.get(), &station_map, &time_provider, nullptr,
        monitor.get(), nullptr, nullptr, options);
    service = std::make_unique<BleSetupServiceManager>(
        bus, "/org/salvetto/ap/flockwarden", monitor.get(), nullptr,
        cloud_device.get(), mesh_key_manager.get(), nullptr, nullptr);
    characteristic = service->FindCharacteristic(kPrepareForSetupUuid);
    Check(characteristic != nullptr);
    // As the handshake leaves it for the phone that holds the session.
    characteristic->Enable(kKey, kKey);
    // Every input reaches the opening: the session's sealings a second
    // would refuse most of a fuzzer's inputs as busy.
    characteristic->SetSealingBudget(nullptr);
    characteristic->SetWriteAccessCheck(
        [](const dbus::ObjectPath& device) { return device == Phone(); });
  }

  fuzzing::ExitTempDir root;
  base::MessageLoop loop;
  std::shared_ptr<dbus::Bus> bus;
  std::unique_ptr<FixedConfiguration> monitor;
  std::unique_ptr<org::salvetto::Tessaly::ObjectManagerProxy>
      cloud_object_manager;
  std::unique_ptr<CloudDevice> cloud_device;
  StationMap station_map;
  TimeProvider time_provider;
  std::unique_ptr<MeshKeyManager> mesh_key_manager;
  std::unique_ptr<BleSetupServiceManager> service;
  GattCharacteristicAdaptor* characteristic = nullptr;
};

}  // namespace
}  // namespace ap
}  // namespace quorvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quorvane::ap::Bytes;
  static quorvane::ap::Fixture* fixture = new quorvane::ap::Fixture;
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const Bytes rest(data + 1, data + size);

  fixture->monitor->known = flags & 1;
  fixture->monitor->configuration.Clear();
  if (flags & 2) {
    auto* wireless = fixture->monitor->configuration.mutable_wireless_network();
    wireless->set_ssid("Home");
    wireless->set_primary_psk("passphrase");
  }
  // Each input is the first write of a session of its own: the
  // characteristic refuses a sealed value it took before under the same
  // keys.
  fixture->characteristic->Disable();
  fixture->characteristic->Enable(quorvane::ap::kKey, quorvane::ap::kKey);
  Bytes sealed = rest;
  if (flags & 4) {
    quorvane::ap::Check(quorvane::ap::BleSecurity::Encrypt(
        quorvane::ap::kKey, rest, &sealed, nullptr));
  }
  Bytes opened;
  const bool opens = quorvane::ap::BleSecurity::Decrypt(
      quorvane::ap::kKey, sealed, &opened, nullptr);
  const bool setup = (flags & 1) && !(flags & 2);

  const std::string before =
      fixture->mesh_key_manager->mesh_configuration().SerializeAsString();
  stavro::ErrorPtr error;
  stavro::VariantDictionary options;
  options["device"] = quorvane::ap::Phone();
  const bool written =
      fixture->characteristic->WriteValue(&error, sealed, options);
  const std::string after =
      fixture->mesh_key_manager->mesh_configuration().SerializeAsString();

  // No controller takes the new credentials: never a success.
  quorvane::ap::Check(!written && error);
  if (opens && setup) {
    quorvane::ap::Check(after != before);
  } else {
    quorvane::ap::Check(after == before);
  }
  return 0;
}
