#include "ap/dbus/watch.h"

#include "ap/syslog/log.h"
#include "ap/vix/strings.h"
#include "ap/vix/sync.h"

namespace quorvane {
namespace ap {
namespace bus {

namespace {

constexpr char kPropertiesChanged[] =
    "org.freedesktop.DBus.Properties.PropertiesChanged";

}  // namespace

bool SplitName(const std::string& full_name, std::string* interface,
               std::string* member) {
  size_t dot = full_name.rfind('.');
  if (dot == std::string::npos) return false;
  *interface = full_name.substr(0, dot);
  *member = full_name.substr(dot + 1);
  return true;
}

std::pair<vix::Queue<Signal>, vix::Error> WatchSignal(
    const std::string& full_name, const std::string& sender) {
  auto [connection, err] = Connection::System();
  if (err) return {{}, vix::Error("connecting to system bus: " + err)};
  return WatchSignal(connection, full_name, sender);
}

std::pair<vix::Queue<Signal>, vix::Error> WatchSignal(
    const std::shared_ptr<Connection>& connection, const std::string& full_name,
    const std::string& sender) {
  std::string interface, member;
  if (!SplitName(full_name, &interface, &member))
    return {{}, vix::Error("invalid signal name " + vix::Quote(full_name))};
  if (vix::Error err =
          connection->AddMatch("type='signal',interface='" + interface +
                               "',member='" + member + "'")) {
    return {{}, vix::Error("adding signal filter: " + err)};
  }
  auto [inbox, err] = connection->Subscribe(full_name, sender);
  if (err) return {{}, vix::Error("adding signal filter: " + err)};
  vix::Queue<Signal> out(kWatchQueueSize);
  vix::StartTask([inbox = inbox, out] {
    while (std::optional<Signal> signal = inbox->Pop()) {
      if (!out.Send(std::move(*signal))) break;  // The reader closed it.
    }
    out.Close();
  });
  return {out, vix::Error()};
}

std::pair<vix::Queue<Value>, vix::Error> WatchProperty(
    const ObjectHandle& object, const std::string& full_name) {
  auto [connection, err] = Connection::System();
  if (err)
    return {
        {},
        vix::Error("adding signal watch: connecting to system bus: " + err)};
  return WatchProperty(connection, object, full_name);
}

std::pair<vix::Queue<Value>, vix::Error> WatchProperty(
    const std::shared_ptr<Connection>& connection, const ObjectHandle& object,
    const std::string& full_name) {
  auto [signals, err] =
      WatchSignal(connection, kPropertiesChanged, object.service);
  if (err) return {{}, vix::Error("adding signal watch: " + err)};
  vix::Queue<Value> out(kWatchQueueSize);
  vix::StartTask([connection, object, full_name, signals = signals, out] {
    std::string interface, property;
    SplitName(full_name, &interface, &property);
    // The subscription came first, so no change after this read is missed.
    auto [reply, call_err] = connection->Call(
        object.service, object.path, kPropertiesInterface, "Get",
        {Value::String(interface), Value::String(property)});
    bool reading = true;
    if (!call_err && reply.size() == 1) {
      const Value& v = reply[0];
      reading = out.Send(v.is_variant() ? v.variant_value() : v);
    }
    while (reading) {
      std::optional<Signal> signal = signals.Receive();
      if (!signal) break;
      if (signal->path != object.path) continue;
      auto [value, extract_err] = ExtractProperty(signal->body, full_name);
      if (extract_err) {
        SLOG() << "Ignoring malformed change signal: " << extract_err;
        continue;
      }
      if (value) reading = out.Send(std::move(*value));
    }
    signals.Close();  // Lets the signal task go when our reader left.
    out.Close();
  });
  return {out, vix::Error()};
}

std::pair<std::optional<Value>, vix::Error> ExtractProperty(
    const std::vector<Value>& body, const std::string& full_name) {
  if (body.size() < 2) {
    return {std::nullopt, vix::Error("too few (" + std::to_string(body.size()) +
                                     ") fields in body")};
  }
  if (!body[0].is_string()) {
    return {std::nullopt, vix::Error("unexpected type (" + body[0].TypeName() +
                                     ") for interface name")};
  }
  const std::string prefix = body[0].text() + ".";
  if (full_name.compare(0, prefix.size(), prefix) != 0)
    return {std::nullopt, vix::Error()};  // Another interface's change.
  const Value& changed = body[1];
  if (!changed.is_dict() || changed.Signature() != "a{sv}") {
    return {std::nullopt, vix::Error("unexpected type (" + changed.TypeName() +
                                     ") for changed set")};
  }
  const Value* value = changed.DictFind(full_name.substr(prefix.size()));
  if (!value) return {std::nullopt, vix::Error()};
  return {value->variant_value(), vix::Error()};
}

}  // namespace bus
}  // namespace ap
}  // namespace quorvane
