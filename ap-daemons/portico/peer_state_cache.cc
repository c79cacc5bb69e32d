#include "ap-daemons/portico/peer_state_cache.h"

#include <cstring>
#include <utility>

#include "platform/base/logging.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_path.h"
#include "platform/dbus/object_proxy.h"
#include "platform/dbus/scoped_dbus_error.h"
#include "platform/stavro/dbus/data_serialization.h"

namespace quorvane {
namespace ap {

namespace {

using org::salvetto::plovenix::kDeviceInterface;
using org::salvetto::plovenix::kIPConfigInterface;
using org::salvetto::plovenix::kManagerInterface;
using org::salvetto::plovenix::kPropertyChangedSignal;
using org::salvetto::plovenix::kServiceInterface;

}  // namespace

bool SentAfter(uint32_t later, uint32_t earlier) {
  return static_cast<int32_t>(later - earlier) > 0;
}

ConnectionManagerCache::ConnectionManagerCache(std::shared_ptr<dbus::Bus> bus)
    : bus_(std::move(bus)) {
  if (!bus_->IsConnected()) return;
  base::WeakPtr<ConnectionManagerCache> weak = weak_factory_.GetWeakPtr();
  // A new connection manager starts from nothing we kept.
  owner_listener_ = bus_->ListenForServiceOwnerChange(
      kService, [weak](const std::string& owner) {
        if (!weak) return;
        weak->owner_ = owner;
        weak->entries_.clear();
      });
  // One rule for every object, whatever its path: the objects come and go.
  if (!dbus_connection_add_filter(bus_->connection(), &OnMessageThunk, this,
                                  nullptr)) {
    return;
  }
  rule_ = std::string("type='signal',sender='") + kService + "',member='" +
          kPropertyChangedSignal + "'";
  dbus::ScopedDBusError error;
  if (!bus_->AddMatch(rule_, &error)) {
    LOG(WARNING) << "Unable to follow the connection manager's properties: "
                 << error.message();
    rule_.clear();
    return;
  }
  owner_ = bus_->GetServiceOwnerAndBlock(kService);
  following_ = true;
}

ConnectionManagerCache::~ConnectionManagerCache() {
  if (owner_listener_ >= 0) {
    bus_->UnlistenForServiceOwnerChange(kService, owner_listener_);
  }
  if (!bus_->IsConnected()) return;
  if (!rule_.empty()) bus_->RemoveMatch(rule_);
  dbus_connection_remove_filter(bus_->connection(), &OnMessageThunk, this);
}

const stavro::VariantDictionary* ConnectionManagerCache::Find(
    const std::string& path) const {
  if (!following_ || !bus_->IsConnected()) return nullptr;
  auto it = entries_.find(path);
  return it == entries_.end() ? nullptr : &it->second.properties;
}

void ConnectionManagerCache::Keep(const std::string& path,
                                  const std::string& interface, uint32_t serial,
                                  stavro::VariantDictionary properties) {
  if (!following_ || owner_.empty()) return;
  Entry& entry = entries_[path];
  entry.interface = interface;
  entry.serial = serial;
  entry.properties = std::move(properties);
}

DBusHandlerResult ConnectionManagerCache::OnMessageThunk(
    DBusConnection* /*connection*/, DBusMessage* message, void* data) {
  auto* self = static_cast<ConnectionManagerCache*>(data);
  if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_SIGNAL ||
      !dbus_message_has_member(message, kPropertyChangedSignal) ||
      self->owner_.empty() ||
      !dbus_message_has_sender(message, self->owner_.c_str())) {
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  std::unique_ptr<dbus::Signal> signal = dbus::Signal::FromRawMessage(message);
  self->OnPropertyChanged(signal.get());
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void ConnectionManagerCache::OnPropertyChanged(dbus::Signal* signal) {
  const uint32_t serial = signal->GetSerial();
  const std::string interface = signal->GetInterface();
  dbus::MessageReader reader(signal);
  std::string name;
  stavro::Any value;
  bool read = reader.PopString(&name) &&
              stavro::dbus_utils::PopValueFromReader(&reader, &value);
  // Objects that left the lists naming them may be gone, or stand for
  // something else at the same path: they are read again when needed.
  if (interface == kManagerInterface) {
    if (name == "Devices") DropOlder(kDeviceInterface, serial);
    if (name == "Services" || name == "ServiceCompleteList") {
      DropOlder(kServiceInterface, serial);
      DropOlder(kIPConfigInterface, serial);
    }
  } else if (interface == kServiceInterface && name == "IPConfig") {
    DropOlder(kIPConfigInterface, serial);
  }
  auto it = entries_.find(signal->GetPath().value());
  // A signal sent before the read is already in what was read.
  if (it == entries_.end() || it->second.interface != interface ||
      !SentAfter(serial, it->second.serial)) {
    return;
  }
  if (!read) {
    entries_.erase(it);
    return;
  }
  it->second.properties[name] = std::move(value);
}

void ConnectionManagerCache::DropOlder(const std::string& interface,
                                       uint32_t serial) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.interface == interface &&
        SentAfter(serial, it->second.serial)) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

UpdateEngineStatusCache::UpdateEngineStatusCache(std::shared_ptr<dbus::Bus> bus)
    : bus_(std::move(bus)) {
  if (!bus_->IsConnected()) return;
  base::WeakPtr<UpdateEngineStatusCache> weak = weak_factory_.GetWeakPtr();
  owner_listener_ = bus_->ListenForServiceOwnerChange(
      UpdateEngineClient::kServiceName, [weak](const std::string& /*owner*/) {
        if (weak) weak->status_.reset();
      });
  bus_->GetObjectProxy(UpdateEngineClient::kServiceName,
                       dbus::ObjectPath(UpdateEngineClient::kObjectPath))
      ->ConnectToSignal(
          UpdateEngineClient::kInterface, "StatusUpdate",
          [weak](dbus::Signal* signal) {
            if (weak) weak->OnStatusUpdate(signal);
          },
          [weak](const std::string& /*interface*/,
                 const std::string& /*signal*/, bool connected) {
            if (weak) weak->following_ = connected;
          });
}

UpdateEngineStatusCache::~UpdateEngineStatusCache() {
  if (owner_listener_ >= 0) {
    bus_->UnlistenForServiceOwnerChange(UpdateEngineClient::kServiceName,
                                        owner_listener_);
  }
}

const UpdateEngineStatus* UpdateEngineStatusCache::Find() const {
  if (!following_ || !status_ || !bus_->IsConnected()) return nullptr;
  return &*status_;
}

void UpdateEngineStatusCache::Keep(uint32_t serial,
                                   const UpdateEngineStatus& status) {
  if (!following_) return;
  status_ = status;
  serial_ = serial;
}

void UpdateEngineStatusCache::OnStatusUpdate(dbus::Signal* signal) {
  const uint32_t serial = signal->GetSerial();
  if (!status_ || !SentAfter(serial, serial_)) return;
  UpdateEngineStatus status;
  if (!UpdateEngineClient::ReadStatus(signal, &status)) {
    status_.reset();
    return;
  }
  status_ = std::move(status);
  serial_ = serial;
}

}  // namespace ap
}  // namespace quorvane
