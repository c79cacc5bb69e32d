#include "platform/dbus/object_proxy.h"

#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"

namespace dbus {

namespace {

bool IsUniqueName(const std::string& name) {
  return !name.empty() && name[0] == ':';
}

std::unique_ptr<ErrorResponse> MakeLocalError(const std::string& name,
                                              const std::string& text) {
  DBusMessage* raw = dbus_message_new(DBUS_MESSAGE_TYPE_ERROR);
  dbus_message_set_error_name(raw, name.c_str());
  const char* pointer = text.c_str();
  dbus_message_append_args(raw, DBUS_TYPE_STRING, &pointer, DBUS_TYPE_INVALID);
  std::unique_ptr<ErrorResponse> error = ErrorResponse::FromRawMessage(raw);
  dbus_message_unref(raw);
  return error;
}

}  // namespace

ObjectProxy::ObjectProxy(Bus* bus, const std::string& service_name,
                         const ObjectPath& object_path)
    : bus_(bus),
      service_name_(service_name),
      object_path_(object_path),
      target_valid_(dbus_validate_bus_name(service_name.c_str(), nullptr) &&
                    object_path.IsValid()) {}

ObjectProxy::~ObjectProxy() {
  for (const std::string& rule : match_rules_) bus_->RemoveMatch(rule);
  if (tracking_owner_ && !IsUniqueName(service_name_)) {
    bus_->RemoveMatch(NameOwnerChangedMatchRule(service_name_));
  }
}

bool ObjectProxy::SetTarget(MethodCall* method_call) const {
  // libdbus aborts on a bad name or path: ours were checked once, when the
  // proxy was made, instead of before every call.
  if (!target_valid_) return false;
  if (method_call->IsAddressedTo(service_name_, object_path_)) return true;
  DBusMessage* raw = method_call->raw_message();
  return dbus_message_set_destination(raw, service_name_.c_str()) &&
         dbus_message_set_path(raw, object_path_.value().c_str());
}

std::unique_ptr<Response> ObjectProxy::CallMethodAndBlock(
    MethodCall* method_call, int timeout_ms) {
  ScopedDBusError error;
  std::unique_ptr<Response> response =
      CallMethodAndBlockWithErrorDetails(method_call, timeout_ms, &error);
  if (!response && error.is_set()) {
    LogFailedCall(method_call->GetInterface(), method_call->GetMember(),
                  service_name_, object_path_.value(), error.name(),
                  error.message());
  }
  return response;
}

std::unique_ptr<Response> ObjectProxy::CallMethodAndBlockWithErrorDetails(
    MethodCall* method_call, int timeout_ms, ScopedDBusError* error) {
  if (!SetTarget(method_call)) {
    error->Set(DBUS_ERROR_INVALID_ARGS, "Invalid service name or object path");
    return nullptr;
  }
  return bus_->SendWithReplyAndBlock(method_call, timeout_ms, error);
}

PendingReply ObjectProxy::CallMethodLater(MethodCall* method_call,
                                          int timeout_ms) {
  if (!SetTarget(method_call)) {
    return PendingReply(method_call->raw_message(), DBUS_ERROR_INVALID_ARGS,
                        "Invalid service name or object path");
  }
  return bus_->SendWithReplyLater(method_call, timeout_ms);
}

void ObjectProxy::CallMethod(MethodCall* method_call, int timeout_ms,
                             ResponseCallback callback) {
  CallMethodWithErrorCallback(
      method_call, timeout_ms, callback,
      [callback, interface = method_call->GetInterface(),
       member = method_call->GetMember(), service = service_name_,
       path = object_path_.value()](ErrorResponse* error) {
        LogFailedCall(interface, member, service, path, error->GetErrorName(),
                      error->GetErrorMessage());
        if (callback) callback(nullptr);
      });
}

void ObjectProxy::CallMethodWithErrorCallback(MethodCall* method_call,
                                              int timeout_ms,
                                              ResponseCallback callback,
                                              ErrorCallback error_callback) {
  if (!SetTarget(method_call)) {
    base::MessageLoop::current()->PostTask(
        [weak = GetWeakPtr(), error_callback]() {
          if (!weak || !error_callback) return;
          std::unique_ptr<ErrorResponse> error = MakeLocalError(
              DBUS_ERROR_INVALID_ARGS, "Invalid service name or object path");
          error_callback(error.get());
        });
    return;
  }
  ++pending_calls_;
  bus_->SendWithReply(
      method_call, timeout_ms,
      [weak = GetWeakPtr(), callback = std::move(callback),
       error_callback = std::move(error_callback)](DBusMessage* reply) {
        if (!weak) return;
        if (--weak->pending_calls_ == 0 && weak->idle_callback_) {
          base::MessageLoop::current()->PostTask([weak] {
            if (weak) weak->RunIdleCallback();
          });
        }
        if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR) {
          std::unique_ptr<ErrorResponse> error =
              ErrorResponse::FromRawMessage(reply);
          if (error_callback) error_callback(error.get());
          return;
        }
        std::unique_ptr<Response> response = Response::FromRawMessage(reply);
        if (callback) callback(response.get());
      });
}

void ObjectProxy::ConnectToSignal(const std::string& interface_name,
                                  const std::string& signal_name,
                                  SignalCallback signal_callback,
                                  OnConnectedCallback on_connected) {
  EnsureOwnerTracking();
  std::string rule = "type='signal',interface='" + interface_name +
                     "',member='" + signal_name + "',path='" +
                     object_path_.value() + "'";
  if (!service_name_.empty()) rule += ",sender='" + service_name_ + "'";
  ScopedDBusError error;
  bool success = bus_->AddMatch(rule, &error);
  if (success) {
    match_rules_.push_back(rule);
    signal_callbacks_[interface_name + "." + signal_name].push_back(
        std::move(signal_callback));
  } else {
    LOG(ERROR) << "Failed to connect to " << interface_name << "."
               << signal_name << ": " << error.message();
  }
  if (!on_connected) return;
  base::MessageLoop::current()->PostTask(
      [weak = GetWeakPtr(), on_connected = std::move(on_connected),
       interface_name, signal_name, success]() {
        if (weak) on_connected(interface_name, signal_name, success);
      });
}

void ObjectProxy::SetIdleCallback(std::function<void()> callback) {
  idle_callback_ = std::move(callback);
  if (pending_calls_ > 0 || !idle_callback_) return;
  base::MessageLoop::current()->PostTask([weak = GetWeakPtr()] {
    if (weak) weak->RunIdleCallback();
  });
}

void ObjectProxy::RunIdleCallback() {
  if (pending_calls_ > 0 || !idle_callback_) return;
  std::function<void()> idle = std::move(idle_callback_);
  idle_callback_ = nullptr;
  idle();
}

void ObjectProxy::SetNameOwnerChangedCallback(
    NameOwnerChangedCallback callback) {
  EnsureOwnerTracking();
  name_owner_changed_callback_ = std::move(callback);
}

void ObjectProxy::WaitForServiceToBeAvailable(
    WaitForServiceToBeAvailableCallback callback) {
  EnsureOwnerTracking();
  if (!service_owner_.empty()) {
    base::MessageLoop::current()->PostTask(
        [weak = GetWeakPtr(), callback = std::move(callback)]() {
          if (weak) callback(true);
        });
    return;
  }
  wait_for_service_callbacks_.push_back(std::move(callback));
}

void ObjectProxy::EnsureOwnerTracking() {
  if (tracking_owner_) return;
  tracking_owner_ = true;
  if (IsUniqueName(service_name_)) {
    service_owner_ = service_name_;
  } else {
    // The rule first, then the current owner, so no change falls between.
    ScopedDBusError error;
    bus_->AddMatch(NameOwnerChangedMatchRule(service_name_), &error);
    service_owner_ = bus_->GetServiceOwnerAndBlock(service_name_);
  }
}

bool ObjectProxy::SenderMatches(const std::string& sender) const {
  if (service_name_.empty()) return true;
  if (IsUniqueName(service_name_)) return sender == service_name_;
  // Signals of a well-known name come from its current unique owner.
  return !service_owner_.empty() && sender == service_owner_;
}

void ObjectProxy::HandleSignal(Signal* signal) {
  if (signal->GetPath() != object_path_) return;
  auto it = signal_callbacks_.find(signal->GetInterface() + "." +
                                   signal->GetMember());
  if (it == signal_callbacks_.end()) return;
  if (!SenderMatches(signal->GetSender())) return;
  // Copy: a callback may connect more signals.
  std::vector<SignalCallback> callbacks = it->second;
  base::WeakPtr<ObjectProxy> weak = GetWeakPtr();
  for (const SignalCallback& callback : callbacks) {
    if (!weak) return;
    callback(signal);
  }
}

void ObjectProxy::HandleNameOwnerChanged(const std::string& old_owner,
                                         const std::string& new_owner) {
  if (!tracking_owner_) return;
  service_owner_ = new_owner;
  base::WeakPtr<ObjectProxy> weak = GetWeakPtr();
  if (name_owner_changed_callback_) {
    NameOwnerChangedCallback callback = name_owner_changed_callback_;
    callback(old_owner, new_owner);
    if (!weak) return;
  }
  if (!new_owner.empty() && !wait_for_service_callbacks_.empty()) {
    std::vector<WaitForServiceToBeAvailableCallback> callbacks;
    callbacks.swap(wait_for_service_callbacks_);
    for (auto& callback : callbacks) {
      if (!weak) return;
      callback(true);
    }
  }
}

}  // namespace dbus
