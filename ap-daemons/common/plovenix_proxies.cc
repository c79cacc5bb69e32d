#include "ap-daemons/common/plovenix_proxies.h"

#include <map>
#include <utility>
#include <vector>

#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/message.h"
#include "platform/dbus/scoped_dbus_error.h"
#include "platform/stavro/dbus/data_serialization.h"

namespace org {
namespace salvetto {
namespace plovenix {

namespace {

// The shared object proxies of the connection manager's paths, per bus,
// with the PropertyChanged subscribers of each interface on them. Used from
// the bus's loop thread only.
struct Subscriber {
  ProxyBase::PropertyChangedCallback on_signal;
  ProxyBase::OnConnectedCallback on_connected;
};

struct SignalState {
  bool connected = false;  // The outcome below is known.
  bool success = false;
  std::map<int, Subscriber> subscribers;
};

struct Entry {
  base::WeakPtr<dbus::ObjectProxy> proxy;
  int references = 0;
  std::map<std::string, SignalState> signals;
};

using Key = std::pair<dbus::Bus*, std::string>;

std::map<Key, Entry>& Entries() {
  static auto* entries = new std::map<Key, Entry>();
  return *entries;
}

int g_next_subscription = 1;

Subscriber* FindSubscriber(const Key& key, const std::string& interface,
                           int id) {
  auto entry = Entries().find(key);
  if (entry == Entries().end()) return nullptr;
  auto state = entry->second.signals.find(interface);
  if (state == entry->second.signals.end()) return nullptr;
  auto subscriber = state->second.subscribers.find(id);
  return subscriber == state->second.subscribers.end() ? nullptr
                                                       : &subscriber->second;
}

std::vector<int> SubscriberIds(const Key& key, const std::string& interface) {
  std::vector<int> ids;
  auto entry = Entries().find(key);
  if (entry == Entries().end()) return ids;
  auto state = entry->second.signals.find(interface);
  if (state == entry->second.signals.end()) return ids;
  for (const auto& [id, subscriber] : state->second.subscribers) {
    ids.push_back(id);
  }
  return ids;
}

// Makes sure |entry| holds a live proxy; a proxy removed from the bus
// behind our back takes its signal connections with it.
dbus::ObjectProxy* EnsureProxy(const Key& key, Entry* entry) {
  if (!entry->proxy) {
    entry->proxy =
        key.first->GetObjectProxy(kServiceName, dbus::ObjectPath(key.second))
            ->GetWeakPtr();
    entry->signals.clear();
  }
  return entry->proxy.get();
}

void DispatchSignal(const Key& key, const std::string& interface,
                    dbus::Signal* signal) {
  dbus::MessageReader reader(signal);
  std::string name;
  stavro::Any value;
  if (!reader.PopString(&name) ||
      !stavro::dbus_utils::PopValueFromReader(&reader, &value)) {
    LOG(WARNING) << "Ignoring malformed " << interface << "."
                 << kPropertyChangedSignal << " from " << key.second;
    return;
  }
  // A subscriber may end its own or another subscription, or the whole
  // entry: look each one up again.
  for (int id : SubscriberIds(key, interface)) {
    Subscriber* subscriber = FindSubscriber(key, interface, id);
    if (!subscriber || !subscriber->on_signal) continue;
    ProxyBase::PropertyChangedCallback callback = subscriber->on_signal;
    callback(name, value);
  }
}

void OnSignalConnected(const Key& key, const std::string& interface,
                       const std::string& signal_name, bool success) {
  auto entry = Entries().find(key);
  if (entry == Entries().end()) return;
  auto state = entry->second.signals.find(interface);
  if (state == entry->second.signals.end()) return;
  state->second.connected = true;
  state->second.success = success;
  for (int id : SubscriberIds(key, interface)) {
    Subscriber* subscriber = FindSubscriber(key, interface, id);
    if (!subscriber || !subscriber->on_connected) continue;
    ProxyBase::OnConnectedCallback callback =
        std::move(subscriber->on_connected);
    subscriber->on_connected = nullptr;
    callback(interface, signal_name, success);
  }
}

}  // namespace

bool PopPropertyDictionary(dbus::MessageReader* reader,
                           stavro::VariantDictionary* properties) {
  if (reader->GetDataSignature() != "a{sv}") return false;
  dbus::MessageReader array(nullptr);
  if (!reader->PopArray(&array)) return false;
  while (array.HasMoreData()) {
    dbus::MessageReader entry(nullptr);
    std::string name;
    if (!array.PopDictEntry(&entry) || !entry.PopString(&name)) return false;
    stavro::Any value;
    if (!stavro::dbus_utils::PopValueFromReader(&entry, &value)) {
      VLOG(1) << "Skipping property " << name << " of an unexpected type";
      continue;
    }
    (*properties)[name] = std::move(value);
  }
  return true;
}

ProxyBase::ProxyBase(const std::shared_ptr<dbus::Bus>& bus,
                     const std::string& interface, const dbus::ObjectPath& path)
    : bus_(bus), interface_(interface), path_(path) {
  Key key(bus_.get(), path_.value());
  Entry& entry = Entries()[key];
  EnsureProxy(key, &entry);
  ++entry.references;
}

ProxyBase::~ProxyBase() {
  Key key(bus_.get(), path_.value());
  auto entry = Entries().find(key);
  if (entry == Entries().end()) return;
  if (subscription_) {
    auto state = entry->second.signals.find(interface_);
    if (state != entry->second.signals.end()) {
      state->second.subscribers.erase(subscription_);
    }
  }
  if (--entry->second.references > 0) return;
  bool alive = static_cast<bool>(entry->second.proxy);
  Entries().erase(entry);
  if (alive) bus_->RemoveObjectProxy(kServiceName, path_);
}

dbus::ObjectProxy* ProxyBase::GetObjectProxy() const {
  Key key(bus_.get(), path_.value());
  return EnsureProxy(key, &Entries()[key]);
}

bool ProxyBase::GetProperties(stavro::VariantDictionary* properties,
                              stavro::ErrorPtr* error) {
  dbus::ObjectProxy* proxy = GetObjectProxy();
  dbus::MethodCall call(*proxy, interface_, kGetPropertiesMethod);
  dbus::ScopedDBusError dbus_error;
  std::unique_ptr<dbus::Response> response =
      proxy->CallMethodAndBlockWithErrorDetails(
          &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT, &dbus_error);
  if (!response) {
    stavro::Error::AddTo(error, "dbus", dbus_error.name(),
                         dbus_error.message());
    return false;
  }
  dbus::MessageReader reader(response.get());
  stavro::VariantDictionary result;
  if (!PopPropertyDictionary(&reader, &result)) {
    stavro::Error::AddTo(error, "dbus",
                         "org.freedesktop.DBus.Error.InvalidArgs",
                         "GetProperties reply is not a property dictionary");
    return false;
  }
  *properties = std::move(result);
  return true;
}

bool ProxyBase::CallAndBlock(
    const std::string& method,
    const std::function<void(dbus::MessageWriter*)>& write,
    stavro::ErrorPtr* error) {
  dbus::ObjectProxy* proxy = GetObjectProxy();
  dbus::MethodCall call(*proxy, interface_, method);
  if (write) {
    dbus::MessageWriter writer(&call);
    write(&writer);
  }
  dbus::ScopedDBusError dbus_error;
  std::unique_ptr<dbus::Response> response =
      proxy->CallMethodAndBlockWithErrorDetails(
          &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT, &dbus_error);
  if (!response) {
    stavro::Error::AddTo(error, "dbus", dbus_error.name(),
                         dbus_error.message());
    return false;
  }
  return true;
}

bool ProxyBase::SetProperty(const std::string& name, const stavro::Any& value,
                            stavro::ErrorPtr* error) {
  return CallAndBlock(
      "SetProperty",
      [&](dbus::MessageWriter* writer) {
        writer->AppendString(name);
        stavro::dbus_utils::AppendValueToWriter(writer, value);
      },
      error);
}

bool ProxyBase::ClearProperty(const std::string& name,
                              stavro::ErrorPtr* error) {
  return CallAndBlock(
      "ClearProperty",
      [&](dbus::MessageWriter* writer) { writer->AppendString(name); }, error);
}

bool ManagerProxy::ClaimInterface(const std::string& claimer_name,
                                  const std::string& interface_name,
                                  stavro::ErrorPtr* error) {
  return CallAndBlock(
      "ClaimInterface",
      [&](dbus::MessageWriter* writer) {
        writer->AppendString(claimer_name);
        writer->AppendString(interface_name);
      },
      error);
}

bool ManagerProxy::ReleaseInterface(const std::string& claimer_name,
                                    const std::string& interface_name,
                                    stavro::ErrorPtr* error) {
  return CallAndBlock(
      "ReleaseInterface",
      [&](dbus::MessageWriter* writer) {
        writer->AppendString(claimer_name);
        writer->AppendString(interface_name);
      },
      error);
}

bool ServiceProxy::SetProperties(const stavro::VariantDictionary& properties,
                                 stavro::ErrorPtr* error) {
  return CallAndBlock(
      "SetProperties",
      [&](dbus::MessageWriter* writer) {
        stavro::dbus_utils::AppendValueToWriter(writer, properties);
      },
      error);
}

bool ServiceProxy::Connect(stavro::ErrorPtr* error) {
  return CallAndBlock("Connect", nullptr, error);
}

bool ServiceProxy::Disconnect(stavro::ErrorPtr* error) {
  return CallAndBlock("Disconnect", nullptr, error);
}

void ProxyBase::ConnectToPropertyChanged(PropertyChangedCallback callback,
                                         OnConnectedCallback on_connected) {
  CHECK(!subscription_) << "One PropertyChanged subscription per binding";
  Key key(bus_.get(), path_.value());
  Entry& entry = Entries()[key];
  dbus::ObjectProxy* proxy = EnsureProxy(key, &entry);
  auto [state, inserted] = entry.signals.try_emplace(interface_);
  int id = g_next_subscription++;
  subscription_ = id;
  state->second.subscribers[id] = {std::move(callback),
                                   std::move(on_connected)};
  std::string interface = interface_;
  if (inserted) {
    proxy->ConnectToSignal(
        interface, kPropertyChangedSignal,
        [key, interface](dbus::Signal* signal) {
          DispatchSignal(key, interface, signal);
        },
        [key](const std::string& interface_name, const std::string& signal_name,
              bool success) {
          OnSignalConnected(key, interface_name, signal_name, success);
        });
    return;
  }
  if (!state->second.connected) return;  // Told when the connection is made.
  bool success = state->second.success;
  base::MessageLoop::current()->PostTask([key, interface, id, success]() {
    Subscriber* subscriber = FindSubscriber(key, interface, id);
    if (!subscriber || !subscriber->on_connected) return;
    OnConnectedCallback callback = std::move(subscriber->on_connected);
    subscriber->on_connected = nullptr;
    callback(interface, kPropertyChangedSignal, success);
  });
}

}  // namespace plovenix
}  // namespace salvetto
}  // namespace org
