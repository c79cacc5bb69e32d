#ifndef TESTING_PRIVATE_BUS_H_
#define TESTING_PRIVATE_BUS_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>

namespace aptest {

// Writes the private system-bus configuration (testing/private-bus-config:
// the programs' own bus policies, everything else allowed to the caller's
// user) into |directory|/bus.conf, with the bus socket at |directory|/bus.
// Returns the configuration file's path, or an empty string on failure.
std::string WritePrivateBusConfig(const std::string& directory);

// Whether a bus listens at the Unix socket |path|. The socket file appears
// when dbus-daemon binds it, a moment before it listens: a client that
// connects in between is refused.
bool BusListensAt(const std::string& path);

// A private dbus-daemon configured like the device's system bus (see
// WritePrivateBusConfig), for one test or one test program. Start() exports its
// address as DBUS_SYSTEM_BUS_ADDRESS, so the test process and every child it
// starts after that reach it as the system bus. The daemon dies with the
// process that started it.
class PrivateBus {
 public:
  PrivateBus() = default;
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus();

  // False when the daemon could not be started.
  bool Start();
  // Stops the daemon, restores the previous DBUS_SYSTEM_BUS_ADDRESS and
  // removes the temp directory.
  void Stop();

  const std::string& address() const { return address_; }
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  std::string directory_;
  std::string address_;
  pid_t pid_ = -1;
  bool had_previous_address_ = false;
  std::string previous_address_;
};

// Fixture: a fresh private bus for every test.
class PrivateBusTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus_daemon_.Start()); }
  void TearDown() override { bus_daemon_.Stop(); }

  PrivateBus bus_daemon_;
};

}  // namespace aptest

#endif  // TESTING_PRIVATE_BUS_H_
