// The daemon's object manager (org.freedesktop.DBus.ObjectManager at one
// path): DBusObject claims its interfaces here once registered, so that
// clients learn of them through GetManagedObjects and InterfacesAdded /
// InterfacesRemoved. The wire side is the binding's
// dbus::ExportedObjectManager.

#ifndef PLATFORM_STAVRO_DBUS_EXPORTED_OBJECT_MANAGER_H_
#define PLATFORM_STAVRO_DBUS_EXPORTED_OBJECT_MANAGER_H_

#include <functional>
#include <memory>
#include <string>

#include "platform/dbus/bus.h"
#include "platform/dbus/exported_object_manager.h"
#include "platform/dbus/object_path.h"
#include "platform/stavro/dbus/async_event_sequencer.h"

namespace stavro {
namespace dbus_utils {

extern const char kObjectManagerInterface[];

class ExportedObjectManager {
 public:
  // Writes the entries of one interface's a{sv} into an open array writer.
  using PropertyWriter = dbus::ExportedObjectManager::PropertyWriter;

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
  const dbus::ObjectPath& GetPath() const { return manager_.object_path(); }

 private:
  std::shared_ptr<dbus::Bus> bus_;
  dbus::ExportedObjectManager manager_;
};

}  // namespace dbus_utils
}  // namespace stavro

#endif  // PLATFORM_STAVRO_DBUS_EXPORTED_OBJECT_MANAGER_H_
