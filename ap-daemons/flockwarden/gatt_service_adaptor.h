// The GATT service of an external BlueZ application: the application's
// object manager at its root path, the service object (org.bluez.GattService1)
// below it and the characteristics below that, and the registration of the
// application with BlueZ's GATT manager on hci0.

#ifndef AP_DAEMONS_FLOCKWARDEN_GATT_SERVICE_ADAPTOR_H_
#define AP_DAEMONS_FLOCKWARDEN_GATT_SERVICE_ADAPTOR_H_

#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/flockwarden/gatt_characteristic_adaptor.h"
#include "platform/base/weak_ptr.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/object_path.h"
#include "platform/stavro/dbus/async_event_sequencer.h"
#include "platform/stavro/dbus/dbus_object.h"
#include "platform/stavro/dbus/exported_object_manager.h"
#include "platform/stavro/dbus/exported_property.h"

namespace quorvane {
namespace ap {

extern const char kGattServiceInterface[];
extern const char kBluezService[];
extern const char kBluezAdapterPath[];
extern const char kGattManagerInterface[];

class GattServiceAdaptor {
 public:
  GattServiceAdaptor(const std::string& root_path,
                     const std::string& service_suffix,
                     const std::string& uuid);
  GattServiceAdaptor(const GattServiceAdaptor&) = delete;
  GattServiceAdaptor& operator=(const GattServiceAdaptor&) = delete;
  virtual ~GattServiceAdaptor();

  // Exports the object manager, the service and |characteristics| in that
  // order; a failed export stops the process. The characteristics must be
  // destroyed before the service: they withdraw from its object manager.
  void RegisterAsync(
      const std::shared_ptr<dbus::Bus>& bus,
      stavro::dbus_utils::AsyncEventSequencer* sequencer,
      const std::vector<GattCharacteristicAdaptor*>& characteristics);
  // Asks BlueZ to serve the application, and again whenever BlueZ starts
  // anew (its name gets a new owner): a restarted BlueZ knows no
  // application. Without it there is no set-up over the air, so a refusal
  // is logged as an error.
  void RegisterApplication();

  const dbus::ObjectPath& root_path() const { return root_path_; }
  const dbus::ObjectPath& service_path() const { return service_path_; }

 private:
  void SendRegisterApplication();

  stavro::dbus_utils::ExportedProperty<std::string> uuid_;
  stavro::dbus_utils::ExportedProperty<bool> primary_;
  dbus::ObjectPath root_path_;
  dbus::ObjectPath service_path_;
  std::unique_ptr<stavro::dbus_utils::ExportedObjectManager> object_manager_;
  std::unique_ptr<stavro::dbus_utils::DBusObject> dbus_object_;
  std::shared_ptr<dbus::Bus> bus_;
  // Follows BlueZ's owner once the application was first registered.
  int bluez_listener_ = -1;
  base::WeakPtrFactory<GattServiceAdaptor> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_FLOCKWARDEN_GATT_SERVICE_ADAPTOR_H_
