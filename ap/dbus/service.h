// Putting one object of a daemon on the bus under a well-known name, and
// the D-Bus errors its methods answer with.
//
//   class WifiManager : public bus::ServiceObject {
//     std::string Name() const override { return "org.salvetto.ap.WifiManager";
//     } bool HandleMethod(const bus::MethodCall& call, bus::MethodReply* reply)
//     override;
//   };
//   if (vix::Error err = bus::Export(&manager)) SLOG_FATAL() << ...;
//
// The name is the service name, the interface name and, with every "."
// turned into "/", the object path.

#ifndef AP_DBUS_SERVICE_H_
#define AP_DBUS_SERVICE_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ap/dbus/connection.h"
#include "ap/dbus/value.h"
#include "ap/vix/error.h"

namespace quorvane {
namespace ap {
namespace bus {

// D-Bus flag and answer of RequestName.
constexpr uint32_t kNameFlagDoNotQueue = 4;
constexpr uint32_t kRequestNameReplyPrimaryOwner = 1;

// Read-only properties of an exported object, served through
// org.freedesktop.DBus.Properties under the object's interface.
class PropertySet {
 public:
  // Stores |value| and, once the object is exported, emits PropertiesChanged
  // with it (also when it equals the old value).
  void Set(const std::string& name, Value value);
  Value Get(const std::string& name) const;

 private:
  friend class ExportedService;
  mutable std::mutex mu_;
  std::map<std::string, Value> values_;
  std::shared_ptr<Connection> connection_;  // Set by Export.
  std::string path_, interface_;
};

// A method as introspection shows it: its name and the complete signatures
// of its arguments and of its reply.
struct MethodSignature {
  std::string name;
  std::string in;
  std::string out;
};

class ServiceObject {
 public:
  virtual ~ServiceObject() = default;
  // The methods HandleMethod answers, for
  // org.freedesktop.DBus.Introspectable.Introspect.
  virtual std::vector<MethodSignature> Methods() const { return {}; }
  // The service, interface and path name.
  virtual std::string Name() const = 0;
  // Answers a call of the object's interface, on the object's own task.
  // False: no such method.
  virtual bool HandleMethod(const MethodCall& call, MethodReply* reply) {
    (void)call;
    (void)reply;
    return false;
  }
  // Properties served beside the methods; null for none.
  virtual PropertySet* Properties() { return nullptr; }
};

// "/org/salvetto/ap/WifiManager" for "org.salvetto.ap.WifiManager".
std::string ObjectPathForName(const std::string& name);

// Takes the object's name (never queuing for it) and exports the object at
// the path derived from it. Errors: "connecting to system bus: %v",
// "requesting name %q: %v", "name %q already in use". |object| must outlive
// the connection.
vix::Error Export(ServiceObject* object);
vix::Error Export(const std::shared_ptr<Connection>& connection,
                  ServiceObject* object);

// Makes the error replies of |object|'s methods: the error name is the
// object's name, ".Error." and |kind|; the body is the one text |message|.
using ErrorFunction = std::function<MethodReply(const std::string& kind,
                                                const std::string& message)>;
ErrorFunction NewErrorf(const ServiceObject& object);

}  // namespace bus
}  // namespace ap
}  // namespace quorvane

#endif  // AP_DBUS_SERVICE_H_
