#include "ap-daemons/flockwarden/ble_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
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
  void Device(const std::string& method, bool connected,
              const std::string& address = kPhone) {
    dbus::ObjectProxy* control = bus_->GetObjectProxy(
        FakeBluez::kService, dbus::ObjectPath(FakeBluez::kControlPath));
    dbus::MethodCall call(*control, FakeBluez::kControlInterface, method);
    dbus::MessageWriter writer(&call);
    writer.AppendString(address);
    if (method != "RemoveDevice") writer.AppendBool(connected);
    ASSERT_TRUE(control->CallMethodAndBlock(&call, -1));
  }

  void SetTemporaryDeviceTimeout(uint32_t milliseconds) {
    dbus::ObjectProxy* control = bus_->GetObjectProxy(
        FakeBluez::kService, dbus::ObjectPath(FakeBluez::kControlPath));
    dbus::MethodCall call(*control, FakeBluez::kControlInterface,
                          "SetTemporaryDeviceTimeout");
    dbus::MessageWriter(&call).AppendUint32(milliseconds);
    ASSERT_TRUE(control->CallMethodAndBlock(&call, -1));
  }

  // Devices on addresses of their own, each seen connected for a moment
  // (a handshake attempt, say) and then gone from the link.
  std::vector<std::string> Crowd(size_t count) {
    std::vector<std::string> addresses;
    for (size_t i = 0; i < count; ++i) {
      char address[18];
      snprintf(address, sizeof(address), "DE:AD:00:00:%02X:%02X",
               static_cast<unsigned>(i >> 8), static_cast<unsigned>(i & 255));
      addresses.push_back(address);
      Device("AddDevice", true, address);
      Device("SetDeviceConnected", false, address);
    }
    return addresses;
  }

  dbus::ObjectManager* Bluez() {
    return bus_->GetObjectManager(FakeBluez::kService, dbus::ObjectPath("/"));
  }

  // Whether the controller holds anything of |address|'s device: its
  // properties in the object manager or a proxy of the bus.
  bool Holds(const std::string& address) {
    const dbus::ObjectPath path(FakeBluez::DevicePath(address));
    return Bluez()->GetProperties(path, FakeBluez::kDeviceInterface) ||
           bus_->FindObjectProxy(FakeBluez::kService, path);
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

// BlueZ withdraws a device some time after it left: everything the node
// held of it goes too, and the phone stays followed.
TEST_F(BleControllerTest, DevicesWithdrawnByBluezLeaveNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(SetTemporaryDeviceTimeout(20));
  StartController();
  controller_->EnableBeaconing();
  ASSERT_TRUE(aptest::RunLoopUntil([this] { return Discoverable() == 1; }));
  Device("AddDevice", true);
  std::vector<std::string> crowd = Crowd(60);
  ASSERT_TRUE(aptest::RunLoopUntil(
      [&] {
        size_t withdrawn = 0;
        for (const std::string& line : fakes_->GetRecord(FakeBluez::kName))
          withdrawn += line.rfind("Withdrawn ", 0) == 0;
        return withdrawn == crowd.size();
      },
      base::TimeDelta::Seconds(10)));
  // The signals that withdrew them may still be on their way.
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    for (const std::string& address : crowd) {
      if (Holds(address)) return false;
    }
    return Bluez()->object_count() == 2;
  }));
  EXPECT_EQ(0u, controller_->idle_devices());
  // The adapter and the connected phone.
  EXPECT_EQ(2u, Bluez()->object_count());
  EXPECT_TRUE(Holds(kPhone));

  Device("SetDeviceConnected", false);
  EXPECT_THAT(Events(3), ElementsAre(kStart, kStop, kStart));
}

// However many devices BlueZ keeps, the controller holds only the newest
// idle ones beside the connected phone and the session's device; one let go
// that connects is followed again.
TEST_F(BleControllerTest, KeepsTheNewestIdleDevicesAndThePhone) {
  std::vector<std::pair<std::string, bool>> links;
  const std::string session = "5E:55:10:00:00:01";
  StartController();
  controller_->SetDeviceConnectionCallback(
      [&](const dbus::ObjectPath& device, bool connected) {
        links.emplace_back(device.value(), connected);
      });
  controller_->SetKeepDeviceQuery([&](const dbus::ObjectPath& device) {
    return device.value() == FakeBluez::DevicePath(session);
  });
  controller_->EnableBeaconing();
  ASSERT_TRUE(aptest::RunLoopUntil([this] { return Discoverable() == 1; }));
  Device("AddDevice", true);
  Device("AddDevice", true, session);
  Device("SetDeviceConnected", false, session);
  const size_t kCrowd = 3 * BleController::kMaxIdleDevices;
  std::vector<std::string> crowd = Crowd(kCrowd);
  const std::string last_path = FakeBluez::DevicePath(crowd.back());
  auto newest_only = [&] {
    for (size_t i = 0; i < kCrowd; ++i) {
      if ((i >= kCrowd - BleController::kMaxIdleDevices) != Holds(crowd[i]))
        return false;
    }
    return true;
  };
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    return !links.empty() && links.back() == std::make_pair(last_path, false) &&
           newest_only();
  }));
  EXPECT_EQ(BleController::kMaxIdleDevices, controller_->idle_devices());
  // The adapter, the phone, the session's device and the newest idle ones.
  EXPECT_EQ(3 + BleController::kMaxIdleDevices, Bluez()->object_count());
  EXPECT_TRUE(Holds(kPhone));
  EXPECT_TRUE(Holds(session));

  // The oldest connects: its change brings it back, with its properties.
  links.clear();
  Device("SetDeviceConnected", true, crowd[0]);
  const std::string first_path = FakeBluez::DevicePath(crowd[0]);
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    return !links.empty() && links.back() == std::make_pair(first_path, true);
  }));
  EXPECT_TRUE(Holds(crowd[0]));
  EXPECT_EQ(BleController::kMaxIdleDevices, controller_->idle_devices());

  // The phone is still the device followed.
  Device("SetDeviceConnected", false);
  EXPECT_THAT(Events(3), ElementsAre(kStart, kStop, kStart));
  controller_.reset();
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
