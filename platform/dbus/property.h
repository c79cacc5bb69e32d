#ifndef PLATFORM_DBUS_PROPERTY_H_
#define PLATFORM_DBUS_PROPERTY_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "platform/base/weak_ptr.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "platform/dbus/values.h"

namespace dbus {

constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";
constexpr char kPropertiesGet[] = "Get";
constexpr char kPropertiesGetAll[] = "GetAll";
constexpr char kPropertiesSet[] = "Set";
constexpr char kPropertiesChanged[] = "PropertiesChanged";

class PropertySet;

// Client side: one cached property of a remote object.
class PropertyBase {
 public:
  PropertyBase() = default;
  PropertyBase(const PropertyBase&) = delete;
  PropertyBase& operator=(const PropertyBase&) = delete;
  virtual ~PropertyBase() = default;

  void Init(PropertySet* property_set, const std::string& name);
  const std::string& name() const { return name_; }
  // True once a value was received.
  bool is_valid() const { return is_valid_; }
  void set_valid(bool valid) { is_valid_ = valid; }

  // Reads the value from a variant; false when it has another type.
  virtual bool PopValueFromReader(MessageReader* reader) = 0;
  // Writes the value to be set, as a variant.
  virtual void AppendSetValueToWriter(MessageWriter* writer) = 0;
  // After a successful Set: the set value becomes the cached value.
  virtual void ReplaceValueWithSetValue() = 0;

 protected:
  PropertySet* property_set() const { return property_set_; }

 private:
  friend class PropertySet;

  PropertySet* property_set_ = nullptr;
  std::string name_;
  bool is_valid_ = false;
  // The signal sequence number of the last PropertiesChanged that named
  // this property; 0 before any.
  uint64_t signalled_at_ = 0;
};

// Client side: the properties of one interface of a remote object, kept up
// to date from PropertiesChanged.
class PropertySet {
 public:
  using PropertyChangedCallback =
      std::function<void(const std::string& property_name)>;
  using GetCallback = std::function<void(bool success)>;
  using SetCallback = std::function<void(bool success)>;

  PropertySet(ObjectProxy* object_proxy, const std::string& interface,
              PropertyChangedCallback property_changed_callback);
  PropertySet(const PropertySet&) = delete;
  PropertySet& operator=(const PropertySet&) = delete;
  virtual ~PropertySet();

  // |property| must outlive this set (usually both are members of one
  // struct derived from PropertySet).
  void RegisterProperty(const std::string& name, PropertyBase* property);

  // Follows PropertiesChanged of the object (an object manager's sets get
  // theirs from the manager instead).
  virtual void ConnectSignals();
  virtual void ChangedReceived(Signal* signal);

  base::WeakPtr<PropertySet> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }

  // Fetches every property (asynchronously).
  virtual void GetAll();
  virtual bool GetAllAndBlock();
  virtual void Get(PropertyBase* property, GetCallback callback);
  virtual bool GetAndBlock(PropertyBase* property);
  virtual void Set(PropertyBase* property, SetCallback callback);
  virtual bool SetAndBlock(PropertyBase* property);

  // Applies an a{sv} of new values; the changed callback runs for each known
  // property that was updated. False on a malformed dictionary.
  bool UpdatePropertiesFromReader(MessageReader* reader);

  // A reply carries the values the service had when it answered, and a
  // PropertiesChanged received while the request was on its way may be
  // newer. Take SignalSequence() before sending a request whose reply holds
  // property values, and apply the reply with UpdatePropertiesFromReply:
  // it leaves alone every property a signal named after that point.
  static uint64_t SignalSequence();
  bool UpdatePropertiesFromReply(MessageReader* reader, uint64_t sent_at);

  void set_property_changed_callback(PropertyChangedCallback callback) {
    property_changed_callback_ = std::move(callback);
  }
  ObjectProxy* object_proxy() const { return object_proxy_; }
  const std::string& interface() const { return interface_; }

 protected:
  virtual void NotifyPropertyChanged(const std::string& name);

 private:
  // From a signal, |sequence| is the signal's number and stamps each
  // property it names; from a reply, it is the number taken when the
  // request was sent, and properties stamped later are skipped.
  bool UpdateProperties(MessageReader* reader, bool from_signal,
                        uint64_t sequence);
  bool UpdatePropertyFromReader(MessageReader* entry_reader, bool from_signal,
                                uint64_t sequence);
  void OnGetAll(uint64_t sent_at, Response* response);

  ObjectProxy* object_proxy_;
  std::string interface_;
  PropertyChangedCallback property_changed_callback_;
  std::map<std::string, PropertyBase*> properties_;

  base::WeakPtrFactory<PropertySet> weak_factory_{this};
};

// A cached remote property of type T (any type of values.h).
template <typename T>
class Property : public PropertyBase {
 public:
  Property() = default;

  const T& value() const { return value_; }

  void Get(PropertySet::GetCallback callback) {
    property_set()->Get(this, std::move(callback));
  }
  bool GetAndBlock() { return property_set()->GetAndBlock(this); }
  void Set(const T& value, PropertySet::SetCallback callback) {
    set_value_ = value;
    property_set()->Set(this, std::move(callback));
  }
  bool SetAndBlock(const T& value) {
    set_value_ = value;
    return property_set()->SetAndBlock(this);
  }
  // Changes the cached value only; for tests and fakes.
  void ReplaceValue(const T& value) {
    value_ = value;
    set_valid(true);
  }

  bool PopValueFromReader(MessageReader* reader) override {
    T value{};
    if (!PopVariant(reader, &value)) return false;
    value_ = std::move(value);
    set_valid(true);
    return true;
  }
  void AppendSetValueToWriter(MessageWriter* writer) override {
    AppendVariant(writer, set_value_);
  }
  void ReplaceValueWithSetValue() override {
    value_ = set_value_;
    set_valid(true);
  }

 private:
  T value_{};
  T set_value_{};
};

}  // namespace dbus

#endif  // PLATFORM_DBUS_PROPERTY_H_
