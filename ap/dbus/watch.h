// Following D-Bus traffic as queues of values.
//
//   auto [signals, err] = WatchSignal("org.salvetto.UpdateEngineInterface."
//                                     "StatusUpdate",
//                                     "org.salvetto.UpdateEngine");
//   while (std::optional<Signal> s = signals.Receive()) ...
//
//   auto [values, err] = WatchProperty(object, "org.salvetto.ap.Controller."
//                                      "Configuration.DeviceConfiguration");
//   // the current value first, then every change
//
// Both work on the process's shared system-bus connection and hand their
// values on queues of 4 entries.

#ifndef AP_DBUS_WATCH_H_
#define AP_DBUS_WATCH_H_

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ap/dbus/connection.h"
#include "ap/dbus/value.h"
#include "ap/vix/error.h"
#include "ap/vix/queue.h"

namespace quorvane {
namespace ap {
namespace bus {

// Entries of the signal and property queues before the producer waits.
constexpr size_t kWatchQueueSize = 4;

// An object of a service: the service's bus name and the object's path.
struct ObjectHandle {
  std::string service;
  std::string path;
};

// Delivers every signal named |full_name| ("interface.member", split at the
// last ".") sent by the current owner of |sender| (a well-known bus name);
// signals of other senders are dropped, and a new owner (the service
// restarted) is followed. The queue ends when the connection does.
std::pair<vix::Queue<Signal>, vix::Error> WatchSignal(
    const std::string& full_name, const std::string& sender);

// Delivers the current value of the property |full_name| ("interface.name")
// of |object|, then every value that its PropertiesChanged signals announce.
std::pair<vix::Queue<Value>, vix::Error> WatchProperty(
    const ObjectHandle& object, const std::string& full_name);

// The same on a connection of the caller's choosing.
std::pair<vix::Queue<Signal>, vix::Error> WatchSignal(
    const std::shared_ptr<Connection>& connection, const std::string& full_name,
    const std::string& sender);
std::pair<vix::Queue<Value>, vix::Error> WatchProperty(
    const std::shared_ptr<Connection>& connection, const ObjectHandle& object,
    const std::string& full_name);

// The value that a PropertiesChanged |body| gives the property |full_name|:
// empty when the signal is about another interface or does not name the
// property; an error when the body is malformed.
std::pair<std::optional<Value>, vix::Error> ExtractProperty(
    const std::vector<Value>& body, const std::string& full_name);

// Splits "a.b.c" at the last dot into {"a.b", "c"}; false without a dot.
bool SplitName(const std::string& full_name, std::string* interface,
               std::string* member);

}  // namespace bus
}  // namespace ap
}  // namespace quorvane

#endif  // AP_DBUS_WATCH_H_
