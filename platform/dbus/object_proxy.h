#ifndef PLATFORM_DBUS_OBJECT_PROXY_H_
#define PLATFORM_DBUS_OBJECT_PROXY_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/weak_ptr.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_path.h"
#include "platform/dbus/pending_reply.h"
#include "platform/dbus/scoped_dbus_error.h"

namespace dbus {

class Bus;

// A remote object: one path of one service. Made and owned by Bus.
class ObjectProxy {
 public:
  // libdbus's default (25 s).
  static constexpr int TIMEOUT_USE_DEFAULT = -1;
  static constexpr int TIMEOUT_INFINITE = DBUS_TIMEOUT_INFINITE;

  // Gets the reply, or null when the call failed.
  using ResponseCallback = std::function<void(Response* response)>;
  // Gets the error reply (never null: local failures such as a timeout or a
  // lost connection come as the standard error names).
  using ErrorCallback = std::function<void(ErrorResponse* error_response)>;
  using SignalCallback = std::function<void(Signal* signal)>;
  using OnConnectedCallback =
      std::function<void(const std::string& interface_name,
                         const std::string& signal_name, bool success)>;
  // An empty |new_owner| means the service went away.
  using NameOwnerChangedCallback = std::function<void(
      const std::string& old_owner, const std::string& new_owner)>;
  using WaitForServiceToBeAvailableCallback =
      std::function<void(bool service_is_available)>;

  ObjectProxy(Bus* bus, const std::string& service_name,
              const ObjectPath& object_path);
  ObjectProxy(const ObjectProxy&) = delete;
  ObjectProxy& operator=(const ObjectProxy&) = delete;
  virtual ~ObjectProxy();

  // Blocks until the reply arrives or |timeout_ms| passes. Null on any
  // failure; the variant with |error| tells the error name and message.
  virtual std::unique_ptr<Response> CallMethodAndBlock(MethodCall* method_call,
                                                       int timeout_ms);
  virtual std::unique_ptr<Response> CallMethodAndBlockWithErrorDetails(
      MethodCall* method_call, int timeout_ms, ScopedDBusError* error);
  // Sends the call now and leaves waiting for its reply to the caller.
  PendingReply CallMethodLater(MethodCall* method_call, int timeout_ms);

  // Asynchronous calls; the callbacks run from the loop, never after this
  // proxy is destroyed. CallMethod reports a failure as a null response.
  virtual void CallMethod(MethodCall* method_call, int timeout_ms,
                          ResponseCallback callback);
  virtual void CallMethodWithErrorCallback(MethodCall* method_call,
                                           int timeout_ms,
                                           ResponseCallback callback,
                                           ErrorCallback error_callback);

  // Calls |signal_callback| for each signal |interface_name|.|signal_name|
  // sent by this object of this service. |on_connected| runs from the loop
  // once the match rule is in place (or failed).
  virtual void ConnectToSignal(const std::string& interface_name,
                               const std::string& signal_name,
                               SignalCallback signal_callback,
                               OnConnectedCallback on_connected);

  // Called whenever the service's owner changes.
  virtual void SetNameOwnerChangedCallback(NameOwnerChangedCallback callback);

  // Runs |callback| with true as soon as the service has an owner (from the
  // loop, at once when it already has one).
  virtual void WaitForServiceToBeAvailable(
      WaitForServiceToBeAvailableCallback callback);

  // Asynchronous calls sent and not answered yet.
  int pending_calls() const { return pending_calls_; }
  // Runs |callback| from the loop once no asynchronous call is pending (at
  // once when none is); a later call replaces it.
  void SetIdleCallback(std::function<void()> callback);

  base::WeakPtr<ObjectProxy> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }
  const std::string& service_name() const { return service_name_; }
  // Whether the service name and path were valid when the proxy was made.
  bool target_valid() const { return target_valid_; }
  const ObjectPath& object_path() const { return object_path_; }
  Bus* bus() const { return bus_; }

  // Called by Bus for every signal and owner change it receives.
  void HandleSignal(Signal* signal);
  void HandleNameOwnerChanged(const std::string& old_owner,
                              const std::string& new_owner);

 private:
  // Starts following the service's owner (match rule plus current owner).
  void EnsureOwnerTracking();
  bool SenderMatches(const std::string& sender) const;
  // Runs the idle callback if it is set and no call is pending.
  void RunIdleCallback();

  Bus* bus_;
  // Addresses |method_call| to this object; false when the service name or
  // path is not valid.
  bool SetTarget(MethodCall* method_call) const;

  std::string service_name_;
  ObjectPath object_path_;
  // Checked once here rather than on every call.
  bool target_valid_;
  bool tracking_owner_ = false;
  std::string service_owner_;
  std::map<std::string, std::vector<SignalCallback>> signal_callbacks_;
  std::vector<std::string> match_rules_;
  NameOwnerChangedCallback name_owner_changed_callback_;
  std::vector<WaitForServiceToBeAvailableCallback> wait_for_service_callbacks_;
  int pending_calls_ = 0;
  std::function<void()> idle_callback_;

  base::WeakPtrFactory<ObjectProxy> weak_factory_{this};
};

}  // namespace dbus

#endif  // PLATFORM_DBUS_OBJECT_PROXY_H_
