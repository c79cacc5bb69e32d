#include "testing/fakes/fake_bluez.h"

#include <utility>

#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/base/timer.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "platform/dbus/values.h"

namespace aptest {

namespace {

constexpr char kCharacteristicInterface[] = "org.bluez.GattCharacteristic1";
constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";
constexpr char kBluezFailed[] = "org.bluez.Error.Failed";

// The options BlueZ passes with a read or write: the device it came from.
void AppendDeviceOptions(dbus::MessageWriter* writer,
                         const dbus::ObjectPath& device) {
  dbus::MessageWriter options(nullptr);
  writer->OpenArray("{sv}", &options);
  dbus::MessageWriter entry(nullptr);
  options.OpenDictEntry(&entry);
  entry.AppendString("device");
  entry.AppendVariantOfObjectPath(device);
  options.CloseContainer(&entry);
  writer->CloseContainer(&options);
}

// Copies the call so that an asynchronous answer can still reply to it.
std::shared_ptr<dbus::MethodCall> KeepCall(dbus::MethodCall* call) {
  return std::shared_ptr<dbus::MethodCall>(
      dbus::MethodCall::FromRawMessage(call->raw_message()));
}

std::unique_ptr<dbus::Response> ForwardError(dbus::MethodCall* call,
                                             dbus::ErrorResponse* error) {
  if (!error) {
    return dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_NO_REPLY,
                                               "No reply from application");
  }
  std::string text;
  dbus::MessageReader(error).PopString(&text);
  return dbus::ErrorResponse::FromMethodCall(call, error->GetErrorName(), text);
}

}  // namespace

// Discoverable as a client sets it: recorded, then taken.
class FakeBluez::DiscoverableProperty
    : public dbus::ExportedValueProperty<bool> {
 public:
  explicit DiscoverableProperty(FakeBluez* fake) : fake_(fake) {
    set_writable(true);
  }
  bool SetFromReader(dbus::MessageReader* reader, std::string* error_name,
                     std::string* error_message) override {
    if (!ExportedValueProperty<bool>::SetFromReader(reader, error_name,
                                                    error_message)) {
      return false;
    }
    fake_->Record(std::string("SetDiscoverable ") +
                  (value() ? "true" : "false"));
    return true;
  }

 private:
  FakeBluez* fake_;
};

struct FakeBluez::Device {
  std::string address_text;
  dbus::ObjectPath path;
  std::unique_ptr<dbus::ExportedPropertySet> properties;
  dbus::ExportedValueProperty<std::string> address;
  dbus::ExportedValueProperty<bool> connected;
  dbus::ExportedValueProperty<dbus::ObjectPath> adapter;
  // Withdraws a temporary device that is not connected.
  base::OneShotTimer removal;
};

FakeBluez::FakeBluez(FakeHost* host)
    : Fake(host), discoverable_(std::make_unique<DiscoverableProperty>(this)) {}

FakeBluez::~FakeBluez() {
  *alive_ = false;
  DropApplication();
}

void FakeBluez::WatchApplicationOwner() {
  if (owner_listener_) {
    bus_->UnlistenForServiceOwnerChange(watched_owner_, owner_listener_);
  }
  watched_owner_ = application_owner_;
  const std::string owner = application_owner_;
  // BlueZ drops an application whose owner leaves the bus: a phone then
  // finds no characteristic until the next registration, never a call to
  // a name that is gone. Handled from a task: the bus is still walking
  // its listeners.
  auto gone = [this, owner, alive = alive_] {
    base::MessageLoop::current()->PostTask([this, owner, alive] {
      if (*alive && application_owner_ == owner) {
        DropApplication();
      }
    });
  };
  owner_listener_ = bus_->ListenForServiceOwnerChange(
      owner, [gone](const std::string& new_owner) {
        if (new_owner.empty()) gone();
      });
  // It may have gone before the bus was asked to tell us.
  bus_->GetServiceOwner(owner, [gone](const std::string& current) {
    if (current.empty()) gone();
  });
}

void FakeBluez::DropApplication() {
  characteristics_.clear();
  application_owner_.clear();
  application_root_ = dbus::ObjectPath();
  if (owner_listener_) {
    bus_->UnlistenForServiceOwnerChange(watched_owner_, owner_listener_);
    owner_listener_ = 0;
  }
}

std::string FakeBluez::DevicePath(const std::string& address) {
  std::string suffix = address;
  for (char& c : suffix) {
    if (c == ':') c = '_';
  }
  return std::string(kAdapterPath) + "/dev_" + suffix;
}

dbus::ExportedObject::MethodCallCallback FakeBluez::Bind(Handler handler) {
  return [this, handler](dbus::MethodCall* call,
                         dbus::ExportedObject::ResponseSender sender) {
    (this->*handler)(call, std::move(sender));
  };
}

bool FakeBluez::Start(dbus::Bus* bus) {
  bus_ = bus;
  object_manager_ =
      std::make_unique<dbus::ExportedObjectManager>(bus, dbus::ObjectPath("/"));
  if (!object_manager_->RegisterAndBlock()) return false;

  const dbus::ObjectPath adapter_path(kAdapterPath);
  dbus::ExportedObject* adapter = bus->GetExportedObject(adapter_path);
  adapter_properties_ = std::make_unique<dbus::ExportedPropertySet>(adapter);
  adapter_properties_->RegisterProperty(kAdapterInterface, "Address",
                                        &adapter_address_);
  adapter_properties_->RegisterProperty(kAdapterInterface, "Powered",
                                        &powered_);
  adapter_properties_->RegisterProperty(kAdapterInterface, "Discoverable",
                                        discoverable_.get());
  if (!adapter_properties_->ExportAndBlock() ||
      !adapter->ExportMethodAndBlock(
          kGattManagerInterface, "RegisterApplication",
          Bind(&FakeBluez::HandleRegisterApplication)) ||
      !adapter->ExportMethodAndBlock(
          kGattManagerInterface, "UnregisterApplication",
          Bind(&FakeBluez::HandleUnregisterApplication))) {
    return false;
  }
  object_manager_->ClaimInterface(
      adapter_path, kAdapterInterface, [this](dbus::MessageWriter* writer) {
        adapter_properties_->AppendPropertiesToArrayWriter(kAdapterInterface,
                                                           writer);
      });
  object_manager_->ClaimInterface(adapter_path, kGattManagerInterface,
                                  [](dbus::MessageWriter*) {});

  dbus::ExportedObject* control =
      bus->GetExportedObject(dbus::ObjectPath(kControlPath));
  const std::pair<const char*, Handler> methods[] = {
      {"GetCharacteristics", &FakeBluez::HandleGetCharacteristics},
      {"ReadValue", &FakeBluez::HandleReadValue},
      {"WriteValue", &FakeBluez::HandleWriteValue},
      {"StartNotify", &FakeBluez::HandleStartNotify},
      {"StopNotify", &FakeBluez::HandleStopNotify},
      {"AddDevice", &FakeBluez::HandleAddDevice},
      {"SetDeviceConnected", &FakeBluez::HandleSetDeviceConnected},
      {"RemoveDevice", &FakeBluez::HandleRemoveDevice},
      {"SetTemporaryDeviceTimeout",
       &FakeBluez::HandleSetTemporaryDeviceTimeout},
  };
  for (const auto& [method, handler] : methods) {
    if (!control->ExportMethodAndBlock(kControlInterface, method,
                                       Bind(handler))) {
      return false;
    }
  }
  return bus->RequestOwnershipAndBlock(kService);
}

void FakeBluez::HandleRegisterApplication(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  dbus::ObjectPath root;
  if (!dbus::MessageReader(call).PopObjectPath(&root)) {
    sender(dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_INVALID_ARGS,
                                               "Expected (o a{sv})"));
    return;
  }
  Record("RegisterApplication " + root.value());
  if (!host()
           ->FindScript(name(), "RegisterApplication", root.value())
           .empty()) {
    // A scripted answer (an error, a delay, no reply) as any fake gives it.
    Answer(
        call, std::move(sender), "RegisterApplication", root.value(),
        [](dbus::MethodCall* c) { return dbus::Response::FromMethodCall(c); });
    return;
  }
  const std::string owner = call->GetSender();
  std::shared_ptr<dbus::MethodCall> kept = KeepCall(call);
  dbus::ObjectProxy* application = bus_->GetObjectProxy(owner, root);
  dbus::MethodCall get(*application, dbus::kObjectManagerInterface,
                       dbus::kObjectManagerGetManagedObjects);
  application->CallMethodWithErrorCallback(
      &get, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT,
      [this, kept, sender, owner, root](dbus::Response* response) {
        if (!ReadApplication(owner, response)) {
          sender(dbus::ErrorResponse::FromMethodCall(
              kept.get(), kBluezFailed, "Invalid application objects"));
          return;
        }
        application_owner_ = owner;
        application_root_ = root;
        WatchApplicationOwner();
        sender(dbus::Response::FromMethodCall(kept.get()));
      },
      [this, kept, sender](dbus::ErrorResponse* error) {
        Record("RegisterApplication failed: no managed objects");
        sender(ForwardError(kept.get(), error));
      });
}

bool FakeBluez::ReadApplication(const std::string& owner,
                                dbus::Response* response) {
  std::vector<Characteristic> characteristics;
  dbus::MessageReader reader(response);
  dbus::MessageReader objects(nullptr);
  if (!reader.PopArray(&objects)) return false;
  while (objects.HasMoreData()) {
    dbus::MessageReader object(nullptr);
    dbus::ObjectPath path;
    dbus::MessageReader interfaces(nullptr);
    if (!objects.PopDictEntry(&object) || !object.PopObjectPath(&path) ||
        !object.PopArray(&interfaces)) {
      return false;
    }
    while (interfaces.HasMoreData()) {
      dbus::MessageReader interface_entry(nullptr);
      std::string interface_name;
      dbus::MessageReader properties(nullptr);
      if (!interfaces.PopDictEntry(&interface_entry) ||
          !interface_entry.PopString(&interface_name) ||
          !interface_entry.PopArray(&properties)) {
        return false;
      }
      if (interface_name != kCharacteristicInterface) continue;
      Characteristic characteristic;
      characteristic.path = path;
      while (properties.HasMoreData()) {
        dbus::MessageReader property(nullptr);
        std::string property_name;
        if (!properties.PopDictEntry(&property) ||
            !property.PopString(&property_name)) {
          return false;
        }
        dbus::MessageReader value(nullptr);
        if (!property.PopVariant(&value)) return false;
        if (property_name == "UUID") {
          value.PopString(&characteristic.uuid);
        } else if (property_name == "Flags") {
          value.PopArrayOfStrings(&characteristic.flags);
        } else if (property_name == "Notifying") {
          value.PopBool(&characteristic.notifying);
        }
      }
      characteristics.push_back(characteristic);
    }
  }
  characteristics_ = std::move(characteristics);
  for (const Characteristic& characteristic : characteristics_) {
    const std::string path = characteristic.path.value();
    bus_->GetObjectProxy(owner, characteristic.path)
        ->ConnectToSignal(
            kPropertiesInterface, "PropertiesChanged",
            [this, path](dbus::Signal* signal) {
              OnApplicationPropertiesChanged(path, signal);
            },
            [](const std::string&, const std::string&, bool) {});
  }
  return true;
}

void FakeBluez::OnApplicationPropertiesChanged(const std::string& path,
                                               dbus::Signal* signal) {
  Characteristic* characteristic = nullptr;
  for (Characteristic& candidate : characteristics_) {
    if (candidate.path.value() == path) characteristic = &candidate;
  }
  if (!characteristic) return;
  dbus::MessageReader reader(signal);
  std::string interface_name;
  dbus::MessageReader changed(nullptr);
  if (!reader.PopString(&interface_name) ||
      interface_name != kCharacteristicInterface ||
      !reader.PopArray(&changed)) {
    return;
  }
  std::vector<uint8_t> value;
  bool value_changed = false;
  while (changed.HasMoreData()) {
    dbus::MessageReader entry(nullptr);
    std::string property_name;
    dbus::MessageReader variant(nullptr);
    if (!changed.PopDictEntry(&entry) || !entry.PopString(&property_name) ||
        !entry.PopVariant(&variant)) {
      return;
    }
    if (property_name == "Notifying") {
      variant.PopBool(&characteristic->notifying);
    } else if (property_name == "Value") {
      value_changed = variant.PopArrayOfBytesAsVector(&value);
    }
  }
  if (!value_changed || !characteristic->notifying) return;
  dbus::Signal notification(kControlInterface, "Notification");
  dbus::MessageWriter writer(&notification);
  writer.AppendString(characteristic->uuid);
  writer.AppendArrayOfBytes(value);
  bus_->GetExportedObject(dbus::ObjectPath(kControlPath))
      ->SendSignal(&notification);
}

void FakeBluez::HandleUnregisterApplication(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  dbus::ObjectPath root;
  dbus::MessageReader(call).PopObjectPath(&root);
  Record("UnregisterApplication " + root.value());
  Answer(call, std::move(sender), "UnregisterApplication", root.value(),
         [this, root](dbus::MethodCall* c) {
           if (root == application_root_) DropApplication();
           return dbus::Response::FromMethodCall(c);
         });
}

void FakeBluez::HandleGetCharacteristics(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  std::unique_ptr<dbus::Response> response =
      dbus::Response::FromMethodCall(call);
  dbus::MessageWriter writer(response.get());
  dbus::MessageWriter array(nullptr);
  writer.OpenArray("(sos)", &array);
  for (const Characteristic& characteristic : characteristics_) {
    dbus::MessageWriter entry(nullptr);
    array.OpenStruct(&entry);
    entry.AppendString(characteristic.uuid);
    entry.AppendObjectPath(characteristic.path);
    entry.AppendString(base::JoinString(characteristic.flags, ","));
    array.CloseContainer(&entry);
  }
  writer.CloseContainer(&array);
  sender(std::move(response));
}

void FakeBluez::Forward(dbus::MethodCall* call,
                        dbus::ExportedObject::ResponseSender sender,
                        const std::string& method, bool with_value,
                        bool with_options) {
  dbus::MessageReader reader(call);
  std::string address, uuid;
  std::vector<uint8_t> value;
  if (!reader.PopString(&address) || !reader.PopString(&uuid) ||
      (with_value && !reader.PopArrayOfBytesAsVector(&value))) {
    sender(dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_INVALID_ARGS,
                                               "Bad arguments"));
    return;
  }
  auto device = devices_.find(address);
  if (device == devices_.end() || !device->second->connected.value()) {
    sender(dbus::ErrorResponse::FromMethodCall(
        call, "org.bluez.Error.NotConnected", "Not connected"));
    return;
  }
  const Characteristic* characteristic = nullptr;
  for (const Characteristic& candidate : characteristics_) {
    if (candidate.uuid == uuid) characteristic = &candidate;
  }
  if (!characteristic || application_owner_.empty()) {
    sender(dbus::ErrorResponse::FromMethodCall(
        call, "org.bluez.Error.DoesNotExist", "No characteristic " + uuid));
    return;
  }
  dbus::ObjectProxy* application =
      bus_->GetObjectProxy(application_owner_, characteristic->path);
  dbus::MethodCall forwarded(*application, kCharacteristicInterface, method);
  dbus::MessageWriter writer(&forwarded);
  if (with_value) writer.AppendArrayOfBytes(value);
  if (with_options) AppendDeviceOptions(&writer, device->second->path);
  std::shared_ptr<dbus::MethodCall> kept = KeepCall(call);
  const std::string path = characteristic->path.value();
  application->CallMethodWithErrorCallback(
      &forwarded, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT,
      [this, kept, sender, method, path](dbus::Response* response) {
        std::unique_ptr<dbus::Response> reply =
            dbus::Response::FromMethodCall(kept.get());
        if (method == "ReadValue") {
          std::vector<uint8_t> bytes;
          dbus::MessageReader(response).PopArrayOfBytesAsVector(&bytes);
          dbus::MessageWriter(reply.get()).AppendArrayOfBytes(bytes);
        }
        // Notifications follow from the call's success, whether or not
        // the application announced Notifying.
        for (Characteristic& characteristic : characteristics_) {
          if (characteristic.path.value() != path) continue;
          if (method == "StartNotify") characteristic.notifying = true;
          if (method == "StopNotify") characteristic.notifying = false;
        }
        sender(std::move(reply));
      },
      [kept, sender](dbus::ErrorResponse* error) {
        sender(ForwardError(kept.get(), error));
      });
}

void FakeBluez::HandleReadValue(dbus::MethodCall* call,
                                dbus::ExportedObject::ResponseSender sender) {
  Forward(call, std::move(sender), "ReadValue", false, true);
}

void FakeBluez::HandleWriteValue(dbus::MethodCall* call,
                                 dbus::ExportedObject::ResponseSender sender) {
  Forward(call, std::move(sender), "WriteValue", true, true);
}

void FakeBluez::HandleStartNotify(dbus::MethodCall* call,
                                  dbus::ExportedObject::ResponseSender sender) {
  Forward(call, std::move(sender), "StartNotify", false, false);
}

void FakeBluez::HandleStopNotify(dbus::MethodCall* call,
                                 dbus::ExportedObject::ResponseSender sender) {
  Forward(call, std::move(sender), "StopNotify", false, false);
}

void FakeBluez::HandleAddDevice(dbus::MethodCall* call,
                                dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string address;
  bool connected = false;
  if (!reader.PopString(&address) || !reader.PopBool(&connected)) {
    sender(dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_INVALID_ARGS,
                                               "Expected (s b)"));
    return;
  }
  Record("AddDevice " + address);
  // A device BlueZ knows already (a phone that comes back) keeps its object.
  if (devices_.count(address)) {
    SetConnected(devices_[address].get(), connected);
    sender(dbus::Response::FromMethodCall(call));
    return;
  }
  auto device = std::make_unique<Device>();
  device->address_text = address;
  device->path = dbus::ObjectPath(DevicePath(address));
  device->address.SetValue(address);
  device->connected.SetValue(connected);
  device->adapter.SetValue(dbus::ObjectPath(kAdapterPath));
  device->properties = std::make_unique<dbus::ExportedPropertySet>(
      bus_->GetExportedObject(device->path));
  device->properties->RegisterProperty(kDeviceInterface, "Address",
                                       &device->address);
  device->properties->RegisterProperty(kDeviceInterface, "Connected",
                                       &device->connected);
  device->properties->RegisterProperty(kDeviceInterface, "Adapter",
                                       &device->adapter);
  if (!device->properties->ExportAndBlock()) {
    sender(dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_FAILED,
                                               "Export failed"));
    return;
  }
  Device* raw = device.get();
  devices_[address] = std::move(device);
  object_manager_->ClaimInterface(
      raw->path, kDeviceInterface, [raw](dbus::MessageWriter* writer) {
        raw->properties->AppendPropertiesToArrayWriter(kDeviceInterface,
                                                       writer);
      });
  SetConnected(raw, connected);
  sender(dbus::Response::FromMethodCall(call));
}

void FakeBluez::HandleSetDeviceConnected(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string address;
  bool connected = false;
  if (!reader.PopString(&address) || !reader.PopBool(&connected) ||
      !devices_.count(address)) {
    sender(dbus::ErrorResponse::FromMethodCall(
        call, DBUS_ERROR_INVALID_ARGS, "Expected (s b) of a known device"));
    return;
  }
  SetConnected(devices_[address].get(), connected);
  sender(dbus::Response::FromMethodCall(call));
}

void FakeBluez::SetConnected(Device* device, bool connected) {
  device->connected.SetValue(connected);
  if (connected) {
    device->removal.Stop();
    return;
  }
  // The timer is the device's own and goes with it.
  device->removal.Start(temporary_timeout_,
                        [this, address = device->address_text] {
                          Record("Withdrawn " + address);
                          RemoveDevice(address);
                        });
}

void FakeBluez::HandleSetTemporaryDeviceTimeout(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  uint32_t milliseconds = 0;
  if (!dbus::MessageReader(call).PopUint32(&milliseconds)) {
    sender(dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_INVALID_ARGS,
                                               "Expected (u)"));
    return;
  }
  temporary_timeout_ = base::TimeDelta::Milliseconds(milliseconds);
  sender(dbus::Response::FromMethodCall(call));
}

void FakeBluez::HandleRemoveDevice(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  std::string address;
  if (!dbus::MessageReader(call).PopString(&address) ||
      !devices_.count(address)) {
    sender(dbus::ErrorResponse::FromMethodCall(
        call, DBUS_ERROR_INVALID_ARGS, "Expected (s) of a known device"));
    return;
  }
  Record("RemoveDevice " + address);
  RemoveDevice(address);
  sender(dbus::Response::FromMethodCall(call));
}

void FakeBluez::RemoveDevice(const std::string& address) {
  auto it = devices_.find(address);
  if (it == devices_.end()) return;
  std::unique_ptr<Device> device = std::move(it->second);
  devices_.erase(it);
  object_manager_->ReleaseInterface(device->path, kDeviceInterface);
  device->properties.reset();
  bus_->UnregisterExportedObject(device->path);
  // |device| may be the one whose timer runs this: it goes once the timer's
  // task has returned.
  base::MessageLoop::current()->PostTask(
      [gone = std::shared_ptr<Device>(std::move(device))] {});
}

}  // namespace aptest
