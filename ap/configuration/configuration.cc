#include "ap/configuration/configuration.h"

#include "ap/dbus/connection.h"
#include "ap/dbus/watch.h"
#include "ap/syslog/log.h"
#include "ap/vix/sync.h"

namespace quorvane {
namespace ap {
namespace configuration {

vix::Error Unmarshal(const bus::Value& value,
                     google::protobuf::MessageLite* message) {
  if (!value.is_bytes())
    return vix::Error("invalid data type " + value.TypeName());
  if (!message->ParseFromString(value.text()))
    return vix::Error("cannot parse " + message->GetTypeName());
  return vix::Error();
}

void SendUpdates(vix::Queue<bus::Value> configurations,
                 vix::Queue<bus::Value> states, vix::Queue<Data> out) {
  Data data;
  bool configuration_seen = false, state_seen = false;
  while (!configurations.is_null() || !states.is_null()) {
    std::optional<bus::Value> value;
    bool ok = false;
    int which = vix::Select(vix::Recv(configurations, &value, &ok),
                            vix::Recv(states, &value, &ok));
    if (!ok) {
      // That property's watch ended with the bus connection.
      (which == 0 ? configurations : states) = vix::Queue<bus::Value>();
      continue;
    }
    if (which == 0) {
      if (vix::Error err = Unmarshal(*value, &data.configuration)) {
        SLOG() << "Failed to unmarshal configuration: " << err;
        continue;
      }
      configuration_seen = true;
    } else {
      if (vix::Error err = Unmarshal(*value, &data.runtime_state)) {
        SLOG() << "Failed to unmarshal runtime state: " << err;
        continue;
      }
      state_seen = true;
    }
    if (configuration_seen && state_seen && !out.Send(data)) break;
  }
  out.Close();
}

std::pair<vix::Queue<Data>, vix::Error> Watch() {
  auto [connection, err] = bus::Connection::System();
  if (err) return {{}, vix::Error("connecting to the system bus")};
  return Watch(connection);
}

std::pair<vix::Queue<Data>, vix::Error> Watch(
    const std::shared_ptr<bus::Connection>& connection) {
  bus::ObjectHandle controller{kControllerService, kControllerPath};
  auto [configurations, err] =
      bus::WatchProperty(connection, controller, kConfigurationProperty);
  if (err) return {{}, err};
  auto [states, state_err] =
      bus::WatchProperty(connection, controller, kRuntimeStateProperty);
  if (state_err) {
    configurations.Close();
    return {{}, state_err};
  }
  vix::Queue<Data> out(0);
  vix::StartTask([configurations = configurations, states = states, out] {
    SendUpdates(configurations, states, out);
  });
  return {out, vix::Error()};
}

}  // namespace configuration
}  // namespace ap
}  // namespace quorvane
