// Properties served through org.freedesktop.DBus.Properties. A property is
// owned by its daemon and added to a DBusInterface; setting a new value
// announces PropertiesChanged, setting an equal value announces nothing.

#ifndef PLATFORM_STAVRO_DBUS_EXPORTED_PROPERTY_H_
#define PLATFORM_STAVRO_DBUS_EXPORTED_PROPERTY_H_

#include <functional>
#include <string>
#include <utility>

#include "platform/dbus/message.h"
#include "platform/stavro/dbus/data_serialization.h"
#include "platform/stavro/dbus/dbus_error.h"
#include "platform/stavro/error.h"

namespace stavro {
namespace dbus_utils {

class ExportedPropertyBase {
 public:
  enum class Access { kReadOnly, kWriteOnly, kReadWrite };
  using OnUpdateCallback = std::function<void(const ExportedPropertyBase*)>;

  ExportedPropertyBase() = default;
  ExportedPropertyBase(const ExportedPropertyBase&) = delete;
  ExportedPropertyBase& operator=(const ExportedPropertyBase&) = delete;
  virtual ~ExportedPropertyBase() = default;

  // Set by the interface that serves the property.
  void SetUpdateCallback(OnUpdateCallback callback) {
    on_update_ = std::move(callback);
  }
  void ClearUpdateCallback() { on_update_ = nullptr; }

  // Writes the value as a variant.
  virtual void AppendValueToWriter(dbus::MessageWriter* writer) const = 0;
  // A Set from a client: reads the value from a variant. False with |error|
  // for a value of another type or one the validator refuses.
  virtual bool SetFromReader(dbus::MessageReader* reader, ErrorPtr* error) = 0;
  virtual std::string GetSignature() const = 0;

  Access GetAccessMode() const { return access_; }
  void SetAccessMode(Access access) { access_ = access; }

 protected:
  void NotifyPropertyChanged() {
    if (on_update_) on_update_(this);
  }

 private:
  OnUpdateCallback on_update_;
  Access access_ = Access::kReadOnly;
};

template <typename T>
class ExportedProperty : public ExportedPropertyBase {
 public:
  using Validator = std::function<bool(ErrorPtr* error, const T& value)>;

  ExportedProperty() : value_() {}

  const T& value() const { return value_; }

  // Announces the change only when |value| differs from the current value.
  void SetValue(const T& value) {
    if (value == value_) return;
    value_ = value;
    NotifyPropertyChanged();
  }

  // Checks values set by clients; the daemon's own SetValue is not checked.
  void SetValidator(Validator validator) { validator_ = std::move(validator); }

  void AppendValueToWriter(dbus::MessageWriter* writer) const override {
    AppendValueToWriterAsVariant(writer, value_);
  }

  bool SetFromReader(dbus::MessageReader* reader, ErrorPtr* error) override {
    T value{};
    if (!PopVariantValueFromReader(reader, &value)) {
      Error::AddTo(error, errors::kDBusDomain, kDBusErrorInvalidArgs,
                   "Value of the wrong type, expected " + GetSignature());
      return false;
    }
    if (validator_ && !validator_(error, value)) return false;
    SetValue(value);
    return true;
  }

  std::string GetSignature() const override { return GetDBusSignature<T>(); }

 private:
  T value_;
  Validator validator_;
};

}  // namespace dbus_utils
}  // namespace stavro

#endif  // PLATFORM_STAVRO_DBUS_EXPORTED_PROPERTY_H_
