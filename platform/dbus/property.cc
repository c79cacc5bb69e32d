#include "platform/dbus/property.h"

#include <atomic>

#include "platform/base/callback.h"
#include "platform/base/logging.h"

namespace dbus {

namespace {

// Numbers the PropertiesChanged signals of every set of the process, so
// that one number taken before a request (GetAll, or the object manager's
// GetManagedObjects) orders it against the signals of any set.
std::atomic<uint64_t> g_signal_sequence{0};

}  // namespace

void PropertyBase::Init(PropertySet* property_set, const std::string& name) {
  property_set_ = property_set;
  name_ = name;
}

PropertySet::PropertySet(ObjectProxy* object_proxy,
                         const std::string& interface,
                         PropertyChangedCallback property_changed_callback)
    : object_proxy_(object_proxy),
      interface_(interface),
      property_changed_callback_(std::move(property_changed_callback)) {}

PropertySet::~PropertySet() = default;

void PropertySet::RegisterProperty(const std::string& name,
                                   PropertyBase* property) {
  property->Init(this, name);
  properties_[name] = property;
}

void PropertySet::ConnectSignals() {
  object_proxy_->ConnectToSignal(
      kPropertiesInterface, kPropertiesChanged,
      base::BindWeak(weak_factory_.GetWeakPtr(), &PropertySet::ChangedReceived),
      nullptr);
}

void PropertySet::ChangedReceived(Signal* signal) {
  MessageReader reader(signal);
  std::string interface;
  if (!reader.PopString(&interface) || interface != interface_) return;
  const uint64_t sequence = ++g_signal_sequence;
  base::WeakPtr<PropertySet> weak = weak_factory_.GetWeakPtr();
  if (!UpdateProperties(&reader, true, sequence)) {
    LOG(WARNING) << "Malformed PropertiesChanged from "
                 << object_proxy_->object_path();
  }
  if (!weak) return;
  std::vector<std::string> invalidated;
  if (reader.PopArrayOfStrings(&invalidated)) {
    for (const std::string& name : invalidated) {
      auto it = properties_.find(name);
      if (it == properties_.end()) continue;
      it->second->signalled_at_ = sequence;
      it->second->set_valid(false);
      NotifyPropertyChanged(name);
      if (!weak) return;
    }
  }
}

void PropertySet::GetAll() {
  MethodCall call(*object_proxy_, kPropertiesInterface, kPropertiesGetAll);
  MessageWriter(&call).AppendString(interface_);
  object_proxy_->CallMethod(&call, ObjectProxy::TIMEOUT_USE_DEFAULT,
                            [weak = weak_factory_.GetWeakPtr(),
                             sent_at = SignalSequence()](Response* response) {
                              if (weak) weak->OnGetAll(sent_at, response);
                            });
}

void PropertySet::OnGetAll(uint64_t sent_at, Response* response) {
  if (!response) return;
  MessageReader reader(response);
  if (!UpdatePropertiesFromReply(&reader, sent_at)) {
    LOG(WARNING) << "Malformed GetAll reply from "
                 << object_proxy_->object_path();
  }
}

bool PropertySet::GetAllAndBlock() {
  MethodCall call(*object_proxy_, kPropertiesInterface, kPropertiesGetAll);
  MessageWriter(&call).AppendString(interface_);
  std::unique_ptr<Response> response = object_proxy_->CallMethodAndBlock(
      &call, ObjectProxy::TIMEOUT_USE_DEFAULT);
  if (!response) return false;
  MessageReader reader(response.get());
  return UpdatePropertiesFromReader(&reader);
}

void PropertySet::Get(PropertyBase* property, GetCallback callback) {
  MethodCall call(*object_proxy_, kPropertiesInterface, kPropertiesGet);
  MessageWriter writer(&call);
  writer.AppendString(interface_);
  writer.AppendString(property->name());
  std::string name = property->name();
  object_proxy_->CallMethod(
      &call, ObjectProxy::TIMEOUT_USE_DEFAULT,
      [weak = weak_factory_.GetWeakPtr(), name, sent_at = SignalSequence(),
       callback = std::move(callback)](Response* response) {
        PropertySet* self = weak.get();
        if (!self) return;
        bool success = false;
        auto it = self->properties_.find(name);
        if (response && it != self->properties_.end()) {
          if (it->second->signalled_at_ > sent_at) {
            // A signal brought a newer value while the reply was on its
            // way.
            success = true;
          } else {
            MessageReader reader(response);
            success = it->second->PopValueFromReader(&reader);
            if (success) self->NotifyPropertyChanged(name);
          }
        }
        if (callback && weak) callback(success);
      });
}

bool PropertySet::GetAndBlock(PropertyBase* property) {
  MethodCall call(*object_proxy_, kPropertiesInterface, kPropertiesGet);
  MessageWriter writer(&call);
  writer.AppendString(interface_);
  writer.AppendString(property->name());
  std::unique_ptr<Response> response = object_proxy_->CallMethodAndBlock(
      &call, ObjectProxy::TIMEOUT_USE_DEFAULT);
  if (!response) return false;
  MessageReader reader(response.get());
  return property->PopValueFromReader(&reader);
}

void PropertySet::Set(PropertyBase* property, SetCallback callback) {
  MethodCall call(*object_proxy_, kPropertiesInterface, kPropertiesSet);
  MessageWriter writer(&call);
  writer.AppendString(interface_);
  writer.AppendString(property->name());
  property->AppendSetValueToWriter(&writer);
  std::string name = property->name();
  object_proxy_->CallMethod(
      &call, ObjectProxy::TIMEOUT_USE_DEFAULT,
      [weak = weak_factory_.GetWeakPtr(), name,
       callback = std::move(callback)](Response* response) {
        if (!weak) return;
        if (callback) callback(response != nullptr);
      });
}

bool PropertySet::SetAndBlock(PropertyBase* property) {
  MethodCall call(*object_proxy_, kPropertiesInterface, kPropertiesSet);
  MessageWriter writer(&call);
  writer.AppendString(interface_);
  writer.AppendString(property->name());
  property->AppendSetValueToWriter(&writer);
  std::unique_ptr<Response> response = object_proxy_->CallMethodAndBlock(
      &call, ObjectProxy::TIMEOUT_USE_DEFAULT);
  if (!response) return false;
  property->ReplaceValueWithSetValue();
  return true;
}

bool PropertySet::UpdatePropertiesFromReader(MessageReader* reader) {
  return UpdateProperties(reader, false, UINT64_MAX);
}

uint64_t PropertySet::SignalSequence() { return g_signal_sequence; }

bool PropertySet::UpdatePropertiesFromReply(MessageReader* reader,
                                            uint64_t sent_at) {
  return UpdateProperties(reader, false, sent_at);
}

bool PropertySet::UpdateProperties(MessageReader* reader, bool from_signal,
                                   uint64_t sequence) {
  MessageReader array_reader(nullptr);
  if (!reader->PopArray(&array_reader)) return false;
  base::WeakPtr<PropertySet> weak = weak_factory_.GetWeakPtr();
  bool ok = true;
  while (array_reader.HasMoreData()) {
    MessageReader entry_reader(nullptr);
    if (!array_reader.PopDictEntry(&entry_reader)) return false;
    if (!UpdatePropertyFromReader(&entry_reader, from_signal, sequence)) {
      ok = false;
    }
    if (!weak) return ok;
  }
  return ok;
}

bool PropertySet::UpdatePropertyFromReader(MessageReader* entry_reader,
                                           bool from_signal,
                                           uint64_t sequence) {
  std::string name;
  if (!entry_reader->PopString(&name)) return false;
  auto it = properties_.find(name);
  // Properties nobody registered are skipped, not errors.
  if (it == properties_.end()) return true;
  PropertyBase* property = it->second;
  if (from_signal) {
    property->signalled_at_ = sequence;
  } else if (property->signalled_at_ > sequence) {
    return true;  // A signal received since the request is newer.
  }
  if (!property->PopValueFromReader(entry_reader)) {
    LOG(WARNING) << "Property " << interface_ << "." << name
                 << " has an unexpected type";
    return false;
  }
  NotifyPropertyChanged(name);
  return true;
}

void PropertySet::NotifyPropertyChanged(const std::string& name) {
  if (property_changed_callback_) property_changed_callback_(name);
}

}  // namespace dbus
