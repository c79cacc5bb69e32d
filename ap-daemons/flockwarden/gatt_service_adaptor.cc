#include "ap-daemons/flockwarden/gatt_service_adaptor.h"

#include "platform/base/logging.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"

namespace quorvane {
namespace ap {

const char kGattServiceInterface[] = "org.bluez.GattService1";
const char kBluezService[] = "org.bluez";
const char kBluezAdapterPath[] = "/org/bluez/hci0";
const char kGattManagerInterface[] = "org.bluez.GattManager1";

GattServiceAdaptor::GattServiceAdaptor(const std::string& root_path,
                                       const std::string& service_suffix,
                                       const std::string& uuid)
    : root_path_(root_path), service_path_(root_path + service_suffix) {
  uuid_.SetValue(uuid);
  primary_.SetValue(true);
}

GattServiceAdaptor::~GattServiceAdaptor() {
  if (bluez_listener_ >= 0)
    bus_->UnlistenForServiceOwnerChange(kBluezService, bluez_listener_);
}

void GattServiceAdaptor::RegisterAsync(
    const std::shared_ptr<dbus::Bus>& bus,
    stavro::dbus_utils::AsyncEventSequencer* sequencer,
    const std::vector<GattCharacteristicAdaptor*>& characteristics) {
  bus_ = bus;
  object_manager_ = std::make_unique<stavro::dbus_utils::ExportedObjectManager>(
      bus, root_path_);
  object_manager_->RegisterAsync(
      sequencer->GetHandler("Object manager RegisterAsync() failed.", true));
  dbus_object_ = std::make_unique<stavro::dbus_utils::DBusObject>(
      object_manager_.get(), bus, service_path_);
  stavro::dbus_utils::DBusInterface* itf =
      dbus_object_->AddOrGetInterface(kGattServiceInterface);
  itf->AddProperty("UUID", &uuid_);
  itf->AddProperty("Primary", &primary_);
  dbus_object_->RegisterAsync(
      sequencer->GetHandler("GATT service RegisterAsync() failed.", true));
  for (GattCharacteristicAdaptor* characteristic : characteristics) {
    characteristic->RegisterAsync(object_manager_.get(), sequencer);
  }
}

void GattServiceAdaptor::RegisterApplication() {
  CHECK(object_manager_) << "RegisterAsync first";
  if (bluez_listener_ < 0) {
    bluez_listener_ = bus_->ListenForServiceOwnerChange(
        kBluezService,
        [weak = weak_factory_.GetWeakPtr()](const std::string& owner) {
          if (!weak || owner.empty()) return;
          LOG(INFO) << "BlueZ started anew: registering the GATT application "
                       "again";
          weak->SendRegisterApplication();
        });
  }
  SendRegisterApplication();
}

void GattServiceAdaptor::SendRegisterApplication() {
  dbus::ObjectProxy* bluez =
      bus_->GetObjectProxy(kBluezService, dbus::ObjectPath(kBluezAdapterPath));
  dbus::MethodCall call(*bluez, kGattManagerInterface, "RegisterApplication");
  dbus::MessageWriter writer(&call);
  writer.AppendObjectPath(root_path_);
  dbus::MessageWriter options(nullptr);
  writer.OpenArray("{sv}", &options);
  writer.CloseContainer(&options);
  const std::string root = root_path_.value();
  bluez->CallMethodWithErrorCallback(
      &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT,
      [root](dbus::Response*) {
        LOG(INFO) << "GATT application " << root << " registered";
      },
      [root](dbus::ErrorResponse* error) {
        std::string name = "no reply";
        std::string text;
        if (error) {
          name = error->GetErrorName();
          dbus::MessageReader(error).PopString(&text);
        }
        LOG(ERROR) << "Failed to register GATT application " << root << ": "
                   << name << (text.empty() ? "" : " (" + text + ")");
      });
}

}  // namespace ap
}  // namespace quorvane
