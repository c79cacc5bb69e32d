#ifndef TESTING_FAKES_FAKE_BLUEZ_H_
#define TESTING_FAKES_FAKE_BLUEZ_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/time.h"
#include "platform/dbus/exported_object_manager.h"
#include "platform/dbus/exported_property_set.h"
#include "testing/fakes/fake.h"

namespace aptest {

// BlueZ as a GATT application and a phone see it (service org.bluez):
// an object manager at "/" announcing the adapter /org/bluez/hci0
// (org.bluez.Adapter1: Address, Powered, and Discoverable, writable, false
// at start; a Set records "SetDiscoverable true|false") and the devices
// tests add. The adapter serves org.bluez.GattManager1:
//   RegisterApplication(o root, a{sv} options)
//       records "RegisterApplication ROOT"; reads the caller's managed
//       objects at ROOT and answers once it has them (an error when that
//       read fails); scripted under "RegisterApplication"
//   UnregisterApplication(o root)   records "UnregisterApplication ROOT"
//
// The phone's side, through org.quorvane.ap.Testing.Bluez on
// /org/quorvane/ap/Testing/Bluez:
//   GetCharacteristics() -> a(sos)   UUID, object path and comma-separated
//                                    flags of every characteristic of the
//                                    registered application
//   ReadValue(s address, s uuid) -> ay
//                                    forwards ReadValue to the application
//                                    with the device's object path under
//                                    "device" in the options, as BlueZ does;
//   WriteValue(s address, s uuid, ay value)
//                                    forwards WriteValue the same way;
//   StartNotify(s address, s uuid)   forwards StartNotify;
//   StopNotify(s address, s uuid)    forwards StopNotify;
//                                    the device must be known and
//                                    connected (else
//                                    org.bluez.Error.NotConnected); the
//                                    application's errors come back as they
//                                    are
//   signal Notification(s uuid, ay value)
//                                    a Value change of a characteristic
//                                    while it is notifying, as BlueZ turns
//                                    them into GATT notifications
//   AddDevice(s address, b connected)   a device object
//                                    /org/bluez/hci0/dev_AA_BB_... with
//                                    org.bluez.Device1 (Address, Connected,
//                                    Adapter), announced; a known
//                                    address only sets Connected
//   SetDeviceConnected(s address, b connected)
//   RemoveDevice(s address)          withdrawn (InterfacesRemoved)
//   SetTemporaryDeviceTimeout(u milliseconds)
//                                    as BlueZ does with a temporary
//                                    (unpaired) device, one that is not
//                                    connected is withdrawn this long after
//                                    it disconnected or was last added
//                                    (30 s at start); applies from the
//                                    next change of each device
class FakeBluez : public Fake {
 public:
  static constexpr char kName[] = "bluez";
  static constexpr char kService[] = "org.bluez";
  static constexpr char kAdapterPath[] = "/org/bluez/hci0";
  static constexpr char kAdapterInterface[] = "org.bluez.Adapter1";
  static constexpr char kDeviceInterface[] = "org.bluez.Device1";
  static constexpr char kGattManagerInterface[] = "org.bluez.GattManager1";
  static constexpr char kControlPath[] = "/org/quorvane/ap/Testing/Bluez";
  static constexpr char kControlInterface[] = "org.quorvane.ap.Testing.Bluez";

  explicit FakeBluez(FakeHost* host);
  ~FakeBluez() override;

  std::string name() const override { return kName; }
  bool Start(dbus::Bus* bus) override;

  // The device object path for |address|.
  static std::string DevicePath(const std::string& address);

 private:
  using Handler = void (FakeBluez::*)(dbus::MethodCall*,
                                      dbus::ExportedObject::ResponseSender);
  struct Characteristic {
    std::string uuid;
    dbus::ObjectPath path;
    std::vector<std::string> flags;
    bool notifying = false;
  };
  struct Device;
  class DiscoverableProperty;

  dbus::ExportedObject::MethodCallCallback Bind(Handler handler);
  void HandleRegisterApplication(dbus::MethodCall* call,
                                 dbus::ExportedObject::ResponseSender sender);
  void HandleUnregisterApplication(dbus::MethodCall* call,
                                   dbus::ExportedObject::ResponseSender sender);
  // Takes the application's objects from its GetManagedObjects answer.
  bool ReadApplication(const std::string& owner, dbus::Response* response);
  void OnApplicationPropertiesChanged(const std::string& path,
                                      dbus::Signal* signal);

  void HandleGetCharacteristics(dbus::MethodCall* call,
                                dbus::ExportedObject::ResponseSender sender);
  // Forwards |method| of the characteristic named by the call's second
  // argument for the device named by its first.
  void Forward(dbus::MethodCall* call,
               dbus::ExportedObject::ResponseSender sender,
               const std::string& method, bool with_value, bool with_options);
  void HandleReadValue(dbus::MethodCall* call,
                       dbus::ExportedObject::ResponseSender sender);
  void HandleWriteValue(dbus::MethodCall* call,
                        dbus::ExportedObject::ResponseSender sender);
  void HandleStartNotify(dbus::MethodCall* call,
                         dbus::ExportedObject::ResponseSender sender);
  void HandleStopNotify(dbus::MethodCall* call,
                        dbus::ExportedObject::ResponseSender sender);
  void HandleAddDevice(dbus::MethodCall* call,
                       dbus::ExportedObject::ResponseSender sender);
  void HandleSetDeviceConnected(dbus::MethodCall* call,
                                dbus::ExportedObject::ResponseSender sender);
  void HandleRemoveDevice(dbus::MethodCall* call,
                          dbus::ExportedObject::ResponseSender sender);
  void HandleSetTemporaryDeviceTimeout(
      dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender);
  // Sets Connected and starts or stops the device's removal.
  void SetConnected(Device* device, bool connected);
  void RemoveDevice(const std::string& address);

  // Forgets the registered application and stops watching its owner.
  void DropApplication();
  void WatchApplicationOwner();

  dbus::Bus* bus_ = nullptr;
  std::unique_ptr<dbus::ExportedObjectManager> object_manager_;
  std::unique_ptr<dbus::ExportedPropertySet> adapter_properties_;
  dbus::ExportedValueProperty<std::string> adapter_address_{
      "00:1A:11:00:00:01"};
  dbus::ExportedValueProperty<bool> powered_{true};
  std::unique_ptr<DiscoverableProperty> discoverable_;
  std::string application_owner_;
  dbus::ObjectPath application_root_;
  std::string watched_owner_;
  int owner_listener_ = 0;
  // Tasks posted by the owner's watch outlive nothing but this flag.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<Characteristic> characteristics_;
  std::map<std::string, std::unique_ptr<Device>> devices_;
  base::TimeDelta temporary_timeout_ = base::TimeDelta::Seconds(30);
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_BLUEZ_H_
