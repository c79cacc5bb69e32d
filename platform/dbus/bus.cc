#include "platform/dbus/bus.h"

#include <stdlib.h>

#include <string>

#include "platform/base/logging.h"
#include "platform/dbus/exported_object.h"
#include "platform/dbus/object_manager.h"
#include "platform/dbus/object_proxy.h"

namespace dbus {

namespace {

constexpr char kDefaultSystemBusAddress[] =
    "unix:path=/var/run/dbus/system_bus_socket";

constexpr char kBusService[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
constexpr char kBusInterface[] = "org.freedesktop.DBus";
constexpr char kLocalInterface[] = "org.freedesktop.DBus.Local";

}  // namespace

std::string NameOwnerChangedMatchRule(const std::string& service_name) {
  return std::string("type='signal',sender='") + kBusService + "',interface='" +
         kBusInterface + "',member='NameOwnerChanged',path='" + kBusPath +
         "',arg0='" + service_name + "'";
}

struct Bus::WatchRecord {
  DBusWatch* watch = nullptr;
  base::MessageLoop::WatchId read_id = base::MessageLoop::kNullWatchId;
  base::MessageLoop::WatchId write_id = base::MessageLoop::kNullWatchId;
};

struct Bus::PendingCallRecord {
  DBusPendingCall* pending = nullptr;
  ReplyCallback callback;
};

Bus::Bus() = default;

Bus::Bus(const Options& options) : options_(options) {}

Bus::~Bus() { ShutdownAndBlock(); }

bool Bus::Connect() {
  if (connection_) return true;
  loop_ = base::MessageLoop::current();
  CHECK(loop_) << "dbus::Bus needs a message loop";

  ScopedDBusError error;
  DBusConnection* connection = nullptr;
  // The system bus is opened by its address each time: libdbus remembers the
  // system-bus address for the life of the process, which would keep a
  // process on a bus that has since gone (tests start one bus per case).
  std::string address = options_.address;
  if (options_.bus_type == SYSTEM) {
    const char* env = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    address = env && *env ? env : kDefaultSystemBusAddress;
  }
  if (options_.bus_type == CUSTOM_ADDRESS || options_.bus_type == SYSTEM) {
    connection = dbus_connection_open_private(address.c_str(), error.get());
    if (connection && !dbus_bus_register(connection, error.get())) {
      dbus_connection_close(connection);
      dbus_connection_unref(connection);
      connection = nullptr;
    }
  } else {
    connection = dbus_bus_get_private(DBUS_BUS_SESSION, error.get());
  }
  if (!connection) {
    LOG(ERROR) << "Failed to connect to the bus: " << error.name() << ": "
               << error.message();
    return false;
  }
  connection_ = connection;
  dbus_connection_set_exit_on_disconnect(connection_, FALSE);
  CHECK(dbus_connection_set_watch_functions(
      connection_, &Bus::OnAddWatchThunk, &Bus::OnRemoveWatchThunk,
      &Bus::OnToggleWatchThunk, this, nullptr));
  CHECK(dbus_connection_set_timeout_functions(
      connection_, &Bus::OnAddTimeoutThunk, &Bus::OnRemoveTimeoutThunk,
      &Bus::OnToggleTimeoutThunk, this, nullptr));
  dbus_connection_set_dispatch_status_function(
      connection_, &Bus::OnDispatchStatusChangedThunk, this, nullptr);
  CHECK(dbus_connection_add_filter(connection_, &Bus::OnMessageFilterThunk,
                                   this, nullptr));
  ScheduleDispatch();
  return true;
}

void Bus::ShutdownAndBlock() {
  if (!connection_) return;
  // Objects first: they remove their match rules and registrations while
  // the connection still works.
  object_managers_.clear();
  proxies_by_path_.clear();
  object_proxies_.clear();
  for (auto& [path, object] : exported_objects_) object->Unregister();
  exported_objects_.clear();
  for (const auto& rule : match_rules_) {
    dbus_bus_remove_match(connection_, rule.first.c_str(), nullptr);
  }
  match_rules_.clear();
  owner_listeners_.clear();
  ForgetPendingCalls();

  dbus_connection_remove_filter(connection_, &Bus::OnMessageFilterThunk, this);
  dbus_connection_set_dispatch_status_function(connection_, nullptr, nullptr,
                                               nullptr);
  dbus_connection_flush(connection_);
  dbus_connection_close(connection_);
  dbus_connection_set_watch_functions(connection_, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  dbus_connection_set_timeout_functions(connection_, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  for (auto& [watch, record] : watches_) StopWatch(record.get());
  watches_.clear();
  for (auto& [timeout, record] : timeouts_) {
    if (record.task_id != base::MessageLoop::kNullTaskId) {
      loop_->CancelTask(record.task_id);
    }
  }
  timeouts_.clear();
  dbus_connection_unref(connection_);
  connection_ = nullptr;
  owned_names_.clear();
  weak_factory_.InvalidateWeakPtrs();
}

std::string Bus::GetUniqueName() const {
  if (!connection_) return std::string();
  const char* name = dbus_bus_get_unique_name(connection_);
  return name ? name : "";
}

// Objects -------------------------------------------------------------------

ObjectProxy* Bus::GetObjectProxy(const std::string& service_name,
                                 const ObjectPath& object_path) {
  auto key = std::make_pair(service_name, object_path.value());
  auto it = object_proxies_.find(key);
  if (it != object_proxies_.end()) return it->second.get();
  auto proxy = std::make_unique<ObjectProxy>(this, service_name, object_path);
  ObjectProxy* result = proxy.get();
  object_proxies_[key] = std::move(proxy);
  proxies_by_path_.emplace(object_path.value(), result);
  return result;
}

ObjectProxy* Bus::FindObjectProxy(const std::string& service_name,
                                  const ObjectPath& object_path) const {
  auto it =
      object_proxies_.find(std::make_pair(service_name, object_path.value()));
  return it == object_proxies_.end() ? nullptr : it->second.get();
}

bool Bus::RemoveObjectProxy(const std::string& service_name,
                            const ObjectPath& object_path) {
  auto it =
      object_proxies_.find(std::make_pair(service_name, object_path.value()));
  if (it == object_proxies_.end()) return false;
  auto [first, last] = proxies_by_path_.equal_range(object_path.value());
  for (auto p = first; p != last; ++p) {
    if (p->second == it->second.get()) {
      proxies_by_path_.erase(p);
      break;
    }
  }
  object_proxies_.erase(it);
  return true;
}

ExportedObject* Bus::GetExportedObject(const ObjectPath& object_path) {
  auto it = exported_objects_.find(object_path.value());
  if (it != exported_objects_.end()) return it->second.get();
  auto object = std::make_unique<ExportedObject>(this, object_path);
  ExportedObject* result = object.get();
  exported_objects_[object_path.value()] = std::move(object);
  return result;
}

void Bus::UnregisterExportedObject(const ObjectPath& object_path) {
  auto it = exported_objects_.find(object_path.value());
  if (it == exported_objects_.end()) return;
  it->second->Unregister();
  exported_objects_.erase(it);
}

ObjectManager* Bus::GetObjectManager(const std::string& service_name,
                                     const ObjectPath& object_path) {
  auto key = std::make_pair(service_name, object_path.value());
  auto it = object_managers_.find(key);
  if (it != object_managers_.end()) return it->second.get();
  auto manager =
      std::make_unique<ObjectManager>(this, service_name, object_path);
  ObjectManager* result = manager.get();
  object_managers_[key] = std::move(manager);
  return result;
}

void Bus::RemoveObjectManager(const std::string& service_name,
                              const ObjectPath& object_path) {
  object_managers_.erase(std::make_pair(service_name, object_path.value()));
}

// Names ---------------------------------------------------------------------

void Bus::RequestOwnership(const std::string& service_name,
                           OnOwnershipCallback on_ownership) {
  bool success = RequestOwnershipAndBlock(service_name);
  if (!on_ownership) return;
  loop_->PostTask([weak = GetWeakPtr(), service_name, success,
                   on_ownership = std::move(on_ownership)]() {
    if (weak) on_ownership(service_name, success);
  });
}

bool Bus::RequestOwnershipAndBlock(const std::string& service_name) {
  if (!connection_) return false;
  ScopedDBusError error;
  int result = dbus_bus_request_name(connection_, service_name.c_str(),
                                     DBUS_NAME_FLAG_DO_NOT_QUEUE, error.get());
  if (result != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER &&
      result != DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER) {
    LOG(ERROR) << "Failed to own " << service_name << ": "
               << (error.is_set() ? error.message() : "name is taken");
    return false;
  }
  owned_names_.insert(service_name);
  return true;
}

bool Bus::ReleaseOwnership(const std::string& service_name) {
  if (!connection_ || owned_names_.erase(service_name) == 0) return false;
  ScopedDBusError error;
  int result =
      dbus_bus_release_name(connection_, service_name.c_str(), error.get());
  return result == DBUS_RELEASE_NAME_REPLY_RELEASED;
}

int Bus::ListenForServiceOwnerChange(const std::string& service_name,
                                     ServiceOwnerChangeCallback callback) {
  auto& listeners = owner_listeners_[service_name];
  if (listeners.empty()) {
    ScopedDBusError error;
    if (!AddMatch(NameOwnerChangedMatchRule(service_name), &error)) {
      LOG(ERROR) << "Failed to follow the owner of " << service_name << ": "
                 << error.message();
    }
  }
  int id = next_listener_id_++;
  listeners.push_back({id, std::move(callback)});
  return id;
}

void Bus::UnlistenForServiceOwnerChange(const std::string& service_name,
                                        int listener_id) {
  auto it = owner_listeners_.find(service_name);
  if (it == owner_listeners_.end()) return;
  auto& listeners = it->second;
  for (auto l = listeners.begin(); l != listeners.end(); ++l) {
    if (l->id == listener_id) {
      listeners.erase(l);
      break;
    }
  }
  if (listeners.empty()) {
    owner_listeners_.erase(it);
    RemoveMatch(NameOwnerChangedMatchRule(service_name));
  }
}

std::string Bus::GetServiceOwnerAndBlock(const std::string& service_name) {
  if (!connection_) return std::string();
  MethodCall call(kBusService, ObjectPath(kBusPath), kBusInterface,
                  "GetNameOwner");
  MessageWriter(&call).AppendString(service_name);
  ScopedDBusError error;
  std::unique_ptr<Response> response =
      SendWithReplyAndBlock(&call, ObjectProxy::TIMEOUT_USE_DEFAULT, &error);
  std::string owner;
  if (response) MessageReader(response.get()).PopString(&owner);
  return owner;
}

void Bus::GetServiceOwner(const std::string& service_name,
                          GetServiceOwnerCallback callback) {
  MethodCall call(kBusService, ObjectPath(kBusPath), kBusInterface,
                  "GetNameOwner");
  MessageWriter(&call).AppendString(service_name);
  SendWithReply(&call, ObjectProxy::TIMEOUT_USE_DEFAULT,
                [callback = std::move(callback)](DBusMessage* reply) {
                  std::string owner;
                  if (reply && dbus_message_get_type(reply) ==
                                   DBUS_MESSAGE_TYPE_METHOD_RETURN) {
                    std::unique_ptr<Response> response =
                        Response::FromRawMessage(reply);
                    MessageReader(response.get()).PopString(&owner);
                  }
                  callback(owner);
                });
}

// Sending -------------------------------------------------------------------

bool Bus::Send(Message* message, uint32_t* serial) {
  if (!connection_) return false;
  dbus_uint32_t out_serial = 0;
  bool ok =
      dbus_connection_send(connection_, message->raw_message(), &out_serial);
  if (serial) *serial = out_serial;
  return ok;
}

void Bus::SendWithReply(Message* message, int timeout_ms,
                        ReplyCallback callback) {
  DBusPendingCall* pending = nullptr;
  if (!connection_ ||
      !dbus_connection_send_with_reply(connection_, message->raw_message(),
                                       &pending, timeout_ms) ||
      !pending) {
    // Report the failure like a reply would: from the loop, as an error.
    base::MessageLoop* loop = loop_ ? loop_ : base::MessageLoop::current();
    if (!loop) return;
    loop->PostTask([weak = GetWeakPtr(), callback = std::move(callback)]() {
      if (!weak) return;
      DBusMessage* error = dbus_message_new(DBUS_MESSAGE_TYPE_ERROR);
      dbus_message_set_error_name(error, DBUS_ERROR_DISCONNECTED);
      const char* text = "Not connected to the bus";
      dbus_message_append_args(error, DBUS_TYPE_STRING, &text,
                               DBUS_TYPE_INVALID);
      callback(error);
      dbus_message_unref(error);
    });
    return;
  }
  uint64_t id = next_pending_id_++;
  auto record = std::make_unique<PendingCallRecord>();
  record->pending = pending;
  record->callback = std::move(callback);
  pending_calls_[id] = std::move(record);
  // The id travels through libdbus as the user data; the record stays ours.
  auto* data = new std::pair<Bus*, uint64_t>(this, id);
  if (!dbus_pending_call_set_notify(
          pending, &Bus::OnPendingCallNotifyThunk, data,
          [](void* p) { delete static_cast<std::pair<Bus*, uint64_t>*>(p); })) {
    delete data;
  }
}

std::unique_ptr<Response> Bus::SendWithReplyAndBlock(Message* message,
                                                     int timeout_ms,
                                                     ScopedDBusError* error) {
  return SendWithReplyLater(message, timeout_ms).Wait(error);
}

PendingReply Bus::SendWithReplyLater(Message* message, int timeout_ms) {
  if (!connection_) {
    return PendingReply(message->raw_message(), DBUS_ERROR_DISCONNECTED,
                        "Not connected to the bus");
  }
  // What dbus_connection_send_with_reply_and_block does, in two halves,
  // keeping the error reply so that its arguments after the message can be
  // read too.
  DBusPendingCall* pending = nullptr;
  if (!dbus_connection_send_with_reply(connection_, message->raw_message(),
                                       &pending, timeout_ms)) {
    return PendingReply(message->raw_message(), DBUS_ERROR_NO_MEMORY,
                        "Out of memory");
  }
  if (!pending) {
    return PendingReply(
        message->raw_message(), DBUS_ERROR_DISCONNECTED,
        "Connection was disconnected before a reply was received");
  }
  return PendingReply(pending, message->raw_message());
}

PendingReply::PendingReply(DBusPendingCall* pending, DBusMessage* call)
    : pending_(pending), call_(dbus_message_ref(call)) {}

PendingReply::PendingReply(DBusMessage* call, const char* error_name,
                           const char* error_message)
    : call_(dbus_message_ref(call)),
      error_name_(error_name),
      error_message_(error_message) {}

PendingReply::PendingReply(PendingReply&& other) noexcept
    : pending_(std::exchange(other.pending_, nullptr)),
      call_(std::exchange(other.call_, nullptr)),
      error_name_(std::move(other.error_name_)),
      error_message_(std::move(other.error_message_)) {}

PendingReply& PendingReply::operator=(PendingReply&& other) noexcept {
  if (this != &other) {
    Drop();
    pending_ = std::exchange(other.pending_, nullptr);
    std::swap(call_, other.call_);
    error_name_ = std::move(other.error_name_);
    error_message_ = std::move(other.error_message_);
  }
  return *this;
}

PendingReply::~PendingReply() {
  Drop();
  if (call_) dbus_message_unref(call_);
}

void PendingReply::Drop() {
  if (!pending_) return;
  // The connection forgets the call and its timeout; a late reply is
  // dropped.
  dbus_pending_call_cancel(pending_);
  dbus_pending_call_unref(pending_);
  pending_ = nullptr;
}

std::unique_ptr<Response> PendingReply::Wait(ScopedDBusError* error) {
  if (!pending_) {
    error->Set(error_name_, error_message_);
    return nullptr;
  }
  DBusPendingCall* pending = std::exchange(pending_, nullptr);
  error_message_ = "Already waited for";
  dbus_pending_call_block(pending);
  DBusMessage* reply = dbus_pending_call_steal_reply(pending);
  dbus_pending_call_unref(pending);
  if (!reply) {
    error->Set(DBUS_ERROR_NO_REPLY, "No reply");
    return nullptr;
  }
  if (dbus_set_error_from_message(error->get(), reply)) {
    DBusMessageIter iter;
    if (dbus_message_iter_init(reply, &iter) && dbus_message_iter_next(&iter) &&
        dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_STRING) {
      const char* details = nullptr;
      dbus_message_iter_get_basic(&iter, &details);
      error->set_details(details ? details : "");
    }
    dbus_message_unref(reply);
    return nullptr;
  }
  std::unique_ptr<Response> response = Response::FromRawMessage(reply);
  dbus_message_unref(reply);
  return response;
}

std::unique_ptr<Response> PendingReply::WaitAndLogFailure(
    ScopedDBusError* error) {
  std::unique_ptr<Response> response = Wait(error);
  if (!response) {
    auto text = [this](const char* (*field)(DBusMessage*)) {
      const char* value = call_ ? field(call_) : nullptr;
      return std::string(value ? value : "");
    };
    LogFailedCall(text(dbus_message_get_interface),
                  text(dbus_message_get_member),
                  text(dbus_message_get_destination),
                  text(dbus_message_get_path), error->name(), error->message());
  }
  return response;
}

void Bus::OnPendingCallNotifyThunk(DBusPendingCall* /*pending*/, void* data) {
  auto* ids = static_cast<std::pair<Bus*, uint64_t>*>(data);
  Bus* bus = ids->first;
  uint64_t id = ids->second;
  // libdbus may call this from inside any of its functions; handle the
  // reply from a task of our own.
  if (!bus->loop_) return;
  bus->loop_->PostTask([weak = bus->GetWeakPtr(), id]() {
    if (weak) weak->OnPendingCallComplete(id);
  });
}

void Bus::OnPendingCallComplete(uint64_t id) {
  auto it = pending_calls_.find(id);
  if (it == pending_calls_.end()) return;
  std::unique_ptr<PendingCallRecord> record = std::move(it->second);
  pending_calls_.erase(it);
  DBusMessage* reply = dbus_pending_call_steal_reply(record->pending);
  dbus_pending_call_unref(record->pending);
  if (!reply) {
    reply = dbus_message_new(DBUS_MESSAGE_TYPE_ERROR);
    dbus_message_set_error_name(reply, DBUS_ERROR_NO_REPLY);
  }
  record->callback(reply);
  dbus_message_unref(reply);
}

void Bus::ForgetPendingCalls() {
  for (auto& [id, record] : pending_calls_) {
    dbus_pending_call_cancel(record->pending);
    dbus_pending_call_unref(record->pending);
  }
  pending_calls_.clear();
}

bool Bus::AddMatch(const std::string& rule, ScopedDBusError* error) {
  if (!connection_) {
    error->Set(DBUS_ERROR_DISCONNECTED, "Not connected to the bus");
    return false;
  }
  int& count = match_rules_[rule];
  if (count > 0) {
    ++count;
    return true;
  }
  dbus_bus_add_match(connection_, rule.c_str(), error->get());
  if (error->is_set()) {
    match_rules_.erase(rule);
    return false;
  }
  count = 1;
  return true;
}

void Bus::RemoveMatch(const std::string& rule) {
  auto it = match_rules_.find(rule);
  if (it == match_rules_.end()) return;
  if (--it->second > 0) return;
  match_rules_.erase(it);
  // The daemon's answer doesn't matter; don't wait for it.
  if (connection_) dbus_bus_remove_match(connection_, rule.c_str(), nullptr);
}

// Loop integration ----------------------------------------------------------

dbus_bool_t Bus::OnAddWatchThunk(DBusWatch* watch, void* data) {
  Bus* bus = static_cast<Bus*>(data);
  auto record = std::make_unique<WatchRecord>();
  record->watch = watch;
  WatchRecord* raw = record.get();
  bus->watches_[watch] = std::move(record);
  if (dbus_watch_get_enabled(watch)) bus->StartWatch(raw);
  return TRUE;
}

void Bus::OnRemoveWatchThunk(DBusWatch* watch, void* data) {
  Bus* bus = static_cast<Bus*>(data);
  auto it = bus->watches_.find(watch);
  if (it == bus->watches_.end()) return;
  bus->StopWatch(it->second.get());
  bus->watches_.erase(it);
}

void Bus::OnToggleWatchThunk(DBusWatch* watch, void* data) {
  Bus* bus = static_cast<Bus*>(data);
  auto it = bus->watches_.find(watch);
  if (it == bus->watches_.end()) return;
  bus->StopWatch(it->second.get());
  if (dbus_watch_get_enabled(watch)) bus->StartWatch(it->second.get());
}

void Bus::StartWatch(WatchRecord* record) {
  int fd = dbus_watch_get_unix_fd(record->watch);
  unsigned int flags = dbus_watch_get_flags(record->watch);
  DBusWatch* watch = record->watch;
  if (flags & DBUS_WATCH_READABLE) {
    record->read_id = loop_->WatchFileDescriptor(
        fd, true, base::MessageLoop::kRead, [weak = GetWeakPtr(), watch]() {
          if (weak) weak->HandleWatch(watch, DBUS_WATCH_READABLE);
        });
  }
  if (flags & DBUS_WATCH_WRITABLE) {
    record->write_id = loop_->WatchFileDescriptor(
        fd, true, base::MessageLoop::kWrite, [weak = GetWeakPtr(), watch]() {
          if (weak) weak->HandleWatch(watch, DBUS_WATCH_WRITABLE);
        });
  }
}

void Bus::StopWatch(WatchRecord* record) {
  if (record->read_id != base::MessageLoop::kNullWatchId) {
    loop_->CancelWatch(record->read_id);
    record->read_id = base::MessageLoop::kNullWatchId;
  }
  if (record->write_id != base::MessageLoop::kNullWatchId) {
    loop_->CancelWatch(record->write_id);
    record->write_id = base::MessageLoop::kNullWatchId;
  }
}

void Bus::HandleWatch(DBusWatch* watch, unsigned int flags) {
  if (watches_.find(watch) == watches_.end()) return;
  base::WeakPtr<Bus> weak = GetWeakPtr();
  dbus_watch_handle(watch, flags);
  if (weak) ScheduleDispatch();
}

dbus_bool_t Bus::OnAddTimeoutThunk(DBusTimeout* timeout, void* data) {
  Bus* bus = static_cast<Bus*>(data);
  TimeoutRecord& record = bus->timeouts_[timeout];
  record.timeout = timeout;
  if (dbus_timeout_get_enabled(timeout)) bus->ScheduleTimeout(&record);
  return TRUE;
}

void Bus::OnRemoveTimeoutThunk(DBusTimeout* timeout, void* data) {
  Bus* bus = static_cast<Bus*>(data);
  auto it = bus->timeouts_.find(timeout);
  if (it == bus->timeouts_.end()) return;
  if (it->second.task_id != base::MessageLoop::kNullTaskId) {
    bus->loop_->CancelTask(it->second.task_id);
  }
  bus->timeouts_.erase(it);
}

void Bus::OnToggleTimeoutThunk(DBusTimeout* timeout, void* data) {
  Bus* bus = static_cast<Bus*>(data);
  auto it = bus->timeouts_.find(timeout);
  if (it == bus->timeouts_.end()) return;
  TimeoutRecord* record = &it->second;
  if (record->task_id != base::MessageLoop::kNullTaskId) {
    bus->loop_->CancelTask(record->task_id);
    record->task_id = base::MessageLoop::kNullTaskId;
  }
  if (dbus_timeout_get_enabled(timeout)) bus->ScheduleTimeout(record);
}

void Bus::ScheduleTimeout(TimeoutRecord* record) {
  // Every blocking call adds and removes a timeout, so this is on the path
  // of each call: the task holds the bus itself, which fits the closure
  // without an allocation, since a timeout's task is cancelled with it and
  // every remaining one when the connection is shut down.
  DBusTimeout* timeout = record->timeout;
  record->task_id = loop_->PostDelayedTask(
      [bus = this, timeout]() { bus->HandleTimeout(timeout); },
      base::TimeDelta::Milliseconds(dbus_timeout_get_interval(timeout)));
}

void Bus::HandleTimeout(DBusTimeout* timeout) {
  auto it = timeouts_.find(timeout);
  if (it == timeouts_.end()) return;
  it->second.task_id = base::MessageLoop::kNullTaskId;
  base::WeakPtr<Bus> weak = GetWeakPtr();
  dbus_timeout_handle(timeout);
  if (!weak) return;
  // A libdbus timeout repeats until it is removed or disabled.
  it = timeouts_.find(timeout);
  if (it != timeouts_.end() &&
      it->second.task_id == base::MessageLoop::kNullTaskId &&
      dbus_timeout_get_enabled(timeout)) {
    ScheduleTimeout(&it->second);
  }
  ScheduleDispatch();
}

void Bus::OnDispatchStatusChangedThunk(DBusConnection* /*connection*/,
                                       DBusDispatchStatus status, void* data) {
  if (status == DBUS_DISPATCH_DATA_REMAINS) {
    static_cast<Bus*>(data)->ScheduleDispatch();
  }
}

void Bus::ScheduleDispatch() {
  if (dispatch_scheduled_ || !connection_) return;
  if (dbus_connection_get_dispatch_status(connection_) !=
      DBUS_DISPATCH_DATA_REMAINS) {
    return;
  }
  dispatch_scheduled_ = true;
  loop_->PostTask([weak = GetWeakPtr()]() {
    if (weak) weak->DispatchPending();
  });
}

void Bus::DispatchPending() {
  dispatch_scheduled_ = false;
  if (!connection_) return;
  base::WeakPtr<Bus> weak = GetWeakPtr();
  // One message per round: what its handling posted runs before the next
  // message is handled (the callback of a reply is such a task, so a reply
  // is seen before a call that arrived after it), and other loop work gets
  // its turn in a burst.
  DBusConnection* connection = connection_;
  dbus_connection_ref(connection);
  dbus_connection_dispatch(connection);
  dbus_connection_unref(connection);
  if (weak) ScheduleDispatch();
}

// Incoming signals ----------------------------------------------------------

DBusHandlerResult Bus::OnMessageFilterThunk(DBusConnection* /*connection*/,
                                            DBusMessage* message, void* data) {
  return static_cast<Bus*>(data)->OnMessageFilter(message);
}

DBusHandlerResult Bus::OnMessageFilter(DBusMessage* raw_message) {
  if (dbus_message_get_type(raw_message) != DBUS_MESSAGE_TYPE_SIGNAL) {
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  std::unique_ptr<Signal> signal = Signal::FromRawMessage(raw_message);
  if (signal->GetInterface() == kLocalInterface &&
      signal->GetMember() == "Disconnected") {
    LOG(ERROR) << "Lost the connection to the bus";
    if (on_disconnected_) {
      loop_->PostTask([weak = GetWeakPtr()]() {
        if (weak && weak->on_disconnected_) weak->on_disconnected_();
      });
    }
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  base::WeakPtr<Bus> weak = GetWeakPtr();
  if (signal->GetInterface() == kBusInterface &&
      signal->GetMember() == "NameOwnerChanged" &&
      signal->GetSender() == kBusService) {
    MessageReader reader(signal.get());
    std::string name, old_owner, new_owner;
    if (reader.PopString(&name) && reader.PopString(&old_owner) &&
        reader.PopString(&new_owner)) {
      OnNameOwnerChanged(name, old_owner, new_owner);
    }
    if (!weak) return DBUS_HANDLER_RESULT_HANDLED;
  }
  // Only the proxies of the signal's path can take it, and a service may
  // have many objects: look them up rather than asking every proxy.
  // Callbacks may add or remove proxies: walk a snapshot of weak pointers.
  std::vector<base::WeakPtr<ObjectProxy>> proxies;
  auto [first, last] = proxies_by_path_.equal_range(signal->GetPath().value());
  for (auto it = first; it != last; ++it) {
    proxies.push_back(it->second->GetWeakPtr());
  }
  for (auto& proxy : proxies) {
    if (!weak) break;
    if (ObjectProxy* p = proxy.get()) p->HandleSignal(signal.get());
  }
  if (!weak) return DBUS_HANDLER_RESULT_HANDLED;
  if (signal->GetInterface() == kPropertiesInterface &&
      signal->GetMember() == kPropertiesChanged && !object_managers_.empty()) {
    std::vector<base::WeakPtr<ObjectManager>> managers;
    for (auto& [key, manager] : object_managers_) {
      managers.push_back(manager->GetWeakPtr());
    }
    for (auto& manager : managers) {
      if (!weak) break;
      if (ObjectManager* m = manager.get()) {
        m->HandlePropertiesChanged(signal.get());
      }
    }
  }
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void Bus::OnNameOwnerChanged(const std::string& name,
                             const std::string& old_owner,
                             const std::string& new_owner) {
  base::WeakPtr<Bus> weak = GetWeakPtr();
  std::vector<base::WeakPtr<ObjectProxy>> proxies;
  for (auto& [key, proxy] : object_proxies_) {
    if (key.first == name) proxies.push_back(proxy->GetWeakPtr());
  }
  for (auto& proxy : proxies) {
    if (!weak) return;
    if (ObjectProxy* p = proxy.get()) {
      p->HandleNameOwnerChanged(old_owner, new_owner);
    }
  }
  if (!weak) return;
  auto it = owner_listeners_.find(name);
  if (it == owner_listeners_.end()) return;
  // Copy: a listener may unlisten while we iterate.
  std::vector<OwnerListener> listeners = it->second;
  for (const OwnerListener& listener : listeners) {
    if (!weak) return;
    auto current = owner_listeners_.find(name);
    if (current == owner_listeners_.end()) return;
    bool still_listening = false;
    for (const auto& l : current->second)
      still_listening |= l.id == listener.id;
    if (still_listening) listener.callback(new_owner);
  }
}

}  // namespace dbus
