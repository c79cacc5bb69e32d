// One characteristic of an external GATT application, as BlueZ's D-Bus GATT
// interface sees it (org.bluez.GattCharacteristic1). The characteristic's
// meaning lives in its read and write handlers; this class answers BlueZ's
// calls, publishes the value and, once it holds keys, seals every value it
// sends with the read key and opens every written value with the write key.

#ifndef AP_DAEMONS_FLOCKWARDEN_GATT_CHARACTERISTIC_ADAPTOR_H_
#define AP_DAEMONS_FLOCKWARDEN_GATT_CHARACTERISTIC_ADAPTOR_H_

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/flockwarden/encryption.h"
#include "platform/dbus/object_path.h"
#include "platform/stavro/dbus/async_event_sequencer.h"
#include "platform/stavro/dbus/dbus_object.h"
#include "platform/stavro/dbus/exported_object_manager.h"
#include "platform/stavro/dbus/exported_property.h"
#include "platform/stavro/error.h"
#include "platform/stavro/variant_dictionary.h"

namespace quorvane {
namespace ap {

extern const char kGattCharacteristicInterface[];
extern const char kBluezErrorNotPermitted[];

class GattCharacteristicAdaptor {
 public:
  using ReadHandler = std::function<bool(Bytes* value)>;
  using WriteHandler = std::function<bool(const Bytes& value)>;
  // Whether the device (BlueZ's object path of the peer; empty when BlueZ
  // named none) may read or write now. Asked before a value is sealed or a
  // written value is opened.
  using AccessCheck = std::function<bool(const dbus::ObjectPath& device)>;
  // Told of every read and write, with its device, before it is served.
  using AccessObserver = std::function<void(const dbus::ObjectPath& device)>;

  // The most sealed writes one pair of keys takes: each is remembered so
  // that its repeat is refused.
  static constexpr size_t kMaxSealedWrites = 256;
  // The most written values that do not open one write key takes: each
  // costs a cryptography process, and the phone sends none.
  static constexpr size_t kMaxFailedOpenings = 16;

  // Write-only ("write").
  GattCharacteristicAdaptor(const std::string& uuid,
                            const std::string& path_suffix,
                            const dbus::ObjectPath& service_path,
                            WriteHandler write_handler);
  // Readable ("read", and "notify" when |notifications| is set).
  GattCharacteristicAdaptor(const std::string& uuid,
                            const std::string& path_suffix,
                            const dbus::ObjectPath& service_path,
                            bool notifications, ReadHandler read_handler);
  // Read-write ("read", "write", and "notify" when allowed).
  GattCharacteristicAdaptor(const std::string& uuid,
                            const std::string& path_suffix,
                            const dbus::ObjectPath& service_path,
                            bool notifications, ReadHandler read_handler,
                            WriteHandler write_handler);
  GattCharacteristicAdaptor(const GattCharacteristicAdaptor&) = delete;
  GattCharacteristicAdaptor& operator=(const GattCharacteristicAdaptor&) =
      delete;
  virtual ~GattCharacteristicAdaptor();

  // Exports the characteristic under |object_manager|; a failed export
  // stops the process.
  void RegisterAsync(stavro::dbus_utils::ExportedObjectManager* object_manager,
                     stavro::dbus_utils::AsyncEventSequencer* sequencer);

  // BlueZ's methods. Of the options only "device" is used (an offset is
  // not): a read returns the whole value, a write replaces it.
  virtual bool ReadValue(stavro::ErrorPtr* error,
                         const stavro::VariantDictionary& options,
                         std::vector<uint8_t>* value);
  virtual bool WriteValue(stavro::ErrorPtr* error,
                          const std::vector<uint8_t>& value,
                          const stavro::VariantDictionary& options);
  virtual bool StartNotify(stavro::ErrorPtr* error);
  virtual bool StopNotify(stavro::ErrorPtr* error);

  // Serves reads and writes from now on; an empty key means plain values in
  // that direction. Publishes the last plain value again. The sealed
  // writes taken so far stay refused unless the write key changes.
  virtual void Enable(const Bytes& read_key, const Bytes& write_key);
  // As Enable, with the last plain value (plain_value()) already sealed
  // with |read_key|: the secured characteristics' values are sealed
  // together, in one cryptography process.
  void EnableSealed(const Bytes& read_key, const Bytes& write_key,
                    const Bytes& sealed_value);
  // Refuses reads and writes, forgets the keys and the sealed writes taken
  // under them, and empties the published value; the plain value is kept
  // for the next Enable.
  virtual void Disable();
  // Records |value| and publishes it (sealed with the read key when there
  // is one); a published change reaches a subscribed phone as a
  // notification.
  void UpdateValue(const Bytes& value);
  // A read or write the check refuses fails with "Not permitted" (BlueZ's
  // org.bluez.Error.NotPermitted) and reaches neither the key nor the
  // handler.
  void SetReadAccessCheck(AccessCheck check) {
    read_access_check_ = std::move(check);
  }
  void SetWriteAccessCheck(AccessCheck check) {
    write_access_check_ = std::move(check);
  }
  // Asked before a read is sealed or a write opened, each in a cryptography
  // process of its own: a refusal fails the read or write with "Busy; try
  // again later".
  void SetSealingBudget(AccessCheck check) {
    sealing_budget_ = std::move(check);
  }
  void SetAccessObserver(AccessObserver observer) {
    access_observer_ = std::move(observer);
  }
  // The device of the read or write being handled, for its handler.
  const dbus::ObjectPath& handled_device() const { return handled_device_; }

  const std::string& uuid() const { return uuid_.value(); }
  const dbus::ObjectPath& object_path() const { return object_path_; }
  bool enabled() const { return enabled_; }
  const std::vector<uint8_t>& published_value() const { return value_.value(); }
  const Bytes& plain_value() const { return plain_value_; }
  bool notifying() const { return notifying_.value(); }

 private:
  GattCharacteristicAdaptor(const std::string& uuid,
                            const std::string& path_suffix,
                            const dbus::ObjectPath& service_path,
                            bool notifications);
  bool SetNotifying(stavro::ErrorPtr* error, bool notifying,
                    const char* warning);
  void ForgetSealedWrites();
  void SetKeys(const Bytes& read_key, const Bytes& write_key);

  stavro::dbus_utils::ExportedProperty<std::string> uuid_;
  stavro::dbus_utils::ExportedProperty<dbus::ObjectPath> service_;
  stavro::dbus_utils::ExportedProperty<std::vector<uint8_t>> value_;
  stavro::dbus_utils::ExportedProperty<bool> notifying_;
  stavro::dbus_utils::ExportedProperty<std::vector<std::string>> flags_;
  dbus::ObjectPath object_path_;
  bool notifications_allowed_;
  ReadHandler read_handler_;
  WriteHandler write_handler_;
  AccessCheck read_access_check_;
  AccessCheck write_access_check_;
  AccessCheck sealing_budget_;
  AccessObserver access_observer_;
  dbus::ObjectPath handled_device_;
  bool enabled_ = false;
  Bytes read_key_;
  Bytes write_key_;
  // The IVs of the sealed values that opened with the write key, in the
  // order they came: a sealed value is sent once, so a repeat is a replay.
  std::vector<std::array<uint8_t, kEncryptionIvLength>> sealed_writes_;
  // Written values that did not open with the write key.
  size_t failed_openings_ = 0;
  Bytes plain_value_;
  std::unique_ptr<stavro::dbus_utils::DBusObject> dbus_object_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_FLOCKWARDEN_GATT_CHARACTERISTIC_ADAPTOR_H_
