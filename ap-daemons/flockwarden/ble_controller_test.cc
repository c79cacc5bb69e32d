#include "ap-daemons/flockwarden/ble_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_bluez.h"
#include "testing/fakes/fake_upstart.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::FakeBluez;
using aptest::FakeUpstart;
using ::testing::ElementsAre;

constexpr char kPhone[] = "AA:BB:CC:00:11:22";
constexpr char kStart[] = "EmitEvent ap-start-ble-beaconing wait=true";
constexpr char kStop[] = "EmitEvent ap-stop-ble-beaconing wait=true";

class BleControllerTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    ASSERT_TRUE(aptest::StartFakes(&fakes_process_, bus_.get(),
                                   {FakeBluez::kName, FakeUpstart::kName}));
    fakes_ = std::make_unique<aptest::FakesClient>(bus_.get());
  }

  void TearDown() override {
    controller_.reset();
    bus_->ShutdownAndBlock();
    fakes_process_.Terminate();
    aptest::PrivateBusTest::TearDown();
  }

  // Calls a method of the BlueZ fake's control interface.
  void Device(const std::string& method, bool connected) {
    dbus::ObjectProxy* control = bus_->GetObjectProxy(
        FakeBluez::kService, dbus::ObjectPath(FakeBluez::kControlPath));
    dbus::MethodCall call(*control, FakeBluez::kControlInterface, method);
    dbus::MessageWriter writer(&call);
    writer.AppendString(kPhone);
    if (method != "RemoveDevice") writer.AppendBool(connected);
    ASSERT_TRUE(control->CallMethodAndBlock(&call, -1));
  }

  // Runs the loop until the Upstart fake holds |count| lines, and a little
  // longer to catch a line too many.
  std::vector<std::string> Events(size_t count) {
    aptest::RunLoopUntil(
        [&] { return fakes_->GetRecord(FakeUpstart::kName).size() >= count; },
        base::TimeDelta::Seconds(5));
    aptest::RunLoopUntil([] { return false; },
                         base::TimeDelta::Milliseconds(200));
    return fakes_->GetRecord(FakeUpstart::kName);
  }

  size_t Discoverable() {
    size_t count = 0;
    for (const std::string& line : fakes_->GetRecord(FakeBluez::kName))
      count += line == "SetDiscoverable true";
    return count;
  }

  void StartController() {
    controller_ = std::make_unique<BleController>(bus_);
    // BlueZ's objects are read.
    aptest::RunLoopUntil([] { return false; },
                         base::TimeDelta::Milliseconds(200));
  }

  base::MessageLoop loop_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_process_;
  std::unique_ptr<aptest::FakesClient> fakes_;
  std::unique_ptr<BleController> controller_;
};

TEST_F(BleControllerTest, BeaconsOnceAndMakesTheAdapterDiscoverable) {
  StartController();
  controller_->DisableBeaconing();
  controller_->EnableBeaconing();
  controller_->EnableBeaconing();
  EXPECT_THAT(Events(1), ElementsAre(kStart));
  ASSERT_TRUE(aptest::RunLoopUntil([this] { return Discoverable() == 1; }));
  controller_->DisableBeaconing();
  EXPECT_THAT(Events(2), ElementsAre(kStart, kStop));
}

TEST_F(BleControllerTest, APhoneThatLeavesRestartsAdvertising) {
  StartController();
  controller_->EnableBeaconing();
  ASSERT_TRUE(aptest::RunLoopUntil([this] { return Discoverable() == 1; }));
  Device("AddDevice", true);
  Events(1);
  Device("SetDeviceConnected", false);
  EXPECT_THAT(Events(3), ElementsAre(kStart, kStop, kStart));
  ASSERT_TRUE(aptest::RunLoopUntil([this] { return Discoverable() == 2; }));

  // Removed from BlueZ while followed counts as a disconnection.
  Device("SetDeviceConnected", true);
  Events(3);
  Device("RemoveDevice", false);
  EXPECT_THAT(Events(5), ElementsAre(kStart, kStop, kStart, kStop, kStart));

  // Not beaconing: a disconnection emits nothing.
  controller_->DisableBeaconing();
  Device("AddDevice", true);
  Events(6);
  Device("SetDeviceConnected", false);
  EXPECT_EQ(6u, Events(7).size());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
