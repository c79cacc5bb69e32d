#ifndef PLATFORM_DBUS_EXPORTED_OBJECT_H_
#define PLATFORM_DBUS_EXPORTED_OBJECT_H_

#include <dbus/dbus.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/weak_ptr.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_path.h"

namespace dbus {

class Bus;

// An object this process serves at one path. Made and owned by Bus.
class ExportedObject {
 public:
  // Sends the reply to a method call; may run later (asynchronous
  // handlers) but at most once. A null response sends a generic error.
  using ResponseSender = std::function<void(std::unique_ptr<Response>)>;
  using MethodCallCallback =
      std::function<void(MethodCall* method_call, ResponseSender sender)>;
  using OnExportedCallback =
      std::function<void(const std::string& interface_name,
                         const std::string& method_name, bool success)>;

  ExportedObject(Bus* bus, const ObjectPath& object_path);
  ExportedObject(const ExportedObject&) = delete;
  ExportedObject& operator=(const ExportedObject&) = delete;
  virtual ~ExportedObject();

  // Registers |method_call_callback| for |interface_name|.|method_name|;
  // |on_exported| runs from the loop with the outcome. Exporting the same
  // method twice fails.
  virtual void ExportMethod(const std::string& interface_name,
                            const std::string& method_name,
                            MethodCallCallback method_call_callback,
                            OnExportedCallback on_exported);
  virtual bool ExportMethodAndBlock(const std::string& interface_name,
                                    const std::string& method_name,
                                    MethodCallCallback method_call_callback);
  // Removes a method; calls then get UnknownMethod.
  virtual bool UnexportMethod(const std::string& interface_name,
                              const std::string& method_name);

  // Sends |signal| from this object's path.
  virtual void SendSignal(Signal* signal);

  // What org.freedesktop.DBus.Introspectable.Introspect reports beside the
  // exported methods, whose names it always lists: the argument types of a
  // method (complete signatures such as "s" or "a{sv}"), the signals and the
  // properties of an interface. Describing again replaces the description.
  void DescribeMethod(const std::string& interface_name,
                      const std::string& method_name,
                      std::vector<std::string> in_types,
                      std::vector<std::string> out_types);
  void DescribeSignal(const std::string& interface_name,
                      const std::string& signal_name,
                      std::vector<std::string> types);
  void DescribeProperty(const std::string& interface_name,
                        const std::string& property_name,
                        const std::string& type, bool readable, bool writable);
  // The introspection document: the object's interfaces (with the
  // standard Introspectable interface) and the child nodes registered on
  // the connection below its path.
  std::string GetIntrospectionXml() const;

  // Stops serving the path; calls get UnknownObject from then on.
  virtual void Unregister();

  const ObjectPath& object_path() const { return object_path_; }
  Bus* bus() const { return bus_; }

 private:
  static DBusHandlerResult OnMessageThunk(DBusConnection* connection,
                                          DBusMessage* message, void* data);
  static void OnUnregisterThunk(DBusConnection* connection, void* data);
  bool Register();
  DBusHandlerResult HandleMessage(DBusMessage* raw_message);

  Bus* bus_;
  ObjectPath object_path_;
  bool registered_ = false;
  // "interface.method" -> handler.
  std::map<std::string, MethodCallCallback> method_table_;

  struct MethodDescription {
    std::vector<std::string> in_types;
    std::vector<std::string> out_types;
  };
  struct PropertyDescription {
    std::string type;
    bool readable = true;
    bool writable = false;
  };
  struct InterfaceDescription {
    std::map<std::string, MethodDescription> methods;
    std::map<std::string, std::vector<std::string>> signals;
    std::map<std::string, PropertyDescription> properties;
  };
  std::map<std::string, InterfaceDescription> descriptions_;

  base::WeakPtrFactory<ExportedObject> weak_factory_{this};
};

}  // namespace dbus

#endif  // PLATFORM_DBUS_EXPORTED_OBJECT_H_
