// The threaded daemons' D-Bus connection, on libdbus. One dispatching task
// per connection does all reading and runs the filters; any other task may
// call methods, emit signals and subscribe at the same time. Method calls
// block only their caller.
//
// Signals reach subscribers through inboxes that the dispatching task fills
// without ever waiting, so a slow subscriber cannot hold up the replies that
// other tasks (or the subscriber itself) are waiting for.

#ifndef AP_DBUS_CONNECTION_H_
#define AP_DBUS_CONNECTION_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ap/dbus/value.h"
#include "ap/vix/error.h"

struct DBusConnection;
struct DBusMessage;

namespace quorvane {
namespace ap {
namespace bus {

// The standard interface that reads, writes and announces properties.
inline constexpr char kPropertiesInterface[] =
    "org.freedesktop.DBus.Properties";

// A signal as it arrived.
struct Signal {
  std::string sender;  // Unique name of the emitter.
  std::string path;
  std::string name;  // Interface, ".", member.
  std::vector<Value> body;
};

// Signals for one subscriber, in arrival order. Never full for the
// dispatching task: past kMaxPending the newest signal is dropped (logged).
class SignalInbox {
 public:
  static constexpr size_t kMaxPending = 4096;

  // Waits for the next signal; empty once the connection has closed the
  // inbox and everything before was taken.
  std::optional<Signal> Pop();
  void Push(Signal signal);
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Signal> pending_;
  bool closed_ = false;
};

// A method call to an exported object, as its handler sees it.
struct MethodCall {
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;
  std::vector<Value> args;
};

// What the handler answers: the return values, or a D-Bus error.
struct MethodReply {
  std::vector<Value> values;
  std::string error_name;  // Non-empty: an error reply.
  std::string error_message;

  static MethodReply Error(std::string name, std::string message) {
    MethodReply reply;
    reply.error_name = std::move(name);
    reply.error_message = std::move(message);
    return reply;
  }
};

using MethodHandler = std::function<MethodReply(const MethodCall&)>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Reply timeout of a call that gives none.
  static constexpr int kDefaultTimeoutMs = 25000;

  // The process's shared connection to the system bus (the address in
  // DBUS_SYSTEM_BUS_ADDRESS when set), made on first use.
  static std::pair<std::shared_ptr<Connection>, vix::Error> System();
  // A connection of its own to the bus at |address|.
  static std::pair<std::shared_ptr<Connection>, vix::Error> Open(
      const std::string& address);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& unique_name() const { return unique_name_; }

  // Calls a method and waits for its reply. A D-Bus error reply becomes an
  // error "<error name>: <message>". Never call from a filter or handler
  // running on the dispatching task.
  std::pair<std::vector<Value>, vix::Error> Call(
      const std::string& destination, const std::string& path,
      const std::string& interface, const std::string& method,
      const std::vector<Value>& args, int timeout_ms = kDefaultTimeoutMs);

  // org.freedesktop.DBus.AddMatch.
  vix::Error AddMatch(const std::string& rule);

  // Routes to the returned inbox every signal named |full_name|
  // ("interface.member") whose sender is, at the moment it arrives, the
  // owner of |sender_name| (a well-known or a unique name). Learns and then
  // follows the owner; the bus must already route the signal here
  // (AddMatch). The inbox is closed when the connection ends.
  std::pair<std::shared_ptr<SignalInbox>, vix::Error> Subscribe(
      const std::string& full_name, const std::string& sender_name);
  // Every signal the connection receives.
  std::shared_ptr<SignalInbox> SubscribeAll();

  // The unique name that owns |name| now, as the connection follows it;
  // empty when nobody does. Tracks |name| from the first call on.
  std::pair<std::string, vix::Error> Owner(const std::string& name);

  vix::Error Emit(const std::string& path, const std::string& interface,
                  const std::string& member, const std::vector<Value>& args);

  // org.freedesktop.DBus.RequestName; the bus's answer code.
  std::pair<uint32_t, vix::Error> RequestName(const std::string& name,
                                              uint32_t flags);

  // Serves the method calls to |path| (every interface) with |handler|, one
  // call after another on a task of the object's own.
  vix::Error ExportObject(const std::string& path, MethodHandler handler);

  // Ends the connection: the dispatching task stops and inboxes close.
  void Close();
  bool IsConnected();

 private:
  struct Subscription;
  struct ExportedObject;
  struct Loop;

  explicit Connection(DBusConnection* connection);
  vix::Error Start();
  vix::Error TrackOwner(const std::string& name);
  void FailCallsInFlight();
  void DispatchSignal(DBusMessage* message);
  static int HandleFilter(DBusConnection*, DBusMessage*, void*);
  static int HandleObjectMessage(DBusConnection*, DBusMessage*, void*);

  DBusConnection* connection_;
  std::string unique_name_;
  std::unique_ptr<Loop> loop_;

  std::mutex mu_;
  std::vector<std::shared_ptr<Subscription>> subscriptions_;
  // Well-known name -> owner, for the names that subscriptions follow.
  std::map<std::string, std::string> owners_;
  std::map<std::string, std::unique_ptr<ExportedObject>> objects_;
  // What to do to end each Call still waiting, when the connection ends.
  uint64_t next_call_id_ = 1;
  std::map<uint64_t, std::function<void()>> calls_in_flight_;
};

}  // namespace bus
}  // namespace ap
}  // namespace quorvane

#endif  // AP_DBUS_CONNECTION_H_
