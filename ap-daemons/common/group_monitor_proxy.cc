#include "ap-daemons/common/group_monitor_proxy.h"

#include <utility>

#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_path.h"
#include "platform/dbus/object_proxy.h"
#include "platform/dbus/property.h"

namespace quorvane {
namespace ap {

namespace {

bool PopPlain(dbus::MessageReader* reader, bool* value) {
  return reader->PopBool(value);
}
bool PopPlain(dbus::MessageReader* reader, std::string* value) {
  return reader->PopString(value);
}

// A read-only property of the group monitor. It publishes each value inside
// a variant of its own, one level below the variant of the property
// interface; a plain value is read as well.
template <typename T>
class GroupMonitorValue : public dbus::PropertyBase {
 public:
  const T& value() const { return value_; }

  bool PopValueFromReader(dbus::MessageReader* reader) override {
    dbus::MessageReader variant(nullptr);
    if (!reader->PopVariant(&variant)) return false;
    T value{};
    if (variant.GetDataType() == dbus::Message::VARIANT) {
      dbus::MessageReader inner(nullptr);
      if (!variant.PopVariant(&inner) || !PopPlain(&inner, &value)) {
        return false;
      }
    } else if (!PopPlain(&variant, &value)) {
      return false;
    }
    value_ = std::move(value);
    set_valid(true);
    return true;
  }
  // Never set from here.
  void AppendSetValueToWriter(dbus::MessageWriter* /*writer*/) override {}
  void ReplaceValueWithSetValue() override {}

 private:
  T value_{};
};

}  // namespace

struct GroupMonitorProxy::Properties : public dbus::PropertySet {
  Properties(dbus::ObjectProxy* proxy, PropertyChangedCallback callback)
      : dbus::PropertySet(proxy, kInterface, std::move(callback)) {
    RegisterProperty(kIsRootProperty, &is_root);
    RegisterProperty(kConnectedToRootProperty, &connected_to_root);
    RegisterProperty(kLostProperty, &lost);
    RegisterProperty(kRootSoftwareVersionProperty, &root_software_version);
  }

  GroupMonitorValue<bool> is_root;
  GroupMonitorValue<bool> connected_to_root;
  GroupMonitorValue<bool> lost;
  GroupMonitorValue<std::string> root_software_version;
};

GroupMonitorProxy::GroupMonitorProxy(dbus::Bus* bus)
    : object_proxy_(
          bus->GetObjectProxy(kServiceName, dbus::ObjectPath(kObjectPath))) {
  base::WeakPtr<GroupMonitorProxy> weak = weak_factory_.GetWeakPtr();
  properties_ = std::make_unique<Properties>(object_proxy_,
                                             [weak](const std::string& name) {
                                               if (weak)
                                                 weak->OnPropertyChanged(name);
                                             });
  properties_->ConnectSignals();
  object_proxy_->SetNameOwnerChangedCallback(
      [weak](const std::string& old_owner, const std::string& new_owner) {
        if (weak) weak->OnNameOwnerChanged(old_owner, new_owner);
      });
  object_proxy_->WaitForServiceToBeAvailable([weak](bool available) {
    if (weak) weak->OnServiceAvailable(available);
  });
}

GroupMonitorProxy::~GroupMonitorProxy() = default;

bool GroupMonitorProxy::is_root() const { return properties_->is_root.value(); }

bool GroupMonitorProxy::connected_to_root() const {
  return properties_->connected_to_root.value();
}

bool GroupMonitorProxy::lost() const { return properties_->lost.value(); }

std::string GroupMonitorProxy::root_software_version() const {
  return properties_->root_software_version.value();
}

void GroupMonitorProxy::SetPropertyChangedCallback(
    PropertyChangedCallback callback) {
  property_changed_ = std::move(callback);
}

void GroupMonitorProxy::SetNameOwnerChangedCallback(
    NameOwnerChangedCallback callback) {
  name_owner_changed_ = std::move(callback);
}

void GroupMonitorProxy::OnPropertyChanged(const std::string& name) {
  if (property_changed_) property_changed_(name);
}

void GroupMonitorProxy::OnNameOwnerChanged(const std::string& old_owner,
                                           const std::string& new_owner) {
  // A restarted group monitor is read again as well.
  if (!new_owner.empty()) properties_->GetAll();
  if (name_owner_changed_) name_owner_changed_(old_owner, new_owner);
}

// The group monitor may take its name before it serves its properties; it
// announces every value once it does, so a refused read loses nothing.
void GroupMonitorProxy::OnServiceAvailable(bool available) {
  if (available) properties_->GetAll();
}

}  // namespace ap
}  // namespace quorvane
