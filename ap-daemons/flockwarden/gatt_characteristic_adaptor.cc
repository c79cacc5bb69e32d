#include "ap-daemons/flockwarden/gatt_characteristic_adaptor.h"

#include <algorithm>
#include <utility>

#include "ap-daemons/flockwarden/ble_security.h"
#include "ap-daemons/flockwarden/crypto_library.h"
#include "ap-daemons/flockwarden/crypto_process.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

const char kGattCharacteristicInterface[] = "org.bluez.GattCharacteristic1";
const char kBluezErrorNotPermitted[] = "org.bluez.Error.NotPermitted";

namespace {

void AddNotPermitted(stavro::ErrorPtr* error) {
  stavro::Error::AddTo(error, stavro::errors::kDBusDomain,
                       kBluezErrorNotPermitted, "Not permitted");
}

// Sets |*device| for the time of one handler's call.
class ScopedDevice {
 public:
  ScopedDevice(dbus::ObjectPath* slot, const dbus::ObjectPath& device)
      : slot_(slot) {
    *slot_ = device;
  }
  ~ScopedDevice() { *slot_ = dbus::ObjectPath(); }

 private:
  dbus::ObjectPath* slot_;
};

}  // namespace

GattCharacteristicAdaptor::GattCharacteristicAdaptor(
    const std::string& uuid, const std::string& path_suffix,
    const dbus::ObjectPath& service_path, bool notifications)
    : object_path_(service_path.value() + path_suffix),
      notifications_allowed_(notifications) {
  uuid_.SetValue(uuid);
  service_.SetValue(service_path);
}

GattCharacteristicAdaptor::GattCharacteristicAdaptor(
    const std::string& uuid, const std::string& path_suffix,
    const dbus::ObjectPath& service_path, WriteHandler write_handler)
    : GattCharacteristicAdaptor(uuid, path_suffix, service_path, false) {
  flags_.SetValue({"write"});
  write_handler_ = std::move(write_handler);
}

GattCharacteristicAdaptor::GattCharacteristicAdaptor(
    const std::string& uuid, const std::string& path_suffix,
    const dbus::ObjectPath& service_path, bool notifications,
    ReadHandler read_handler)
    : GattCharacteristicAdaptor(uuid, path_suffix, service_path,
                                notifications) {
  std::vector<std::string> flags = {"read"};
  if (notifications) flags.push_back("notify");
  flags_.SetValue(flags);
  read_handler_ = std::move(read_handler);
}

GattCharacteristicAdaptor::GattCharacteristicAdaptor(
    const std::string& uuid, const std::string& path_suffix,
    const dbus::ObjectPath& service_path, bool notifications,
    ReadHandler read_handler, WriteHandler write_handler)
    : GattCharacteristicAdaptor(uuid, path_suffix, service_path,
                                notifications) {
  std::vector<std::string> flags = {"read", "write"};
  if (notifications) flags.push_back("notify");
  flags_.SetValue(flags);
  read_handler_ = std::move(read_handler);
  write_handler_ = std::move(write_handler);
}

GattCharacteristicAdaptor::~GattCharacteristicAdaptor() = default;

void GattCharacteristicAdaptor::RegisterAsync(
    stavro::dbus_utils::ExportedObjectManager* object_manager,
    stavro::dbus_utils::AsyncEventSequencer* sequencer) {
  dbus_object_ = std::make_unique<stavro::dbus_utils::DBusObject>(
      object_manager, object_manager->GetBus(), object_path_);
  stavro::dbus_utils::DBusInterface* itf =
      dbus_object_->AddOrGetInterface(kGattCharacteristicInterface);
  itf->AddSimpleMethodHandlerWithError("ReadValue", this,
                                       &GattCharacteristicAdaptor::ReadValue);
  itf->AddSimpleMethodHandlerWithError("WriteValue", this,
                                       &GattCharacteristicAdaptor::WriteValue);
  itf->AddSimpleMethodHandlerWithError("StartNotify", this,
                                       &GattCharacteristicAdaptor::StartNotify);
  itf->AddSimpleMethodHandlerWithError("StopNotify", this,
                                       &GattCharacteristicAdaptor::StopNotify);
  itf->AddProperty("UUID", &uuid_);
  itf->AddProperty("Service", &service_);
  itf->AddProperty("Value", &value_);
  itf->AddProperty("Notifying", &notifying_);
  itf->AddProperty("Flags", &flags_);
  dbus_object_->RegisterAsync(sequencer->GetHandler(
      "GATT characteristic RegisterAsync() failed.", true));
}

bool GattCharacteristicAdaptor::ReadValue(
    stavro::ErrorPtr* error, const stavro::VariantDictionary& options,
    std::vector<uint8_t>* value) {
  const dbus::ObjectPath device =
      stavro::GetVariantValueOrDefault<dbus::ObjectPath>(options, "device");
  if (access_observer_) access_observer_(device);
  if (!enabled_) {
    AddGenericError(error, "Characteristic disabled");
    return false;
  }
  if (!read_handler_) {
    AddGenericError(error, "Read not supported");
    return false;
  }
  if (read_access_check_ && !read_access_check_(device)) {
    AddNotPermitted(error);
    return false;
  }
  // Whatever the read makes in cryptography processes (a key pair, the
  // sealing) shares one deadline.
  const ScopedCryptoDeadline deadline;
  Bytes plain;
  {
    const ScopedDevice handled(&handled_device_, device);
    if (!read_handler_(&plain)) {
      AddGenericError(error, "Read failed");
      return false;
    }
  }
  if (read_key_.empty()) {
    *value = std::move(plain);
    return true;
  }
  if (sealing_budget_ && !sealing_budget_(device)) {
    AddGenericError(error, "Busy; try again later");
    return false;
  }
  stavro::ErrorPtr seal_error;
  if (!BleSecurity::Encrypt(read_key_, plain, value, &seal_error)) {
    AddGenericError(error, "Read encryption failed");
    return false;
  }
  return true;
}

bool GattCharacteristicAdaptor::WriteValue(
    stavro::ErrorPtr* error, const std::vector<uint8_t>& value,
    const stavro::VariantDictionary& options) {
  const dbus::ObjectPath device =
      stavro::GetVariantValueOrDefault<dbus::ObjectPath>(options, "device");
  if (access_observer_) access_observer_(device);
  if (!enabled_) {
    AddGenericError(error, "Characteristic disabled");
    return false;
  }
  if (!write_handler_) {
    AddGenericError(error, "Write not supported");
    return false;
  }
  if (write_access_check_ && !write_access_check_(device)) {
    AddNotPermitted(error);
    return false;
  }
  // A handshake write may make a key pair and agree on a key: one deadline
  // for both.
  const ScopedCryptoDeadline deadline;
  Bytes plain;
  if (write_key_.empty()) {
    plain = value;
  } else {
    if (failed_openings_ >= kMaxFailedOpenings) {
      LOG_LIMITED(WARNING) << "Sealed write to " << uuid()
                           << " refused: too many writes that did not open";
      AddGenericError(error, "Too many writes; start a new handshake");
      return false;
    }
    // What cannot be a sealed value is refused without a process.
    const bool may_open =
        value.size() >= kSealedValueHeaderLength && value[0] == kMacVersion;
    if (may_open && sealing_budget_ && !sealing_budget_(device)) {
      AddGenericError(error, "Busy; try again later");
      return false;
    }
    stavro::ErrorPtr open_error;
    if (!may_open ||
        !BleSecurity::Decrypt(write_key_, value, &plain, &open_error)) {
      ++failed_openings_;
      AddGenericError(error, "Write decryption failed");
      return false;
    }
    // It opened, so it is at least as long as its header.
    std::array<uint8_t, kEncryptionIvLength> iv;
    std::copy_n(value.begin() + kMacLength, iv.size(), iv.begin());
    if (std::find(sealed_writes_.begin(), sealed_writes_.end(), iv) !=
        sealed_writes_.end()) {
      LOG_LIMITED(WARNING) << "Sealed write to " << uuid()
                           << " refused: the value was written before";
      AddGenericError(error, "Value already written");
      return false;
    }
    if (sealed_writes_.size() >= kMaxSealedWrites) {
      LOG_LIMITED(WARNING) << "Sealed write to " << uuid()
                           << " refused: too many writes under one key";
      AddGenericError(error, "Too many writes; start a new handshake");
      return false;
    }
    // Remembered whether or not the handler takes it: a value refused now
    // must not be carried out when it comes again later.
    sealed_writes_.push_back(iv);
  }
  bool written;
  {
    const ScopedDevice handled(&handled_device_, device);
    written = write_handler_(plain);
  }
  if (!written) {
    AddGenericError(error, "Write failed");
    return false;
  }
  return true;
}

bool GattCharacteristicAdaptor::SetNotifying(stavro::ErrorPtr* error,
                                             bool notifying,
                                             const char* warning) {
  if (!notifications_allowed_) {
    LOG_LIMITED(WARNING) << warning;
    AddGenericError(error, "Notifications not supported.");
    return false;
  }
  notifying_.SetValue(notifying);
  return true;
}

bool GattCharacteristicAdaptor::StartNotify(stavro::ErrorPtr* error) {
  return SetNotifying(error, true,
                      "StartNotify called while notifications not supported");
}

bool GattCharacteristicAdaptor::StopNotify(stavro::ErrorPtr* error) {
  return SetNotifying(error, false,
                      "StopNotify called while notifications not supported");
}

void GattCharacteristicAdaptor::Enable(const Bytes& read_key,
                                       const Bytes& write_key) {
  SetKeys(read_key, write_key);
  UpdateValue(plain_value_);
}

void GattCharacteristicAdaptor::EnableSealed(const Bytes& read_key,
                                             const Bytes& write_key,
                                             const Bytes& sealed_value) {
  SetKeys(read_key, write_key);
  value_.SetValue(sealed_value);
}

void GattCharacteristicAdaptor::SetKeys(const Bytes& read_key,
                                        const Bytes& write_key) {
  enabled_ = true;
  read_key_ = read_key;
  // The same keys installed again (the same handshake's proof written once
  // more) keep what was written under them.
  if (write_key != write_key_) ForgetSealedWrites();
  write_key_ = write_key;
}

void GattCharacteristicAdaptor::Disable() {
  enabled_ = false;
  // The session's keys go with it, from memory too.
  WipeBytes(read_key_.data(), read_key_.size());
  WipeBytes(write_key_.data(), write_key_.size());
  read_key_.clear();
  write_key_.clear();
  ForgetSealedWrites();
  value_.SetValue({});
}

void GattCharacteristicAdaptor::ForgetSealedWrites() {
  std::vector<std::array<uint8_t, kEncryptionIvLength>>().swap(sealed_writes_);
  failed_openings_ = 0;
}

void GattCharacteristicAdaptor::UpdateValue(const Bytes& value) {
  plain_value_ = value;
  if (!enabled_) return;
  if (read_key_.empty()) {
    value_.SetValue(plain_value_);
    return;
  }
  Bytes sealed;
  stavro::ErrorPtr error;
  if (!BleSecurity::Encrypt(read_key_, plain_value_, &sealed, &error)) {
    LOG(WARNING) << "Notification encryption failed: " << error->GetMessage();
    return;
  }
  value_.SetValue(sealed);
}

}  // namespace ap
}  // namespace quorvane
