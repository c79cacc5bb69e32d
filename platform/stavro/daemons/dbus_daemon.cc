#include "platform/stavro/daemons/dbus_daemon.h"

#include <sysexits.h>

#include "platform/base/logging.h"

namespace stavro {

DBusDaemon::DBusDaemon() = default;

DBusDaemon::~DBusDaemon() {
  if (bus_) bus_->ShutdownAndBlock();
}

int DBusDaemon::OnInit() {
  int exit_code = Daemon::OnInit();
  if (exit_code != 0) return exit_code;
  dbus::Bus::Options options;
  options.bus_type = dbus::Bus::SYSTEM;
  bus_ = std::make_shared<dbus::Bus>(options);
  if (!bus_->Connect()) {
    LOG(ERROR) << "Failed to connect to the system bus";
    return EX_UNAVAILABLE;
  }
  // Without the bus the daemon can neither serve nor be told anything: end,
  // so that the init system starts it again once the bus is back.
  bus_->SetDisconnectedCallback([this] {
    LOG(ERROR) << "Lost the system bus; exiting";
    QuitWithExitCode(EX_UNAVAILABLE);
  });
  return 0;
}

DBusServiceDaemon::DBusServiceDaemon(const std::string& service_name)
    : service_name_(service_name) {}

DBusServiceDaemon::DBusServiceDaemon(
    const std::string& service_name,
    const dbus::ObjectPath& object_manager_path)
    : service_name_(service_name), object_manager_path_(object_manager_path) {}

DBusServiceDaemon::DBusServiceDaemon(const std::string& service_name,
                                     const std::string& object_manager_path)
    : DBusServiceDaemon(service_name, dbus::ObjectPath(object_manager_path)) {}

int DBusServiceDaemon::OnInit() {
  int exit_code = DBusDaemon::OnInit();
  if (exit_code != 0) return exit_code;

  auto sequencer = dbus_utils::AsyncEventSequencer::Create();
  if (!object_manager_path_.value().empty()) {
    CHECK(object_manager_path_.IsValid())
        << "Invalid object-manager path " << object_manager_path_;
    object_manager_ = std::make_unique<dbus_utils::ExportedObjectManager>(
        bus_, object_manager_path_);
    object_manager_->RegisterAsync(
        sequencer->GetHandler("ObjectManager.RegisterAsync() failed.", true));
  }
  RegisterDBusObjectsAsync(sequencer.get());
  sequencer->OnAllTasksCompletedCall(
      {[this](bool success) { TakeServiceOwnership(success); }});
  return 0;
}

void DBusServiceDaemon::RegisterDBusObjectsAsync(
    dbus_utils::AsyncEventSequencer* /*sequencer*/) {}

void DBusServiceDaemon::TakeServiceOwnership(bool success) {
  CHECK(success) << "Failed to register the D-Bus objects";
  CHECK(bus_->RequestOwnershipAndBlock(service_name_))
      << "Unable to take ownership of " << service_name_;
}

}  // namespace stavro
