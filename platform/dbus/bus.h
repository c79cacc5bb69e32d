#ifndef PLATFORM_DBUS_BUS_H_
#define PLATFORM_DBUS_BUS_H_

#include <dbus/dbus.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/message_loop.h"
#include "platform/base/weak_ptr.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_path.h"
#include "platform/dbus/pending_reply.h"
#include "platform/dbus/scoped_dbus_error.h"

namespace dbus {

class ExportedObject;
class ObjectManager;
class ObjectProxy;

// A connection to a message bus, driven by the message loop of the thread
// that connects it: libdbus's watches become descriptor watches of the loop,
// its timeouts delayed tasks, and incoming messages are dispatched from
// loop tasks. Everything runs on that one thread; there is no busy loop and
// no helper thread.
//
// The bus owns the object proxies, exported objects and object-manager
// proxies it hands out; they stay valid until removed or until
// ShutdownAndBlock(). Share the bus itself through std::shared_ptr.
class Bus {
 public:
  enum BusType {
    SYSTEM,  // DBUS_SYSTEM_BUS_ADDRESS when set, else the standard socket.
    SESSION,
    CUSTOM_ADDRESS,  // Options::address.
  };

  // Every Bus holds its own libdbus connection, so several Bus objects in a
  // process never share watch or filter state. SHARED is kept for callers
  // that state their intent; the C++ object is what they share.
  enum ConnectionType {
    PRIVATE,
    SHARED,
  };

  struct Options {
    BusType bus_type = SYSTEM;
    ConnectionType connection_type = PRIVATE;
    std::string address;
  };

  using OnOwnershipCallback =
      std::function<void(const std::string& service_name, bool success)>;
  // Gets the new unique owner of a name; empty when the name was released.
  using ServiceOwnerChangeCallback =
      std::function<void(const std::string& service_owner)>;
  using GetServiceOwnerCallback =
      std::function<void(const std::string& service_owner)>;
  // For low-level users: sees every message before the objects do.
  using ReplyCallback = std::function<void(DBusMessage* reply)>;

  Bus();
  explicit Bus(const Options& options);
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  // Shuts down when still connected.
  ~Bus();

  // Opens and registers the connection. Needs a current message loop.
  // Returns true when connected (also when it already was).
  bool Connect();
  bool IsConnected() const { return connection_ != nullptr; }
  // Removes every proxy, exported object and object manager, closes the
  // connection and waits for that. Safe to call twice.
  void ShutdownAndBlock();

  // The connection's unique name (":1.42"); empty when not connected.
  std::string GetUniqueName() const;

  // The proxy for |path| of |service_name|, made on first use.
  ObjectProxy* GetObjectProxy(const std::string& service_name,
                              const ObjectPath& object_path);
  // The proxy for |path| of |service_name| if one was made, else null.
  ObjectProxy* FindObjectProxy(const std::string& service_name,
                               const ObjectPath& object_path) const;
  // Destroys the proxy; its pending callbacks never run. False if unknown.
  bool RemoveObjectProxy(const std::string& service_name,
                         const ObjectPath& object_path);

  // The exported object for |object_path|, made on first use.
  ExportedObject* GetExportedObject(const ObjectPath& object_path);
  void UnregisterExportedObject(const ObjectPath& object_path);

  // The object-manager proxy for |service_name| at |object_path|.
  ObjectManager* GetObjectManager(const std::string& service_name,
                                  const ObjectPath& object_path);
  void RemoveObjectManager(const std::string& service_name,
                           const ObjectPath& object_path);

  // Asks for |service_name| without queueing behind another owner; the
  // callback runs from the loop with the outcome.
  void RequestOwnership(const std::string& service_name,
                        OnOwnershipCallback on_ownership);
  bool RequestOwnershipAndBlock(const std::string& service_name);
  bool ReleaseOwnership(const std::string& service_name);

  // Calls |callback| with the new owner whenever the owner of
  // |service_name| changes. Returns an id for Unlisten.
  int ListenForServiceOwnerChange(const std::string& service_name,
                                  ServiceOwnerChangeCallback callback);
  void UnlistenForServiceOwnerChange(const std::string& service_name,
                                     int listener_id);
  // The unique name owning |service_name| now, or empty.
  std::string GetServiceOwnerAndBlock(const std::string& service_name);
  void GetServiceOwner(const std::string& service_name,
                       GetServiceOwnerCallback callback);

  // Low-level access for the objects of this library.
  DBusConnection* connection() const { return connection_; }
  bool Send(Message* message, uint32_t* serial = nullptr);
  // Sends |message| and calls |callback| from a loop task with the reply
  // (an error reply on timeout or disconnection). Never calls back after
  // ShutdownAndBlock().
  void SendWithReply(Message* message, int timeout_ms, ReplyCallback callback);
  std::unique_ptr<Response> SendWithReplyAndBlock(Message* message,
                                                  int timeout_ms,
                                                  ScopedDBusError* error);
  // Sends |message| now; its reply is waited for with PendingReply::Wait.
  PendingReply SendWithReplyLater(Message* message, int timeout_ms);
  // Reference-counted match rules: the bus daemon sees one AddMatch per
  // distinct rule.
  bool AddMatch(const std::string& rule, ScopedDBusError* error);
  void RemoveMatch(const std::string& rule);

  // Called from the loop when the connection to the bus is lost.
  void SetDisconnectedCallback(std::function<void()> callback) {
    on_disconnected_ = std::move(callback);
  }

  base::WeakPtr<Bus> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }

 private:
  struct WatchRecord;
  struct TimeoutRecord {
    DBusTimeout* timeout = nullptr;
    base::MessageLoop::TaskId task_id = base::MessageLoop::kNullTaskId;
  };
  struct PendingCallRecord;

  // libdbus hooks.
  static dbus_bool_t OnAddWatchThunk(DBusWatch* watch, void* data);
  static void OnRemoveWatchThunk(DBusWatch* watch, void* data);
  static void OnToggleWatchThunk(DBusWatch* watch, void* data);
  static dbus_bool_t OnAddTimeoutThunk(DBusTimeout* timeout, void* data);
  static void OnRemoveTimeoutThunk(DBusTimeout* timeout, void* data);
  static void OnToggleTimeoutThunk(DBusTimeout* timeout, void* data);
  static void OnDispatchStatusChangedThunk(DBusConnection* connection,
                                           DBusDispatchStatus status,
                                           void* data);
  static DBusHandlerResult OnMessageFilterThunk(DBusConnection* connection,
                                                DBusMessage* message,
                                                void* data);
  static void OnPendingCallNotifyThunk(DBusPendingCall* pending, void* data);

  void StartWatch(WatchRecord* record);
  void StopWatch(WatchRecord* record);
  void HandleWatch(DBusWatch* watch, unsigned int flags);
  void ScheduleTimeout(TimeoutRecord* record);
  void HandleTimeout(DBusTimeout* timeout);
  void ScheduleDispatch();
  void DispatchPending();
  DBusHandlerResult OnMessageFilter(DBusMessage* message);
  void OnNameOwnerChanged(const std::string& name, const std::string& old_owner,
                          const std::string& new_owner);
  void OnPendingCallComplete(uint64_t id);
  void ForgetPendingCalls();

  Options options_;
  DBusConnection* connection_ = nullptr;
  base::MessageLoop* loop_ = nullptr;
  bool dispatch_scheduled_ = false;

  std::map<DBusWatch*, std::unique_ptr<WatchRecord>> watches_;
  std::map<DBusTimeout*, TimeoutRecord> timeouts_;
  std::map<uint64_t, std::unique_ptr<PendingCallRecord>> pending_calls_;
  uint64_t next_pending_id_ = 1;

  std::map<std::pair<std::string, std::string>, std::unique_ptr<ObjectProxy>>
      object_proxies_;
  // The same proxies by object path, for dispatching signals.
  std::multimap<std::string, ObjectProxy*> proxies_by_path_;
  std::map<std::string, std::unique_ptr<ExportedObject>> exported_objects_;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<ObjectManager>>
      object_managers_;
  std::map<std::string, int> match_rules_;
  struct OwnerListener {
    int id;
    ServiceOwnerChangeCallback callback;
  };
  std::map<std::string, std::vector<OwnerListener>> owner_listeners_;
  int next_listener_id_ = 1;
  std::set<std::string> owned_names_;
  std::function<void()> on_disconnected_;

  base::WeakPtrFactory<Bus> weak_factory_{this};
};

// The match rule for NameOwnerChanged of |service_name|.
std::string NameOwnerChangedMatchRule(const std::string& service_name);

}  // namespace dbus

#endif  // PLATFORM_DBUS_BUS_H_
