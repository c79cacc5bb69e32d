// The server side of org.freedesktop.DBus.ObjectManager: GetManagedObjects
// at the manager's path, and InterfacesAdded / InterfacesRemoved as objects
// beneath it come and go. DBusObject claims its interfaces here.

#ifndef PLATFORM_STAVRO_DBUS_EXPORTED_OBJECT_MANAGER_H_
#define PLATFORM_STAVRO_DBUS_EXPORTED_OBJECT_MANAGER_H_

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/dbus/bus.h"
#include "platform/dbus/object_path.h"
#include "platform/stavro/dbus/dbus_object.h"

namespace stavro {
namespace dbus_utils {

extern const char kObjectManagerInterface[];

class ExportedObjectManager {
 public:
  // Writes the a{sv} of one interface's properties.
  using PropertyWriter = std::function<void(dbus::MessageWriter* writer)>;

  ExportedObjectManager(const std::shared_ptr<dbus::Bus>& bus,
                        const dbus::ObjectPath& path);
  ExportedObjectManager(const ExportedObjectManager&) = delete;
  ExportedObjectManager& operator=(const ExportedObjectManager&) = delete;
  ~ExportedObjectManager();

  void RegisterAsync(
      const AsyncEventSequencer::CompletionAction& completion_callback);

  // Announces |interface_name| of the object at |path| (InterfacesAdded).
  void ClaimInterface(const dbus::ObjectPath& path,
                      const std::string& interface_name,
                      const PropertyWriter& property_writer);
  // Withdraws it (InterfacesRemoved).
  void ReleaseInterface(const dbus::ObjectPath& path,
                        const std::string& interface_name);

  const std::shared_ptr<dbus::Bus>& GetBus() const { return bus_; }
  const dbus::ObjectPath& GetPath() const { return path_; }

 private:
  void HandleGetManagedObjects(dbus::MethodCall* method_call,
                               dbus::ExportedObject::ResponseSender sender);

  std::shared_ptr<dbus::Bus> bus_;
  dbus::ObjectPath path_;
  // Object path -> interface name -> its property writer.
  std::map<dbus::ObjectPath, std::map<std::string, PropertyWriter>> objects_;
  DBusObject dbus_object_;
};

}  // namespace dbus_utils
}  // namespace stavro

#endif  // PLATFORM_STAVRO_DBUS_EXPORTED_OBJECT_MANAGER_H_
