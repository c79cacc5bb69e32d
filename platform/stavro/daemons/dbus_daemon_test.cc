#include "platform/stavro/daemons/dbus_daemon.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <sysexits.h>

#include <memory>

#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/object_proxy.h"
#include "platform/stavro/dbus/dbus_method_call.h"
#include "platform/stavro/dbus/exported_object_manager.h"
#include "testing/child_process.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"

namespace stavro {
namespace {

const char kService[] = "org.example.StavroTest";
const char kManagerPath[] = "/org/example/StavroTest";
const char kObjectPath[] = "/org/example/StavroTest/Object";

using ManagedObjects =
    std::map<dbus::ObjectPath, std::map<std::string, VariantDictionary>>;

class DBusServiceDaemonTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    // By address: libdbus remembers the first system-bus address of a
    // process, and every test has a bus of its own.
    dbus::Bus::Options options;
    options.bus_type = dbus::Bus::CUSTOM_ADDRESS;
    options.address = bus_daemon_.address();
    bus_ = std::make_shared<dbus::Bus>(options);
    ASSERT_TRUE(bus_->Connect());
  }
  void TearDown() override {
    bus_->ShutdownAndBlock();
    aptest::PrivateBusTest::TearDown();
  }

  base::MessageLoop loop_;
  std::shared_ptr<dbus::Bus> bus_;
};

TEST_F(DBusServiceDaemonTest, NameAfterObjectsAndCleanExitOnSigterm) {
  // The moment the name appears, the objects must already be served.
  bool owned = false;
  bool object_listed = false;
  dbus::ObjectProxy* manager =
      bus_->GetObjectProxy(kService, dbus::ObjectPath(kManagerPath));
  bus_->ListenForServiceOwnerChange(kService, [&](const std::string& owner) {
    if (owner.empty() || owned) return;
    owned = true;
    ErrorPtr error;
    auto response = dbus_utils::CallMethodAndBlock(
        manager, dbus_utils::kObjectManagerInterface, "GetManagedObjects",
        &error);
    ManagedObjects objects;
    ASSERT_TRUE(response) << error->ToString();
    ASSERT_TRUE(
        dbus_utils::ExtractMethodCallResults(response.get(), &error, &objects));
    object_listed = objects.count(dbus::ObjectPath(kObjectPath)) == 1;
  });

  aptest::ChildProcess daemon;
  base::TimeTicks start = base::TimeTicks::Now();
  ASSERT_TRUE(
      daemon.Start({aptest::GetExecutableDirectory() + "/stavro_test_daemon",
                    "--register_delay_ms=300"}));
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return owned; }));
  EXPECT_GE(base::TimeTicks::Now() - start, base::TimeDelta::Milliseconds(300));
  EXPECT_TRUE(object_listed);

  // Blocking calls between two processes; the error chain survives.
  dbus::ObjectProxy* object =
      bus_->GetObjectProxy(kService, dbus::ObjectPath(kObjectPath));
  ErrorPtr error;
  auto pong = dbus_utils::CallMethodAndBlock(object, "org.example.StavroTest",
                                             "Ping", &error);
  std::string text;
  ASSERT_TRUE(pong);
  ASSERT_TRUE(dbus_utils::ExtractMethodCallResults(pong.get(), &error, &text));
  EXPECT_EQ("pong", text);
  EXPECT_EQ(nullptr, dbus_utils::CallMethodAndBlock(
                         object, "org.example.StavroTest", "Fail", &error,
                         std::string("Error applying configuration.")));
  ASSERT_TRUE(error);
  EXPECT_EQ(*Error::Create("ap", "io_error", "Error applying configuration.",
                           Error::Create("system", "EIO", "disk")),
            *error)
      << error->ToString();

  int status = daemon.Terminate(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// A daemon whose bus goes away ends with a failure status instead of
// running on deaf, so that its supervisor starts it again.
TEST_F(DBusServiceDaemonTest, LosingTheBusEndsTheDaemonWithAFailure) {
  bool owned = false;
  bus_->ListenForServiceOwnerChange(kService, [&](const std::string& owner) {
    if (!owner.empty()) owned = true;
  });
  aptest::ChildProcess daemon;
  ASSERT_TRUE(
      daemon.Start({aptest::GetExecutableDirectory() + "/stavro_test_daemon"}));
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return owned; }));

  bus_daemon_.Stop();
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return !daemon.IsRunning(); }));
  int status = daemon.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(EX_UNAVAILABLE, WEXITSTATUS(status));
}

}  // namespace
}  // namespace stavro
