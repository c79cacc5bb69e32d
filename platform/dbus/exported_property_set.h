#ifndef PLATFORM_DBUS_EXPORTED_PROPERTY_SET_H_
#define PLATFORM_DBUS_EXPORTED_PROPERTY_SET_H_

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "platform/base/weak_ptr.h"
#include "platform/dbus/exported_object.h"
#include "platform/dbus/message.h"
#include "platform/dbus/values.h"

namespace dbus {

class ExportedPropertySet;

// Server side: one property of an exported object. Value-agnostic: the
// property writes and reads itself as a variant, so typed wrappers of any
// kind can sit on top.
class ExportedPropertyBase {
 public:
  ExportedPropertyBase() = default;
  ExportedPropertyBase(const ExportedPropertyBase&) = delete;
  ExportedPropertyBase& operator=(const ExportedPropertyBase&) = delete;
  virtual ~ExportedPropertyBase() = default;

  // Writes the current value as one variant.
  virtual void AppendValueToWriter(MessageWriter* writer) const = 0;
  // Takes a new value from a variant sent by a client (Set). Only called
  // when IsWritable(); on failure fills |error_name| and |error_message|.
  virtual bool SetFromReader(MessageReader* reader, std::string* error_name,
                             std::string* error_message);
  virtual bool IsWritable() const { return false; }

  // Announces the current value with PropertiesChanged. Typed properties
  // call it when their value really changed.
  void NotifyChanged();

 private:
  friend class ExportedPropertySet;
  std::function<void(ExportedPropertyBase*)> on_changed_;
};

// Serves org.freedesktop.DBus.Properties (Get, GetAll, Set) for one
// exported object, over every interface registered here, and emits
// PropertiesChanged.
class ExportedPropertySet {
 public:
  explicit ExportedPropertySet(ExportedObject* exported_object);
  ExportedPropertySet(const ExportedPropertySet&) = delete;
  ExportedPropertySet& operator=(const ExportedPropertySet&) = delete;
  ~ExportedPropertySet();

  // |property| must outlive this set or be unregistered first.
  void RegisterProperty(const std::string& interface_name,
                        const std::string& property_name,
                        ExportedPropertyBase* property);
  void UnregisterInterface(const std::string& interface_name);

  // Exports the three methods on the object.
  void Export(ExportedObject::OnExportedCallback on_exported);
  bool ExportAndBlock();

  // Writes the properties of |interface_name| as the entries of an open
  // a{sv} array writer.
  void AppendPropertiesToArrayWriter(const std::string& interface_name,
                                     MessageWriter* array_writer) const;
  // Writes a whole a{sv} of |interface_name|.
  void AppendPropertiesToWriter(const std::string& interface_name,
                                MessageWriter* writer) const;

  ExportedObject* exported_object() const { return exported_object_; }

 private:
  void HandleGet(MethodCall* call, ExportedObject::ResponseSender sender);
  void HandleGetAll(MethodCall* call, ExportedObject::ResponseSender sender);
  void HandleSet(MethodCall* call, ExportedObject::ResponseSender sender);
  void SendPropertiesChanged(const std::string& interface_name,
                             const std::string& property_name,
                             ExportedPropertyBase* property);

  ExportedObject* exported_object_;
  // interface -> name -> property.
  std::map<std::string, std::map<std::string, ExportedPropertyBase*>>
      properties_;

  base::WeakPtrFactory<ExportedPropertySet> weak_factory_{this};
};

// A simple typed exported property for the types of values.h. Setting an
// equal value announces nothing.
template <typename T>
class ExportedValueProperty : public ExportedPropertyBase {
 public:
  ExportedValueProperty() = default;
  explicit ExportedValueProperty(T initial) : value_(std::move(initial)) {}

  const T& value() const { return value_; }
  void SetValue(const T& value) {
    if (value == value_) return;
    value_ = value;
    NotifyChanged();
  }
  void set_writable(bool writable) { writable_ = writable; }

  void AppendValueToWriter(MessageWriter* writer) const override {
    AppendVariant(writer, value_);
  }
  bool IsWritable() const override { return writable_; }
  bool SetFromReader(MessageReader* reader, std::string* error_name,
                     std::string* error_message) override {
    T value{};
    if (!PopVariant(reader, &value)) {
      *error_name = DBUS_ERROR_INVALID_ARGS;
      *error_message = "Value has the wrong type";
      return false;
    }
    SetValue(value);
    return true;
  }

 private:
  T value_{};
  bool writable_ = false;
};

}  // namespace dbus

#endif  // PLATFORM_DBUS_EXPORTED_PROPERTY_SET_H_
