#include "platform/dbus/exported_object.h"

#include <set>
#include <utility>

#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/introspection.h"

namespace dbus {

ExportedObject::ExportedObject(Bus* bus, const ObjectPath& object_path)
    : bus_(bus), object_path_(object_path) {}

ExportedObject::~ExportedObject() { Unregister(); }

void ExportedObject::ExportMethod(const std::string& interface_name,
                                  const std::string& method_name,
                                  MethodCallCallback method_call_callback,
                                  OnExportedCallback on_exported) {
  bool success = ExportMethodAndBlock(interface_name, method_name,
                                      std::move(method_call_callback));
  if (!on_exported) return;
  base::MessageLoop::current()->PostTask(
      [weak = weak_factory_.GetWeakPtr(), on_exported = std::move(on_exported),
       interface_name, method_name, success]() {
        if (weak) on_exported(interface_name, method_name, success);
      });
}

bool ExportedObject::ExportMethodAndBlock(
    const std::string& interface_name, const std::string& method_name,
    MethodCallCallback method_call_callback) {
  if (!dbus_validate_interface(interface_name.c_str(), nullptr) ||
      !dbus_validate_member(method_name.c_str(), nullptr)) {
    LOG(ERROR) << "Invalid method name " << interface_name << "."
               << method_name;
    return false;
  }
  std::string key = interface_name + "." + method_name;
  if (method_table_.count(key)) {
    LOG(ERROR) << key << " is already exported at " << object_path_;
    return false;
  }
  if (!Register()) return false;
  method_table_[key] = std::move(method_call_callback);
  return true;
}

bool ExportedObject::UnexportMethod(const std::string& interface_name,
                                    const std::string& method_name) {
  return method_table_.erase(interface_name + "." + method_name) > 0;
}

void ExportedObject::SendSignal(Signal* signal) {
  if (!signal->SetPath(object_path_)) return;
  if (!bus_->Send(signal)) {
    LOG(ERROR) << "Failed to send " << signal->GetInterface() << "."
               << signal->GetMember() << " from " << object_path_;
  }
}

void ExportedObject::DescribeMethod(const std::string& interface_name,
                                    const std::string& method_name,
                                    std::vector<std::string> in_types,
                                    std::vector<std::string> out_types) {
  MethodDescription& method =
      descriptions_[interface_name].methods[method_name];
  method.in_types = std::move(in_types);
  method.out_types = std::move(out_types);
}

void ExportedObject::DescribeSignal(const std::string& interface_name,
                                    const std::string& signal_name,
                                    std::vector<std::string> types) {
  descriptions_[interface_name].signals[signal_name] = std::move(types);
}

void ExportedObject::DescribeProperty(const std::string& interface_name,
                                      const std::string& property_name,
                                      const std::string& type, bool readable,
                                      bool writable) {
  PropertyDescription& property =
      descriptions_[interface_name].properties[property_name];
  property.type = type;
  property.readable = readable;
  property.writable = writable;
}

namespace {

constexpr char kIntrospectableInterface[] =
    "org.freedesktop.DBus.Introspectable";
constexpr char kIntrospectMethod[] = "Introspect";

// Names and signatures are validated D-Bus names, but a type like "a{sv}"
// needs no escaping while a future caller's text might: escape it all.
std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

void AppendArgs(const std::vector<std::string>& types, const char* direction,
                std::string* xml) {
  for (const std::string& type : types) {
    *xml += "      <arg type=\"" + XmlEscape(type) + "\"";
    if (direction) *xml += std::string(" direction=\"") + direction + "\"";
    *xml += "/>\n";
  }
}

}  // namespace

std::string ExportedObject::GetIntrospectionXml() const {
  // Every interface with an exported method, a signal or a property; a
  // described method that is not exported is not offered.
  std::map<std::string, std::set<std::string>> interfaces;
  for (const auto& entry : method_table_) {
    const std::string& key = entry.first;
    size_t dot = key.rfind('.');
    interfaces[key.substr(0, dot)].insert(key.substr(dot + 1));
  }
  for (const auto& itf : descriptions_) {
    if (!itf.second.signals.empty() || !itf.second.properties.empty()) {
      interfaces[itf.first];
    }
  }
  interfaces.erase(kIntrospectableInterface);

  std::string xml = kIntrospectionHeader;
  static const InterfaceDescription kUndescribed;
  for (const auto& itf : interfaces) {
    auto found = descriptions_.find(itf.first);
    const InterfaceDescription& described =
        found == descriptions_.end() ? kUndescribed : found->second;
    xml += "  <interface name=\"" + XmlEscape(itf.first) + "\">\n";
    for (const std::string& name : itf.second) {
      xml += "    <method name=\"" + XmlEscape(name) + "\">\n";
      auto method = described.methods.find(name);
      if (method != described.methods.end()) {
        AppendArgs(method->second.in_types, "in", &xml);
        AppendArgs(method->second.out_types, "out", &xml);
      }
      xml += "    </method>\n";
    }
    for (const auto& signal : described.signals) {
      xml += "    <signal name=\"" + XmlEscape(signal.first) + "\">\n";
      AppendArgs(signal.second, nullptr, &xml);
      xml += "    </signal>\n";
    }
    for (const auto& property : described.properties) {
      const PropertyDescription& p = property.second;
      const char* access = p.readable && p.writable ? "readwrite"
                           : p.writable             ? "write"
                                                    : "read";
      xml += "    <property name=\"" + XmlEscape(property.first) +
             "\" type=\"" + XmlEscape(p.type) + "\" access=\"" + access +
             "\"/>\n";
    }
    xml += "  </interface>\n";
  }

  char** children = nullptr;
  if (bus_->connection() &&
      dbus_connection_list_registered(
          bus_->connection(), object_path_.value().c_str(), &children)) {
    for (char** child = children; *child; ++child) {
      xml += "  <node name=\"" + XmlEscape(*child) + "\"/>\n";
    }
    dbus_free_string_array(children);
  }
  xml += "</node>\n";
  return xml;
}

void ExportedObject::Unregister() {
  if (!registered_) return;
  registered_ = false;
  if (bus_->connection()) {
    dbus_connection_unregister_object_path(bus_->connection(),
                                           object_path_.value().c_str());
  }
}

bool ExportedObject::Register() {
  if (registered_) return true;
  if (!bus_->connection()) {
    LOG(ERROR) << "Not connected; cannot export " << object_path_;
    return false;
  }
  if (!object_path_.IsValid()) {
    LOG(ERROR) << "Invalid object path " << object_path_;
    return false;
  }
  static const DBusObjectPathVTable kVTable = {
      &ExportedObject::OnUnregisterThunk,
      &ExportedObject::OnMessageThunk,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  ScopedDBusError error;
  if (!dbus_connection_try_register_object_path(bus_->connection(),
                                                object_path_.value().c_str(),
                                                &kVTable, this, error.get())) {
    LOG(ERROR) << "Failed to export " << object_path_ << ": "
               << error.message();
    return false;
  }
  registered_ = true;
  return true;
}

void ExportedObject::OnUnregisterThunk(DBusConnection* /*connection*/,
                                       void* /*data*/) {}

DBusHandlerResult ExportedObject::OnMessageThunk(DBusConnection* /*connection*/,
                                                 DBusMessage* message,
                                                 void* data) {
  return static_cast<ExportedObject*>(data)->HandleMessage(message);
}

DBusHandlerResult ExportedObject::HandleMessage(DBusMessage* raw_message) {
  std::unique_ptr<MethodCall> owned_call =
      MethodCall::FromRawMessage(raw_message);
  if (!owned_call) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  std::shared_ptr<MethodCall> method_call(std::move(owned_call));
  std::string interface_name = method_call->GetInterface();
  std::string member = method_call->GetMember();

  auto handler = method_table_.end();
  if (!interface_name.empty()) {
    handler = method_table_.find(interface_name + "." + member);
  } else {
    // The interface is optional in a call: take the method of that name.
    std::string suffix = "." + member;
    for (auto it = method_table_.begin(); it != method_table_.end(); ++it) {
      const std::string& key = it->first;
      if (key.size() > suffix.size() &&
          key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0) {
        handler = it;
        break;
      }
    }
  }

  Bus* bus = bus_;
  base::WeakPtr<Bus> weak_bus = bus->GetWeakPtr();
  if (handler == method_table_.end() && member == kIntrospectMethod &&
      (interface_name.empty() || interface_name == kIntrospectableInterface)) {
    std::unique_ptr<Response> response =
        Response::FromMethodCall(method_call.get());
    MessageWriter(response.get()).AppendString(GetIntrospectionXml());
    bus->Send(response.get());
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  if (handler == method_table_.end()) {
    std::unique_ptr<ErrorResponse> error = ErrorResponse::FromMethodCall(
        method_call.get(), DBUS_ERROR_UNKNOWN_METHOD,
        "No such method '" + member + "' in interface '" + interface_name +
            "' at object path '" + object_path_.value() + "' (signature '" +
            method_call->GetSignature() + "')");
    bus->Send(error.get());
    return DBUS_HANDLER_RESULT_HANDLED;
  }

  auto sent = std::make_shared<bool>(false);
  ResponseSender sender = [weak_bus, method_call,
                           sent](std::unique_ptr<Response> response) {
    if (*sent) {
      LOG(ERROR) << "Second reply to " << method_call->GetMember()
                 << " dropped";
      return;
    }
    *sent = true;
    Bus* bus = weak_bus.get();
    if (!bus) return;
    if (!response) {
      response = ErrorResponse::FromMethodCall(
          method_call.get(), DBUS_ERROR_FAILED,
          "Failed to handle " + method_call->GetInterface() + "." +
              method_call->GetMember());
    }
    if (dbus_message_get_no_reply(method_call->raw_message())) return;
    bus->Send(response.get());
  };
  // Copy: the handler may unexport itself.
  MethodCallCallback callback = handler->second;
  callback(method_call.get(), std::move(sender));
  return DBUS_HANDLER_RESULT_HANDLED;
}

}  // namespace dbus
