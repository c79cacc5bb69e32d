#include "ap/dbus/service.h"

#include <algorithm>

#include "ap/vix/strings.h"
#include "platform/dbus/introspection.h"

namespace quorvane {
namespace ap {
namespace bus {

namespace {

constexpr char kUnknownMethod[] = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr char kUnknownProperty[] =
    "org.freedesktop.DBus.Error.UnknownProperty";
constexpr char kPropertyReadOnly[] =
    "org.freedesktop.DBus.Error.PropertyReadOnly";
constexpr char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr char kIntrospectableInterface[] =
    "org.freedesktop.DBus.Introspectable";

// One argument element per complete type of |signature|.
void AppendArgs(const std::string& signature, const char* direction,
                std::string* xml) {
  size_t start = 0;
  while (start < signature.size()) {
    // Array prefixes belong to the type that follows them; a container
    // runs to its closing bracket.
    size_t end = start;
    while (end < signature.size() && signature[end] == 'a') ++end;
    int depth = 0;
    do {
      const char c = end < signature.size() ? signature[end] : ')';
      if (c == '(' || c == '{') ++depth;
      if (c == ')' || c == '}') --depth;
      ++end;
    } while (depth > 0 && end < signature.size());
    end = std::min(end, signature.size());
    *xml += std::string("      <arg type=\"") +
            signature.substr(start, end - start) + "\" direction=\"" +
            direction + "\"/>\n";
    start = end;
  }
}

}  // namespace

// Serves one exported object: its own interface, and its properties.
class ExportedService {
 public:
  static MethodReply Handle(ServiceObject* object, const std::string& name,
                            const MethodCall& call) {
    if (call.interface == kPropertiesInterface && object->Properties())
      return HandleProperties(object->Properties(), name, call);
    if ((call.interface.empty() ||
         call.interface == kIntrospectableInterface) &&
        call.member == "Introspect") {
      MethodReply reply;
      reply.values.push_back(Value::String(Introspect(object, name)));
      return reply;
    }
    MethodReply reply;
    if ((call.interface.empty() || call.interface == name) &&
        object->HandleMethod(call, &reply)) {
      return reply;
    }
    return MethodReply::Error(
        kUnknownMethod,
        "Unknown method " + call.member + " of interface " + call.interface);
  }

  static void Attach(PropertySet* properties,
                     const std::shared_ptr<Connection>& connection,
                     const std::string& path, const std::string& interface) {
    std::lock_guard<std::mutex> lock(properties->mu_);
    properties->connection_ = connection;
    properties->path_ = path;
    properties->interface_ = interface;
  }

 private:
  // The object's interface with its methods and properties, and the
  // standard interfaces it answers.
  static std::string Introspect(ServiceObject* object,
                                const std::string& name) {
    std::string xml = ::dbus::kIntrospectionHeader;
    PropertySet* properties = object->Properties();
    if (properties) {
      xml +=
          "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
          "    <method name=\"Get\">\n"
          "      <arg type=\"s\" direction=\"in\"/>\n"
          "      <arg type=\"s\" direction=\"in\"/>\n"
          "      <arg type=\"v\" direction=\"out\"/>\n"
          "    </method>\n"
          "    <method name=\"GetAll\">\n"
          "      <arg type=\"s\" direction=\"in\"/>\n"
          "      <arg type=\"a{sv}\" direction=\"out\"/>\n"
          "    </method>\n"
          "    <signal name=\"PropertiesChanged\">\n"
          "      <arg type=\"s\"/>\n"
          "      <arg type=\"a{sv}\"/>\n"
          "      <arg type=\"as\"/>\n"
          "    </signal>\n"
          "  </interface>\n";
    }
    xml += "  <interface name=\"" + name + "\">\n";
    for (const MethodSignature& method : object->Methods()) {
      xml += "    <method name=\"" + method.name + "\">\n";
      AppendArgs(method.in, "in", &xml);
      AppendArgs(method.out, "out", &xml);
      xml += "    </method>\n";
    }
    if (properties) {
      std::lock_guard<std::mutex> lock(properties->mu_);
      for (const auto& [property, value] : properties->values_) {
        xml += "    <property name=\"" + property + "\" type=\"" +
               value.Signature() + "\" access=\"read\"/>\n";
      }
    }
    return xml + "  </interface>\n</node>\n";
  }

  static MethodReply HandleProperties(PropertySet* properties,
                                      const std::string& name,
                                      const MethodCall& call) {
    auto text_arg = [&call](size_t i) -> const std::string* {
      return call.args.size() > i && call.args[i].is_string()
                 ? &call.args[i].text()
                 : nullptr;
    };
    const std::string* interface = text_arg(0);
    if (!interface) return MethodReply::Error(kInvalidArgs, "No interface");
    if (*interface != name) {
      return MethodReply::Error(kInvalidArgs,
                                "No such interface " + *interface);
    }
    std::lock_guard<std::mutex> lock(properties->mu_);
    if (call.member == "Get") {
      const std::string* property = text_arg(1);
      auto it = property ? properties->values_.find(*property)
                         : properties->values_.end();
      if (it == properties->values_.end())
        return MethodReply::Error(kUnknownProperty, "No such property");
      MethodReply reply;
      reply.values.push_back(Value::Variant(it->second));
      return reply;
    }
    if (call.member == "GetAll") {
      std::vector<std::pair<Value, Value>> entries;
      for (const auto& [key, value] : properties->values_)
        entries.emplace_back(Value::String(key), Value::Variant(value));
      MethodReply reply;
      reply.values.push_back(Value::Dict("s", "v", std::move(entries)));
      return reply;
    }
    if (call.member == "Set")
      return MethodReply::Error(kPropertyReadOnly, "Properties are read-only");
    return MethodReply::Error(kUnknownMethod, "Unknown method " + call.member);
  }
};

void PropertySet::Set(const std::string& name, Value value) {
  std::shared_ptr<Connection> connection;
  std::string path, interface;
  {
    std::lock_guard<std::mutex> lock(mu_);
    values_[name] = value;
    connection = connection_;
    path = path_;
    interface = interface_;
  }
  if (!connection) return;
  std::vector<std::pair<Value, Value>> changed;
  changed.emplace_back(Value::String(name), Value::Variant(std::move(value)));
  connection->Emit(
      path, kPropertiesInterface, "PropertiesChanged",
      {Value::String(interface), Value::Dict("s", "v", std::move(changed)),
       Value::Array("s", {})});
}

Value PropertySet::Get(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = values_.find(name);
  return it == values_.end() ? Value() : it->second;
}

std::string ObjectPathForName(const std::string& name) {
  std::string path = "/" + name;
  std::replace(path.begin(), path.end(), '.', '/');
  return path;
}

vix::Error Export(ServiceObject* object) {
  auto [connection, err] = Connection::System();
  if (err) return vix::Error("connecting to system bus: " + err);
  return Export(connection, object);
}

vix::Error Export(const std::shared_ptr<Connection>& connection,
                  ServiceObject* object) {
  const std::string name = object->Name();
  const std::string path = ObjectPathForName(name);
  // The object is served before the name is taken: a caller that sees the
  // name appear must find the object behind it.
  if (vix::Error err = connection->ExportObject(
          path, [object, name](const MethodCall& call) {
            return ExportedService::Handle(object, name, call);
          })) {
    return err;
  }
  auto [reply, err] = connection->RequestName(name, kNameFlagDoNotQueue);
  if (err)
    return vix::Error("requesting name " + vix::Quote(name) + ": " + err);
  if (reply != kRequestNameReplyPrimaryOwner)
    return vix::Error("name " + vix::Quote(name) + " already in use");
  if (PropertySet* properties = object->Properties())
    ExportedService::Attach(properties, connection, path, name);
  return vix::Error();
}

ErrorFunction NewErrorf(const ServiceObject& object) {
  std::string prefix = object.Name() + ".Error.";
  return [prefix](const std::string& kind, const std::string& message) {
    return MethodReply::Error(prefix + kind, message);
  };
}

}  // namespace bus
}  // namespace ap
}  // namespace quorvane
