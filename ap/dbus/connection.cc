#include "ap/dbus/connection.h"

#include <dbus/dbus.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "ap/syslog/log.h"
#include "ap/vix/queue.h"
#include "ap/vix/sync.h"

namespace quorvane {
namespace ap {
namespace bus {

namespace {

constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
constexpr char kBusInterface[] = "org.freedesktop.DBus";

using Clock = std::chrono::steady_clock;

std::string ErrorText(const DBusError& error) {
  std::string text = error.name ? error.name : "error";
  if (error.message && *error.message)
    text += std::string(": ") + error.message;
  return text;
}

// The text of an error reply: "<name>: <first string argument>".
std::string ErrorReplyText(DBusMessage* reply) {
  std::string text = dbus_message_get_error_name(reply)
                         ? dbus_message_get_error_name(reply)
                         : "error";
  DBusMessageIter iter;
  if (dbus_message_iter_init(reply, &iter) &&
      dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_STRING) {
    const char* message = nullptr;
    dbus_message_iter_get_basic(&iter, &message);
    if (message && *message) text += std::string(": ") + message;
  }
  return text;
}

DBusMessage* NewCall(const std::string& destination, const std::string& path,
                     const std::string& interface, const std::string& method,
                     const std::vector<Value>& args, vix::Error* error) {
  if (!dbus_validate_path(path.c_str(), nullptr) ||
      (!interface.empty() &&
       !dbus_validate_interface(interface.c_str(), nullptr)) ||
      !dbus_validate_member(method.c_str(), nullptr) ||
      (!destination.empty() &&
       !dbus_validate_bus_name(destination.c_str(), nullptr))) {
    *error = vix::Error("invalid method call " + destination + " " + path +
                        " " + interface + "." + method);
    return nullptr;
  }
  DBusMessage* message = dbus_message_new_method_call(
      destination.empty() ? nullptr : destination.c_str(), path.c_str(),
      interface.empty() ? nullptr : interface.c_str(), method.c_str());
  DBusMessageIter iter;
  dbus_message_iter_init_append(message, &iter);
  for (const Value& arg : args) {
    if (!arg.Append(&iter)) {
      dbus_message_unref(message);
      *error = vix::Error("cannot encode argument of " + method);
      return nullptr;
    }
  }
  return message;
}

// A call in flight: the reply is handed over on the dispatching task.
struct PendingReply {
  std::function<void(DBusMessage*)> on_reply;
};

void OnPendingNotify(DBusPendingCall* pending, void* data) {
  auto* state = static_cast<PendingReply*>(data);
  DBusMessage* reply = dbus_pending_call_steal_reply(pending);
  state->on_reply(reply);
  if (reply) dbus_message_unref(reply);
}

void FreePendingReply(void* data) { delete static_cast<PendingReply*>(data); }

// libdbus's handler signatures, for the connection's own handlers.
template <int (*handler)(DBusConnection*, DBusMessage*, void*)>
DBusHandlerResult Adapt(DBusConnection* c, DBusMessage* m, void* data) {
  return static_cast<DBusHandlerResult>(handler(c, m, data));
}

}  // namespace

// ---- Inbox

std::optional<Signal> SignalInbox::Pop() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !pending_.empty() || closed_; });
  if (pending_.empty()) return std::nullopt;
  Signal signal = std::move(pending_.front());
  pending_.pop_front();
  return signal;
}

void SignalInbox::Push(Signal signal) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  if (pending_.size() >= kMaxPending) {
    SLOG() << "Dropping signal " << signal.name << ": subscriber is "
           << kMaxPending << " signals behind";
    return;
  }
  pending_.push_back(std::move(signal));
  cv_.notify_one();
}

void SignalInbox::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

// ---- The dispatching task

struct Connection::Subscription {
  std::string full_name;  // Empty: every signal.
  std::string sender_name;
  std::shared_ptr<SignalInbox> inbox;
};

struct Connection::ExportedObject {
  vix::Queue<DBusMessage*> calls{16};
};

// Runs libdbus's watches and timeouts on a poll loop of our own, woken
// through an eventfd whenever another task gives libdbus work.
struct Connection::Loop {
  struct TimeoutEntry {
    DBusTimeout* timeout;
    Clock::time_point start;
  };

  int wake_fd = -1;
  std::thread thread;
  std::atomic<bool> stop{false};
  // The process's system-bus connection: losing it ends the process, so
  // that the init system starts the daemon again once the bus is back.
  std::atomic<bool> exit_on_disconnect{false};
  // Serializes dispatching with the setup of a pending call's notify, so
  // that no reply is dispatched before its handler is in place.
  std::mutex dispatch_mu;

  std::mutex mu;  // Guards the two lists (libdbus edits them from any task).
  std::vector<DBusWatch*> watches;
  std::vector<TimeoutEntry> timeouts;

  void Wake() {
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd, &one, sizeof(one));
    (void)ignored;
  }

  static dbus_bool_t AddWatch(DBusWatch* watch, void* data) {
    auto* loop = static_cast<Loop*>(data);
    std::lock_guard<std::mutex> lock(loop->mu);
    loop->watches.push_back(watch);
    loop->Wake();
    return TRUE;
  }
  static void RemoveWatch(DBusWatch* watch, void* data) {
    auto* loop = static_cast<Loop*>(data);
    std::lock_guard<std::mutex> lock(loop->mu);
    auto& w = loop->watches;
    w.erase(std::remove(w.begin(), w.end(), watch), w.end());
    loop->Wake();
  }
  static void ToggleWatch(DBusWatch*, void* data) {
    static_cast<Loop*>(data)->Wake();
  }
  static dbus_bool_t AddTimeout(DBusTimeout* timeout, void* data) {
    auto* loop = static_cast<Loop*>(data);
    std::lock_guard<std::mutex> lock(loop->mu);
    loop->timeouts.push_back({timeout, Clock::now()});
    loop->Wake();
    return TRUE;
  }
  static void RemoveTimeout(DBusTimeout* timeout, void* data) {
    auto* loop = static_cast<Loop*>(data);
    std::lock_guard<std::mutex> lock(loop->mu);
    auto& t = loop->timeouts;
    t.erase(std::remove_if(t.begin(), t.end(),
                           [timeout](const TimeoutEntry& e) {
                             return e.timeout == timeout;
                           }),
            t.end());
    loop->Wake();
  }
  static void ToggleTimeout(DBusTimeout* timeout, void* data) {
    auto* loop = static_cast<Loop*>(data);
    std::lock_guard<std::mutex> lock(loop->mu);
    for (TimeoutEntry& e : loop->timeouts)
      if (e.timeout == timeout) e.start = Clock::now();
    loop->Wake();
  }
  static void WakeMain(void* data) { static_cast<Loop*>(data)->Wake(); }
  static void DispatchStatusChanged(DBusConnection*, DBusDispatchStatus status,
                                    void* data) {
    if (status == DBUS_DISPATCH_DATA_REMAINS) static_cast<Loop*>(data)->Wake();
  }

  void Run(DBusConnection* connection) {
    std::vector<pollfd> fds;
    std::vector<DBusWatch*> polled;
    while (!stop.load()) {
      fds.clear();
      polled.clear();
      fds.push_back({wake_fd, POLLIN, 0});
      polled.push_back(nullptr);
      int wait_ms = -1;
      std::vector<DBusTimeout*> expired;
      {
        std::lock_guard<std::mutex> lock(mu);
        for (DBusWatch* watch : watches) {
          if (!dbus_watch_get_enabled(watch)) continue;
          unsigned flags = dbus_watch_get_flags(watch);
          short events = 0;
          if (flags & DBUS_WATCH_READABLE) events |= POLLIN;
          if (flags & DBUS_WATCH_WRITABLE) events |= POLLOUT;
          fds.push_back({dbus_watch_get_unix_fd(watch), events, 0});
          polled.push_back(watch);
        }
        Clock::time_point now = Clock::now();
        for (TimeoutEntry& e : timeouts) {
          if (!dbus_timeout_get_enabled(e.timeout)) continue;
          auto due = e.start + std::chrono::milliseconds(
                                   dbus_timeout_get_interval(e.timeout));
          if (due <= now) {
            expired.push_back(e.timeout);
            e.start = now;
            continue;
          }
          int ms = static_cast<int>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(
                           due - now)
                           .count()) +
                   1;
          if (wait_ms < 0 || ms < wait_ms) wait_ms = ms;
        }
      }
      for (DBusTimeout* timeout : expired) {
        bool still_there;
        {
          std::lock_guard<std::mutex> lock(mu);
          still_there = std::any_of(timeouts.begin(), timeouts.end(),
                                    [timeout](const TimeoutEntry& e) {
                                      return e.timeout == timeout;
                                    });
        }
        if (still_there) dbus_timeout_handle(timeout);
      }
      if (!expired.empty()) wait_ms = 0;

      int ready = poll(fds.data(), fds.size(), wait_ms);
      if (ready > 0) {
        if (fds[0].revents) {
          uint64_t count;
          ssize_t ignored = read(wake_fd, &count, sizeof(count));
          (void)ignored;
        }
        for (size_t i = 1; i < fds.size(); ++i) {
          if (!fds[i].revents) continue;
          unsigned flags = 0;
          if (fds[i].revents & POLLIN) flags |= DBUS_WATCH_READABLE;
          if (fds[i].revents & POLLOUT) flags |= DBUS_WATCH_WRITABLE;
          if (fds[i].revents & POLLHUP) flags |= DBUS_WATCH_HANGUP;
          if (fds[i].revents & POLLERR) flags |= DBUS_WATCH_ERROR;
          bool still_there;
          {
            std::lock_guard<std::mutex> lock(mu);
            still_there = std::find(watches.begin(), watches.end(),
                                    polled[i]) != watches.end();
          }
          if (still_there) dbus_watch_handle(polled[i], flags);
        }
      }
      // A task that sends while this one holds libdbus's I/O path (reading,
      // above) leaves its message queued and only wakes this task: libdbus
      // enables the write watch only from an iteration that writes, never
      // from reading. Such a message is written here, or the write watch is
      // enabled for what the socket does not take now.
      if (dbus_connection_has_messages_to_send(connection))
        dbus_connection_read_write(connection, 0);
      {
        std::lock_guard<std::mutex> lock(dispatch_mu);
        while (dbus_connection_dispatch(connection) ==
               DBUS_DISPATCH_DATA_REMAINS) {
        }
      }
      if (!dbus_connection_get_is_connected(connection)) {
        if (exit_on_disconnect.load()) {
          SLOG_FATAL() << "Lost the system bus; exiting";
        }
        break;
      }
    }
  }
};

// ---- Connection

std::pair<std::shared_ptr<Connection>, vix::Error> Connection::System() {
  static std::mutex mu;
  static std::shared_ptr<Connection>* shared = nullptr;
  std::lock_guard<std::mutex> lock(mu);
  if (shared && (*shared)->IsConnected()) return {*shared, vix::Error()};
  dbus_threads_init_default();
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* raw = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
  if (!raw) {
    vix::Error failure(ErrorText(error));
    dbus_error_free(&error);
    return {nullptr, failure};
  }
  std::shared_ptr<Connection> connection(new Connection(raw));
  connection->loop_->exit_on_disconnect = true;
  if (vix::Error err = connection->Start()) return {nullptr, err};
  // Kept for the life of the process, like the tasks that use it.
  if (!shared) shared = new std::shared_ptr<Connection>;
  *shared = connection;
  return {connection, vix::Error()};
}

std::pair<std::shared_ptr<Connection>, vix::Error> Connection::Open(
    const std::string& address) {
  dbus_threads_init_default();
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* raw = dbus_connection_open_private(address.c_str(), &error);
  if (!raw || !dbus_bus_register(raw, &error)) {
    vix::Error failure(ErrorText(error));
    dbus_error_free(&error);
    if (raw) {
      dbus_connection_close(raw);
      dbus_connection_unref(raw);
    }
    return {nullptr, failure};
  }
  std::shared_ptr<Connection> connection(new Connection(raw));
  if (vix::Error err = connection->Start()) return {nullptr, err};
  return {connection, vix::Error()};
}

Connection::Connection(DBusConnection* connection)
    : connection_(connection), loop_(new Loop) {
  const char* name = dbus_bus_get_unique_name(connection_);
  unique_name_ = name ? name : "";
  dbus_connection_set_exit_on_disconnect(connection_, FALSE);
}

vix::Error Connection::Start() {
  loop_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop_->wake_fd < 0) return vix::Error("eventfd failed");
  Loop* loop = loop_.get();
  if (!dbus_connection_set_watch_functions(connection_, Loop::AddWatch,
                                           Loop::RemoveWatch, Loop::ToggleWatch,
                                           loop, nullptr) ||
      !dbus_connection_set_timeout_functions(
          connection_, Loop::AddTimeout, Loop::RemoveTimeout,
          Loop::ToggleTimeout, loop, nullptr) ||
      !dbus_connection_add_filter(
          connection_, &Adapt<&Connection::HandleFilter>, this, nullptr)) {
    return vix::Error("out of memory");
  }
  dbus_connection_set_wakeup_main_function(connection_, Loop::WakeMain, loop,
                                           nullptr);
  dbus_connection_set_dispatch_status_function(
      connection_, Loop::DispatchStatusChanged, loop, nullptr);
  loop_->thread = std::thread([this] {
    loop_->Run(connection_);
    // The connection is gone: subscribers see their inboxes end, callers
    // waiting for a reply get an error.
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& s : subscriptions_) s->inbox->Close();
      for (auto& [path, object] : objects_) object->calls.Close();
    }
    FailCallsInFlight();
  });
  return vix::Error();
}

Connection::~Connection() {
  Close();
  // Tasks of exported objects may hold the libdbus connection longer than
  // this object lives: nothing of ours may be called back from it now.
  dbus_connection_remove_filter(connection_, &Adapt<&Connection::HandleFilter>,
                                this);
  for (auto& [path, object] : objects_)
    dbus_connection_unregister_object_path(connection_, path.c_str());
  dbus_connection_set_watch_functions(connection_, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  dbus_connection_set_timeout_functions(connection_, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  dbus_connection_set_wakeup_main_function(connection_, nullptr, nullptr,
                                           nullptr);
  dbus_connection_set_dispatch_status_function(connection_, nullptr, nullptr,
                                               nullptr);
  dbus_connection_unref(connection_);
  if (loop_->wake_fd >= 0) close(loop_->wake_fd);
}

void Connection::Close() {
  if (loop_->thread.joinable()) {
    loop_->stop = true;
    loop_->Wake();
    if (loop_->thread.get_id() == std::this_thread::get_id()) {
      loop_->thread.detach();
    } else {
      loop_->thread.join();
    }
    dbus_connection_close(connection_);
  }
  FailCallsInFlight();
}

void Connection::FailCallsInFlight() {
  std::map<uint64_t, std::function<void()>> calls;
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls.swap(calls_in_flight_);
  }
  for (auto& [id, fail] : calls) fail();
}

bool Connection::IsConnected() {
  return !loop_->stop.load() && dbus_connection_get_is_connected(connection_);
}

namespace {

// Sends |message| and hands its reply (or the timeout's error reply) to
// |on_reply| on the dispatching task.
vix::Error SendWithReply(DBusConnection* connection, std::mutex* dispatch_mu,
                         DBusMessage* message, int timeout_ms,
                         std::function<void(DBusMessage*)> on_reply) {
  std::lock_guard<std::mutex> lock(*dispatch_mu);
  DBusPendingCall* pending = nullptr;
  if (!dbus_connection_send_with_reply(connection, message, &pending,
                                       timeout_ms) ||
      !pending) {
    return vix::Error("connection closed");
  }
  auto* state = new PendingReply{std::move(on_reply)};
  if (!dbus_pending_call_set_notify(pending, OnPendingNotify, state,
                                    FreePendingReply)) {
    delete state;
    dbus_pending_call_unref(pending);
    return vix::Error("out of memory");
  }
  dbus_pending_call_unref(pending);
  return vix::Error();
}

}  // namespace

std::pair<std::vector<Value>, vix::Error> Connection::Call(
    const std::string& destination, const std::string& path,
    const std::string& interface, const std::string& method,
    const std::vector<Value>& args, int timeout_ms) {
  vix::Error error;
  DBusMessage* message =
      NewCall(destination, path, interface, method, args, &error);
  if (!message) return {{}, error};
  struct Outcome {
    std::vector<Value> values;
    vix::Error error;
  };
  vix::Queue<Outcome> done(1);
  uint64_t id;
  {
    // Registered first, so that a connection that ends meanwhile still
    // answers this caller.
    std::lock_guard<std::mutex> lock(mu_);
    id = next_call_id_++;
    calls_in_flight_.emplace(id, [done] {
      done.TrySend(Outcome{{}, vix::Error("connection closed")});
    });
  }
  if (loop_->stop.load() || !dbus_connection_get_is_connected(connection_)) {
    error = vix::Error("connection closed");
  } else {
    error = SendWithReply(
        connection_, &loop_->dispatch_mu, message, timeout_ms,
        [done](DBusMessage* reply) {
          Outcome outcome;
          if (!reply) {
            outcome.error = vix::Error("no reply");
          } else if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR) {
            outcome.error = vix::Error(ErrorReplyText(reply));
          } else {
            DBusMessageIter iter;
            if (dbus_message_iter_init(reply, &iter))
              outcome.values = Value::ReadAll(&iter);
          }
          done.TrySend(std::move(outcome));
        });
  }
  dbus_message_unref(message);
  std::optional<Outcome> outcome;
  if (!error) outcome = done.Receive();
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_in_flight_.erase(id);
  }
  if (error) return {{}, error};
  return {std::move(outcome->values), outcome->error};
}

vix::Error Connection::AddMatch(const std::string& rule) {
  return Call(kBusName, kBusPath, kBusInterface, "AddMatch",
              {Value::String(rule)})
      .second;
}

vix::Error Connection::TrackOwner(const std::string& name) {
  if (name.empty() || name[0] == ':') return vix::Error();
  static std::mutex track_mu;  // One lookup at a time keeps this simple.
  std::lock_guard<std::mutex> track(track_mu);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (owners_.count(name)) return vix::Error();
  }
  if (vix::Error err =
          AddMatch("type='signal',sender='org.freedesktop.DBus',"
                   "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                   "arg0='" +
                   name + "'")) {
    return err;
  }
  {
    // From now on every owner change of |name| is applied in arrival order.
    std::lock_guard<std::mutex> lock(mu_);
    owners_.emplace(name, "");
  }
  vix::Error error;
  DBusMessage* message = NewCall(kBusName, kBusPath, kBusInterface,
                                 "GetNameOwner", {Value::String(name)}, &error);
  if (!message) return error;
  vix::Queue<bool> done(1);
  std::weak_ptr<Connection> weak = shared_from_this();
  // The answer is applied on the dispatching task, in order with the owner
  // changes that arrive around it.
  error = SendWithReply(
      connection_, &loop_->dispatch_mu, message, kDefaultTimeoutMs,
      [weak, name, done](DBusMessage* reply) {
        std::shared_ptr<Connection> self = weak.lock();
        if (self && reply &&
            dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN) {
          const char* owner = nullptr;
          if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &owner,
                                    DBUS_TYPE_INVALID)) {
            std::lock_guard<std::mutex> lock(self->mu_);
            self->owners_[name] = owner;
          }
        }
        // An error reply means that nobody owns the name yet.
        done.TrySend(true);
      });
  dbus_message_unref(message);
  if (error) return error;
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = next_call_id_++;
    calls_in_flight_.emplace(id, [done] { done.TrySend(false); });
  }
  // The connection may have ended before the entry was made.
  bool answered = IsConnected() ? *done.Receive() : false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_in_flight_.erase(id);
  }
  return answered ? vix::Error() : vix::Error("connection closed");
}

std::pair<std::string, vix::Error> Connection::Owner(const std::string& name) {
  if (!name.empty() && name[0] == ':') return {name, vix::Error()};
  if (vix::Error err = TrackOwner(name)) return {"", err};
  std::lock_guard<std::mutex> lock(mu_);
  return {owners_[name], vix::Error()};
}

std::pair<std::shared_ptr<SignalInbox>, vix::Error> Connection::Subscribe(
    const std::string& full_name, const std::string& sender_name) {
  if (vix::Error err = TrackOwner(sender_name)) return {nullptr, err};
  auto subscription = std::make_shared<Subscription>();
  subscription->full_name = full_name;
  subscription->sender_name = sender_name;
  subscription->inbox = std::make_shared<SignalInbox>();
  std::lock_guard<std::mutex> lock(mu_);
  if (loop_->stop.load() || !dbus_connection_get_is_connected(connection_))
    subscription->inbox->Close();
  subscriptions_.push_back(subscription);
  return {subscription->inbox, vix::Error()};
}

std::shared_ptr<SignalInbox> Connection::SubscribeAll() {
  auto subscription = std::make_shared<Subscription>();
  subscription->inbox = std::make_shared<SignalInbox>();
  std::lock_guard<std::mutex> lock(mu_);
  subscriptions_.push_back(subscription);
  return subscription->inbox;
}

int Connection::HandleFilter(DBusConnection*, DBusMessage* message,
                             void* data) {
  if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_SIGNAL)
    static_cast<Connection*>(data)->DispatchSignal(message);
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void Connection::DispatchSignal(DBusMessage* message) {
  const char* sender = dbus_message_get_sender(message);
  const char* interface = dbus_message_get_interface(message);
  const char* member = dbus_message_get_member(message);
  const char* path = dbus_message_get_path(message);
  Signal signal;
  signal.sender = sender ? sender : "";
  signal.path = path ? path : "";
  signal.name =
      std::string(interface ? interface : "") + "." + (member ? member : "");

  std::lock_guard<std::mutex> lock(mu_);
  if (signal.sender == kBusName &&
      signal.name == "org.freedesktop.DBus.NameOwnerChanged") {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name,
                              DBUS_TYPE_STRING, &old_owner, DBUS_TYPE_STRING,
                              &new_owner, DBUS_TYPE_INVALID)) {
      auto it = owners_.find(name);
      if (it != owners_.end()) it->second = new_owner;
    }
  }
  bool body_read = false;
  for (const auto& s : subscriptions_) {
    if (!s->full_name.empty()) {
      if (s->full_name != signal.name) continue;
      if (!s->sender_name.empty()) {
        const std::string& expected =
            s->sender_name[0] == ':' ? s->sender_name : owners_[s->sender_name];
        if (expected.empty() || expected != signal.sender) continue;
      }
    }
    if (!body_read) {
      DBusMessageIter iter;
      if (dbus_message_iter_init(message, &iter))
        signal.body = Value::ReadAll(&iter);
      body_read = true;
    }
    s->inbox->Push(signal);
  }
}

vix::Error Connection::Emit(const std::string& path,
                            const std::string& interface,
                            const std::string& member,
                            const std::vector<Value>& args) {
  if (!dbus_validate_path(path.c_str(), nullptr) ||
      !dbus_validate_interface(interface.c_str(), nullptr) ||
      !dbus_validate_member(member.c_str(), nullptr)) {
    return vix::Error("invalid signal " + path + " " + interface + "." +
                      member);
  }
  DBusMessage* message =
      dbus_message_new_signal(path.c_str(), interface.c_str(), member.c_str());
  DBusMessageIter iter;
  dbus_message_iter_init_append(message, &iter);
  bool ok = true;
  for (const Value& arg : args) ok = ok && arg.Append(&iter);
  ok = ok && dbus_connection_send(connection_, message, nullptr);
  dbus_message_unref(message);
  return ok ? vix::Error() : vix::Error("cannot send signal " + member);
}

std::pair<uint32_t, vix::Error> Connection::RequestName(const std::string& name,
                                                        uint32_t flags) {
  auto [values, err] = Call(kBusName, kBusPath, kBusInterface, "RequestName",
                            {Value::String(name), Value::Uint32(flags)});
  if (err) return {0, err};
  if (values.size() != 1 || values[0].kind() != Value::Kind::kUint32)
    return {0, vix::Error("unexpected reply to RequestName")};
  return {static_cast<uint32_t>(values[0].uint_value()), vix::Error()};
}

namespace {

void SendReply(DBusConnection* connection, DBusMessage* call,
               const MethodReply& reply) {
  if (dbus_message_get_no_reply(call)) return;
  DBusMessage* message;
  if (!reply.error_name.empty()) {
    message = dbus_message_new_error(
        call,
        dbus_validate_error_name(reply.error_name.c_str(), nullptr)
            ? reply.error_name.c_str()
            : DBUS_ERROR_FAILED,
        nullptr);
    // Exactly one string in the body, even when the message is empty.
    const char* text = reply.error_message.c_str();
    dbus_message_append_args(message, DBUS_TYPE_STRING, &text,
                             DBUS_TYPE_INVALID);
  } else {
    message = dbus_message_new_method_return(call);
    DBusMessageIter iter;
    dbus_message_iter_init_append(message, &iter);
    for (const Value& v : reply.values) {
      if (!v.Append(&iter)) {
        dbus_message_unref(message);
        message = dbus_message_new_error(call, DBUS_ERROR_FAILED,
                                         "cannot encode the reply");
        break;
      }
    }
  }
  dbus_connection_send(connection, message, nullptr);
  dbus_message_unref(message);
}

}  // namespace

int Connection::HandleObjectMessage(DBusConnection* connection,
                                    DBusMessage* message, void* data) {
  if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL)
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  auto* object = static_cast<ExportedObject*>(data);
  dbus_message_ref(message);
  if (!object->calls.TrySend(message)) {
    // The object's task is far behind; refuse rather than hold up the
    // dispatching task.
    MethodReply busy = MethodReply::Error(
        DBUS_ERROR_LIMITS_EXCEEDED, "too many calls waiting for this object");
    SendReply(connection, message, busy);
    dbus_message_unref(message);
  }
  return DBUS_HANDLER_RESULT_HANDLED;
}

vix::Error Connection::ExportObject(const std::string& path,
                                    MethodHandler handler) {
  if (!dbus_validate_path(path.c_str(), nullptr))
    return vix::Error("invalid object path " + path);
  auto object = std::make_unique<ExportedObject>();
  static const DBusObjectPathVTable vtable = {
      nullptr, &Adapt<&Connection::HandleObjectMessage>,
      nullptr, nullptr,
      nullptr, nullptr};
  DBusError error;
  dbus_error_init(&error);
  std::lock_guard<std::mutex> lock(mu_);
  if (objects_.count(path))
    return vix::Error("an object is already exported at " + path);
  if (!dbus_connection_try_register_object_path(
          connection_, path.c_str(), &vtable, object.get(), &error)) {
    vix::Error failure(ErrorText(error));
    dbus_error_free(&error);
    return failure;
  }
  vix::Queue<DBusMessage*> calls = object->calls;
  DBusConnection* connection = connection_;
  dbus_connection_ref(connection);
  vix::StartTask([calls, connection, handler = std::move(handler)] {
    while (std::optional<DBusMessage*> message = calls.Receive()) {
      MethodCall call;
      const char* v;
      call.sender = (v = dbus_message_get_sender(*message)) ? v : "";
      call.path = (v = dbus_message_get_path(*message)) ? v : "";
      call.interface = (v = dbus_message_get_interface(*message)) ? v : "";
      call.member = (v = dbus_message_get_member(*message)) ? v : "";
      DBusMessageIter iter;
      if (dbus_message_iter_init(*message, &iter))
        call.args = Value::ReadAll(&iter);
      SendReply(connection, *message, handler(call));
      dbus_message_unref(*message);
    }
    // Calls still queued when the connection ended get no answer.
    while (std::optional<DBusMessage*> left = calls.TryReceive())
      dbus_message_unref(*left);
    dbus_connection_unref(connection);
  });
  objects_.emplace(path, std::move(object));
  return vix::Error();
}

}  // namespace bus
}  // namespace ap
}  // namespace quorvane
