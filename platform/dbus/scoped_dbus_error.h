#ifndef PLATFORM_DBUS_SCOPED_DBUS_ERROR_H_
#define PLATFORM_DBUS_SCOPED_DBUS_ERROR_H_

#include <dbus/dbus.h>

#include <string>

namespace dbus {

// An error reported by the bus or a peer: a D-Bus error name and a message,
// and the text of the reply's second argument when the peer sent one (our
// own services put the whole error chain there).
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
  const std::string& details() const { return details_; }
  void set_details(const std::string& details) { details_ = details; }
  // Replaces the held error.
  void Set(const std::string& name, const std::string& message) {
    dbus_error_free(&error_);
    dbus_set_error(&error_, name.c_str(), "%s", message.c_str());
    details_.clear();
  }
  void Reset() {
    dbus_error_free(&error_);
    details_.clear();
  }

 private:
  DBusError error_;
  std::string details_;
};

}  // namespace dbus

#endif  // PLATFORM_DBUS_SCOPED_DBUS_ERROR_H_
