#ifndef PLATFORM_DBUS_EXPORTED_OBJECT_MANAGER_H_
#define PLATFORM_DBUS_EXPORTED_OBJECT_MANAGER_H_

#include <functional>
#include <map>
#include <string>

#include "platform/base/weak_ptr.h"
#include "platform/dbus/exported_object.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_path.h"

namespace dbus {

class Bus;

constexpr char kObjectManagerInterface[] = "org.freedesktop.DBus.ObjectManager";
constexpr char kObjectManagerGetManagedObjects[] = "GetManagedObjects";
constexpr char kObjectManagerInterfacesAdded[] = "InterfacesAdded";
constexpr char kObjectManagerInterfacesRemoved[] = "InterfacesRemoved";

// Server side of org.freedesktop.DBus.ObjectManager at one path: answers
// GetManagedObjects with every claimed interface of every object below it
// and announces claims and releases with InterfacesAdded and
// InterfacesRemoved.
class ExportedObjectManager {
 public:
  // Writes the a{sv} of an interface's properties into an open array writer
  // (entries only).
  using PropertyWriter = std::function<void(MessageWriter* array_writer)>;

  ExportedObjectManager(Bus* bus, const ObjectPath& object_path);
  ExportedObjectManager(const ExportedObjectManager&) = delete;
  ExportedObjectManager& operator=(const ExportedObjectManager&) = delete;
  ~ExportedObjectManager();

  // Exports GetManagedObjects.
  void RegisterAsync(std::function<void(bool success)> on_registered);
  bool RegisterAndBlock();

  // Adds |interface_name| of |object_path| and sends InterfacesAdded.
  void ClaimInterface(const ObjectPath& object_path,
                      const std::string& interface_name,
                      PropertyWriter property_writer);
  // Removes it and sends InterfacesRemoved; nothing if not claimed.
  void ReleaseInterface(const ObjectPath& object_path,
                        const std::string& interface_name);

  ExportedObject* exported_object() const { return exported_object_; }
  const ObjectPath& object_path() const { return object_path_; }

 private:
  void HandleGetManagedObjects(MethodCall* call,
                               ExportedObject::ResponseSender sender);

  Bus* bus_;
  ObjectPath object_path_;
  ExportedObject* exported_object_;
  std::map<ObjectPath, std::map<std::string, PropertyWriter>> claimed_;

  base::WeakPtrFactory<ExportedObjectManager> weak_factory_{this};
};

}  // namespace dbus

#endif  // PLATFORM_DBUS_EXPORTED_OBJECT_MANAGER_H_
