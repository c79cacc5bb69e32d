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

}  // namespace
