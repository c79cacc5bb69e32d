#ifndef PLATFORM_DBUS_SCOPED_DBUS_ERROR_H_
#define PLATFORM_DBUS_SCOPED_DBUS_ERROR_H_

#include <dbus/dbus.h>

#include <string>

namespace dbus {

// An error reported by the bus or a peer: a D-Bus error name and a message.
class ScopedDBusError {
 public:
  ScopedDBusError() { dbus_error_init(&error_); }
  ScopedDBusError(const ScopedDBusError&) = delete;
  ScopedDBusError& operator=(const ScopedDBusError&) = delete;
  ~ScopedDBusError() { dbus_error_free(&error_); }

  DBusError* get() { return &error_; }
  bool is_set() const { return dbus_error_is_set(&error_); }
  std::string name() const { return error_.name ? error_.name : ""; }
  std::string message() const { return error_.message ? error_.message : ""; }
  // Replaces the held error.
  void Set(const std::string& name, const std::string& message) {
    dbus_error_free(&error_);
    dbus_set_error(&error_, name.c_str(), "%s", message.c_str());
  }
  void Reset() { dbus_error_free(&error_); }

 private:
  DBusError error_;
};

}  // namespace dbus

#endif  // PLATFORM_DBUS_SCOPED_DBUS_ERROR_H_
