// The bus policies of the programs, applied by a private bus that loads
// them the way the device's system bus does.

#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "testing/private_bus.h"
#include "testing/privileged.h"

namespace {

constexpr char kController[] = "org.salvetto.ap.Controller";
constexpr char kConfigurationPath[] =
    "/org/salvetto/ap/Controller/Configuration";
constexpr char kPropertiesMatch[] =
    "type='signal',interface='org.freedesktop.DBus.Properties',"
    "member='PropertiesChanged'";

DBusConnection* Connect(const std::string& address) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection =
      dbus_connection_open_private(address.c_str(), &error);
  if (connection && !dbus_bus_register(connection, &error)) {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    connection = nullptr;
  }
  dbus_error_free(&error);
  return connection;
}

// Counts the PropertiesChanged signals that reach |connection| within
// |seconds|.
int CountPropertiesChanged(DBusConnection* connection, int seconds) {
  int count = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    dbus_connection_read_write(connection, 100);
    while (DBusMessage* message = dbus_connection_pop_message(connection)) {
      if (dbus_message_is_signal(message, "org.freedesktop.DBus.Properties",
                                 "PropertiesChanged")) {
        ++count;
      }
      dbus_message_unref(message);
    }
  }
  return count;
}

bool AddMatch(DBusConnection* connection) {
  DBusError error;
  dbus_error_init(&error);
  dbus_bus_add_match(connection, kPropertiesMatch, &error);
  bool ok = !dbus_error_is_set(&error);
  dbus_error_free(&error);
  return ok;
}

class PolicyTest : public aptest::PrivateBusTest {
 protected:
  // Owns |name| and emits a PropertiesChanged of |path|: root receives it,
  // while another local user listening for signals gets none.
  void ExpectOnlyRootReceives(const char* name, const char* path,
                              const char* interface) {
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nullptr, nobody);
    const std::string address = bus_daemon_.address();
    // Let the other user reach the bus socket in its private directory.
    const std::string socket = address.substr(address.find('=') + 1);
    ASSERT_EQ(0, chmod(socket.substr(0, socket.rfind('/')).c_str(), 0755));

    int ready[2], result[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(result));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) {
        _exit(3);
      }
      DBusConnection* listener = Connect(address);
      char byte = listener && AddMatch(listener) ? 'y' : 'n';
      if (write(ready[1], &byte, 1) != 1 || !listener) _exit(4);
      char count = static_cast<char>(CountPropertiesChanged(listener, 3));
      if (write(result[1], &count, 1) != 1) _exit(5);
      _exit(0);
    }
    close(ready[1]);
    close(result[1]);
    char byte = 0;
    ASSERT_EQ(1, read(ready[0], &byte, 1));
    ASSERT_EQ('y', byte) << "the other user could not listen on the bus";

    DBusConnection* root_listener = Connect(address);
    ASSERT_NE(nullptr, root_listener);
    ASSERT_TRUE(AddMatch(root_listener));
    DBusConnection* owner = Connect(address);
    ASSERT_NE(nullptr, owner);
    ASSERT_EQ(DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER,
              dbus_bus_request_name(owner, name, 0, nullptr));
    DBusMessage* signal = dbus_message_new_signal(
        path, "org.freedesktop.DBus.Properties", "PropertiesChanged");
    dbus_message_append_args(signal, DBUS_TYPE_STRING, &interface,
                             DBUS_TYPE_INVALID);
    ASSERT_TRUE(dbus_connection_send(owner, signal, nullptr));
    dbus_connection_flush(owner);
    dbus_message_unref(signal);

    EXPECT_EQ(1, CountPropertiesChanged(root_listener, 1));
    char count = -1;
    ASSERT_EQ(1, read(result[0], &count, 1));
    EXPECT_EQ(0, count) << "another user received the signal of " << name;
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    for (DBusConnection* c : {root_listener, owner}) {
      dbus_connection_close(c);
      dbus_connection_unref(c);
    }
    close(ready[0]);
    close(result[0]);
  }
};

// The controller's PropertiesChanged carries the whole configuration,
// passphrases included.
TEST_F(PolicyTest, OnlyRootReceivesTheControllersSignals) {
  if (!aptest::CanChangeOwners()) {
    AP_SKIP_WITHOUT_PRIVILEGE("receiving as another user needs root");
  }
  ExpectOnlyRootReceives(kController, kConfigurationPath,
                         "org.salvetto.ap.Controller.Configuration");
}

// The cloud daemon's stand-in of the tests and the emulated node has the
// policy the platform's service needs: its State holds the mesh key's KEK
// and MAC, its commands carry authorization codes and return new keys.
TEST_F(PolicyTest, OnlyRootReceivesTheCloudDaemonsSignals) {
  if (!aptest::CanChangeOwners()) {
    AP_SKIP_WITHOUT_PRIVILEGE("receiving as another user needs root");
  }
  ExpectOnlyRootReceives("org.salvetto.Tessaly",
                         "/org/salvetto/Tessaly/Manager",
                         "org.salvetto.Tessaly.Manager");
}

// A crash notification has the diagnostics daemon write a report: only
// root's reach the owner of its name. Another user's is dropped by the bus,
// while what that user sends next on the same connection arrives.
TEST_F(PolicyTest, OnlyRootsCrashNotificationsReachTheDiagnosticsDaemon) {
  if (!aptest::CanChangeOwners()) {
    AP_SKIP_WITHOUT_PRIVILEGE("sending as another user needs root");
  }
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nullptr, nobody);
  const std::string address = bus_daemon_.address();
  const std::string socket = address.substr(address.find('=') + 1);
  ASSERT_EQ(0, chmod(socket.substr(0, socket.rfind('/')).c_str(), 0755));

  DBusConnection* daemon = Connect(address);
  ASSERT_NE(nullptr, daemon);
  ASSERT_EQ(
      DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER,
      dbus_bus_request_name(daemon, "org.salvetto.ap.Diagnostics", 0, nullptr));
  for (const char* rule :
       {"type='signal',interface='org.salvetto.CrashReporter'",
        "type='signal',interface='org.salvetto.Test'"}) {
    DBusError error;
    dbus_error_init(&error);
    dbus_bus_add_match(daemon, rule, &error);
    ASSERT_FALSE(dbus_error_is_set(&error)) << error.message;
  }
  // Sends a crash notification, then a signal that marks its end.
  auto send_crash_then_done = [](DBusConnection* connection) {
    DBusMessage* crash =
        dbus_message_new_signal("/", "org.salvetto.CrashReporter", "UserCrash");
    DBusMessage* done =
        dbus_message_new_signal("/", "org.salvetto.Test", "Done");
    const bool sent = dbus_connection_send(connection, crash, nullptr) &&
                      dbus_connection_send(connection, done, nullptr);
    dbus_connection_flush(connection);
    dbus_message_unref(crash);
    dbus_message_unref(done);
    return sent;
  };
  // The crash notifications that reach |daemon| before the next "Done".
  auto crashes_until_done = [daemon] {
    int crashes = 0;
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      dbus_connection_read_write(daemon, 100);
      while (DBusMessage* message = dbus_connection_pop_message(daemon)) {
        const bool done =
            dbus_message_is_signal(message, "org.salvetto.Test", "Done");
        if (dbus_message_is_signal(message, "org.salvetto.CrashReporter",
                                   "UserCrash")) {
          ++crashes;
        }
        dbus_message_unref(message);
        if (done) return crashes;
      }
    }
    return -1;
  };

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
    DBusConnection* sender = Connect(address);
    _exit(sender && send_crash_then_done(sender) ? 0 : 4);
  }
  EXPECT_EQ(0, crashes_until_done());
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  DBusConnection* root = Connect(address);
  ASSERT_NE(nullptr, root);
  ASSERT_TRUE(send_crash_then_done(root));
  EXPECT_EQ(1, crashes_until_done());

  for (DBusConnection* c : {daemon, root}) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
}

}  // namespace
