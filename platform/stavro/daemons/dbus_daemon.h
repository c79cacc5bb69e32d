// Daemons on the system bus.
//
// DBusDaemon connects to the bus in OnInit. DBusServiceDaemon also exports
// an object manager (when given its path), lets the daemon register its
// objects in RegisterDBusObjectsAsync, and takes its service name only once
// every registration has completed, so a client that sees the name finds the
// objects.

#ifndef PLATFORM_STAVRO_DAEMONS_DBUS_DAEMON_H_
#define PLATFORM_STAVRO_DAEMONS_DBUS_DAEMON_H_

#include <memory>
#include <string>

#include "platform/dbus/bus.h"
#include "platform/dbus/object_path.h"
#include "platform/stavro/daemons/daemon.h"
#include "platform/stavro/dbus/async_event_sequencer.h"
#include "platform/stavro/dbus/exported_object_manager.h"

namespace stavro {

class DBusDaemon : public Daemon {
 public:
  DBusDaemon();
  ~DBusDaemon() override;

 protected:
  // Connects to the system bus; EX_UNAVAILABLE when that fails.
  int OnInit() override;

  std::shared_ptr<dbus::Bus> bus_;
};

class DBusServiceDaemon : public DBusDaemon {
 public:
  explicit DBusServiceDaemon(const std::string& service_name);
  DBusServiceDaemon(const std::string& service_name,
                    const dbus::ObjectPath& object_manager_path);
  DBusServiceDaemon(const std::string& service_name,
                    const std::string& object_manager_path);

 protected:
  // Connects, exports the object manager, runs RegisterDBusObjectsAsync and
  // takes the service name once all of it completed.
  int OnInit() override;

  // Registers the daemon's objects, each with a handler of |sequencer|.
  virtual void RegisterDBusObjectsAsync(
      dbus_utils::AsyncEventSequencer* sequencer);

  // Null without an object-manager path.
  std::unique_ptr<dbus_utils::ExportedObjectManager> object_manager_;

 private:
  void TakeServiceOwnership(bool success);

  std::string service_name_;
  dbus::ObjectPath object_manager_path_;
};

}  // namespace stavro

#endif  // PLATFORM_STAVRO_DAEMONS_DBUS_DAEMON_H_
