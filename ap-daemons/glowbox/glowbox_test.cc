// The glowbox binary on a private bus with the real controller and fakes of
// the connection manager, the group monitor and Upstart: what it shows on
// the light, the sounds it plays, the brightness, the WAN event, and what a
// wave over the proximity sensor does.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/common/configuration_writer.h"
#include "ap-daemons/common/controller_configuration_proxy.h"
#include "ap-daemons/glowbox/audio_visual_daemon.h"
#include "ap-daemons/glowbox/iio_event_stream.h"
#include "ap-daemons/glowbox/lighting_manager.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/file_util.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_path.h"
#include "platform/dbus/object_proxy.h"
#include "platform/dbus/scoped_dbus_error.h"
#include "platform/light/light.h"
#include "platform/sonvere/sonvere_client.h"
#include "platform/stavro/any.h"
#include "testing/child_process.h"
#include "testing/controller_node.h"
#include "testing/fakes/fake_group_monitor.h"
#include "testing/fakes/fake_plovenix.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::FakeGroupMonitor;

class GlowboxTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    root_ = std::make_unique<aptest::TempFilesystemRoot>();
    controller_ = std::make_unique<aptest::ControllerNode>(root_.get());
    ASSERT_TRUE(controller_->Start(AP_HELMSMAN_PATH, AP_CONTROLLER_DEFAULTS_PBF,
                                   {"plovenix", FakeGroupMonitor::kName}))
        << controller_->error();
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    fakes_ = std::make_unique<aptest::FakesClient>(bus_.get());
  }

  void TearDown() override {
    glowbox_.Terminate();
    if (bus_) bus_->ShutdownAndBlock();
    controller_.reset();
    root_.reset();
    aptest::PrivateBusTest::TearDown();
  }

  void StartGlowbox() {
    ASSERT_TRUE(
        glowbox_.Start({"/bin/sh", "-c",
                        std::string("exec '") + AP_GLOWBOX_PATH + "' 2>>'" +
                            root_->Resolve("/glowbox.log") + "'"}));
    ASSERT_TRUE(aptest::RunLoopUntil([&] {
      return !bus_->GetServiceOwnerAndBlock(kAudioVisualServiceName).empty() ||
             !glowbox_.IsRunning();
    }));
    ASSERT_TRUE(glowbox_.IsRunning()) << Log();
  }

  std::string Log() const { return Read("/glowbox.log"); }
  std::string Read(const std::string& path) const {
    std::string text;
    base::ReadFileToString(base::FilePath(root_->Resolve(path)), &text);
    return text;
  }
  std::vector<std::string> Lines(const std::string& path) const {
    return base::SplitString(Read(path), "\n", base::TRIM_WHITESPACE,
                             base::SPLIT_WANT_NONEMPTY);
  }
  // The light calls that start with |prefix|.
  std::vector<std::string> LightCalls(const std::string& prefix) const {
    std::vector<std::string> calls;
    for (const std::string& line : Lines(kLightCallsFile)) {
      if (base::StartsWith(line, prefix)) calls.push_back(line);
    }
    return calls;
  }
  bool WaitForLightCalls(const std::string& prefix,
                         const std::vector<std::string>& calls) {
    const bool seen =
        aptest::RunLoopUntil([&] { return LightCalls(prefix) == calls; });
    EXPECT_EQ(calls, LightCalls(prefix)) << Log();
    return seen;
  }
  bool WaitForLastState(const std::string& state) {
    return aptest::RunLoopUntil([&] {
      std::vector<std::string> states = LightCalls("state ");
      return !states.empty() && states.back() == state;
    });
  }

  DeviceConfiguration Configuration() {
    std::vector<uint8_t> bytes;
    DeviceConfiguration configuration;
    stavro::ErrorPtr error;
    EXPECT_TRUE(org::salvetto::ap::Controller::ConfigurationProxy(bus_.get())
                    .Get(&bytes, &error));
    EXPECT_TRUE(configuration.ParseFromArray(bytes.data(), bytes.size()));
    return configuration;
  }
  void Change(const std::function<void(DeviceConfiguration*)>& change) {
    DeviceConfiguration configuration = Configuration();
    change(&configuration);
    ASSERT_TRUE(SetDeviceConfiguration(bus_.get(), configuration));
  }
  static void CompleteSetup(DeviceConfiguration* configuration) {
    configuration->mutable_wireless_network()->set_ssid("Home");
    configuration->mutable_wireless_network()->set_primary_psk("passphrase");
  }

  dbus::ObjectProxy* Manager() {
    return bus_->GetObjectProxy(kAudioVisualServiceName,
                                dbus::ObjectPath(kLightingManagerPath));
  }
  // Calls |method| with |write| and returns the error name ("" on success);
  // |reply| gets the response.
  std::string Call(const std::string& method,
                   const std::function<void(dbus::MessageWriter*)>& write,
                   std::unique_ptr<dbus::Response>* reply = nullptr) {
    dbus::MethodCall call(*Manager(), kLightingManagerInterface, method);
    dbus::MessageWriter writer(&call);
    write(&writer);
    dbus::ScopedDBusError error;
    std::unique_ptr<dbus::Response> response =
        Manager()->CallMethodAndBlockWithErrorDetails(
            &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT, &error);
    if (reply) *reply = std::move(response);
    return error.is_set() ? error.name() : "";
  }
  uint32_t SetOperationInProgress() {
    std::unique_ptr<dbus::Response> reply;
    EXPECT_EQ("",
              Call(
                  "SetOperationInProgress",
                  [](dbus::MessageWriter* w) { w->AppendUint32(0); }, &reply));
    uint32_t operation = 0;
    if (reply) dbus::MessageReader(reply.get()).PopUint32(&operation);
    return operation;
  }

  bool SetGroupMonitor(const std::string& name, const std::string& value) {
    return fakes_->CallFakeMethod(FakeGroupMonitor::kControlPath,
                                  FakeGroupMonitor::kControlInterface,
                                  "SetProperty", {name, value});
  }
  bool SetConnectionState(const std::string& state) {
    return aptest::PlovenixControl(bus_.get())
        .SetProperty("/", "ConnectionState", stavro::Any(state));
  }
  size_t WanOnlineEvents() {
    std::vector<std::string> record = fakes_->GetRecord("upstart");
    return std::count(record.begin(), record.end(),
                      "EmitEvent ap-wan-online wait=false");
  }

  // Writes an IIO threshold event of the proximity channel.
  void Proximity(int direction, int64_t timestamp) {
    base::ScopedFD fifo(open(root_->Resolve(kLightProximityDevice).c_str(),
                             O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(fifo.is_valid());
    const IioEvent event{(static_cast<uint64_t>(direction) << 48) |
                             (static_cast<uint64_t>(8) << 32),
                         timestamp};
    ASSERT_EQ(static_cast<ssize_t>(sizeof(event)),
              write(fifo.get(), &event, sizeof(event)));
  }

  std::unique_ptr<aptest::TempFilesystemRoot> root_;
  std::unique_ptr<aptest::ControllerNode> controller_;
  std::shared_ptr<dbus::Bus> bus_;
  std::unique_ptr<aptest::FakesClient> fakes_;
  aptest::ChildProcess glowbox_;
};

TEST_F(GlowboxTest, SetupSoundAndBrightnessFollowTheConfiguration) {
  StartGlowbox();
  // 30 until the first configuration, then the default intensity 30 scaled.
  ASSERT_TRUE(
      WaitForLightCalls("brightness", {"brightness 30", "brightness 76"}));
  // Set-up is not done: set-up mode, no sound.
  EXPECT_TRUE(WaitForLastState("state 3"));
  Change([](DeviceConfiguration* c) {
    CompleteSetup(c);
    c->set_light_intensity(50);
  });
  ASSERT_TRUE(WaitForLightCalls(
      "brightness", {"brightness 30", "brightness 76", "brightness 127"}));
  // Two channels at 48 kHz: 19200 bytes are 4800 frames; played once.
  EXPECT_EQ(std::vector<std::string>{"play 0 2 48000 4800"},
            Lines(kSonverePlayedFile));
  EXPECT_TRUE(WaitForLastState("state 1 transition 0"));
  // Out of range is clamped before scaling; another field changes nothing.
  Change([](DeviceConfiguration* c) { c->set_light_intensity(150); });
  Change([](DeviceConfiguration* c) {
    c->mutable_wireless_network()->set_ssid("Home2");
  });
  Change([](DeviceConfiguration* c) { c->set_light_intensity(20); });
  ASSERT_TRUE(WaitForLightCalls(
      "brightness", {"brightness 30", "brightness 76", "brightness 127",
                     "brightness 255", "brightness 51"}));
  // The log names what was applied.
  EXPECT_THAT(Log(), ::testing::HasSubstr(
                         "Applying lighting configuration: intensity 100, "
                         "automatic intensity disabled"));
  EXPECT_THAT(Log(), ::testing::Not(::testing::HasSubstr("intensity 150")));
  // Automatic: the ambient light every 2 s, 0 as 1.
  ASSERT_TRUE(root_->WriteFile(kLightAmbientFile, "0\n"));
  Change(
      [](DeviceConfiguration* c) { c->set_enable_automatic_intensity(true); });
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    return LightCalls("brightness").back() == "brightness 1";
  })) << Log();
  ASSERT_TRUE(root_->WriteFile(kLightAmbientFile, "200\n"));
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    return LightCalls("brightness").back() == "brightness 200";
  })) << Log();
  EXPECT_EQ(1u, Lines(kSonverePlayedFile).size());
}

TEST_F(GlowboxTest, ManagerMethods) {
  StartGlowbox();
  ASSERT_TRUE(WaitForLastState("state 3"));
  EXPECT_EQ(1u, SetOperationInProgress());
  EXPECT_EQ(2u, SetOperationInProgress());
  EXPECT_TRUE(WaitForLastState("state 6"));
  EXPECT_EQ("", Call("SetOperationSucceeded",
                     [](dbus::MessageWriter* w) { w->AppendUint32(0); }));
  EXPECT_TRUE(WaitForLastState("state 3 transition 0"));
  EXPECT_EQ("", Call("SetLedState", [](dbus::MessageWriter* w) {
              w->AppendString("setup_activity");
              w->AppendString("pairing");
              w->AppendUint32(10);
            }));
  EXPECT_TRUE(WaitForLastState("state 4"));
  EXPECT_EQ("org.freedesktop.DBus.Error.InvalidArgs",
            Call("SetLedState", [](dbus::MessageWriter* w) {
              w->AppendString("wan_failure");
              w->AppendString("x");
              w->AppendUint32(10);
            }));
}

TEST_F(GlowboxTest, WanOnlineAndGroupFailure) {
  Change(CompleteSetup);
  StartGlowbox();
  ASSERT_TRUE(WaitForLastState("state 0"));
  // glowbox may or may not have read the group monitor's first values (a
  // child away from its root, a failure) by now: make it a root, and wait
  // until glowbox knows, so that the WAN alone decides what follows.
  aptest::RunLoopUntil(
      [&] { return Log().find("Group failure is") != std::string::npos; },
      base::TimeDelta::Seconds(2));
  ASSERT_TRUE(SetGroupMonitor("IsRoot", "true"));
  ASSERT_TRUE(aptest::RunLoopUntil(
      [&] { return Log().find("Group failure is 0") != std::string::npos; }));
  ASSERT_TRUE(SetConnectionState("online"));
  ASSERT_TRUE(WaitForLastState("state 1"));
  ASSERT_TRUE(SetConnectionState("online"));
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return WanOnlineEvents() == 1; }));
  // A mesh child away from its root is a failure; the root never is.
  ASSERT_TRUE(SetGroupMonitor("IsRoot", "false"));
  ASSERT_TRUE(SetGroupMonitor("ConnectedToRoot", "false"));
  ASSERT_TRUE(WaitForLastState("state 2"));
  ASSERT_TRUE(SetGroupMonitor("IsRoot", "true"));
  ASSERT_TRUE(WaitForLastState("state 1"));
  ASSERT_TRUE(SetGroupMonitor("IsRoot", "false"));
  ASSERT_TRUE(WaitForLastState("state 2"));
  // The group monitor leaving clears it.
  ASSERT_TRUE(fakes_->CallFakeMethod(FakeGroupMonitor::kControlPath,
                                     FakeGroupMonitor::kControlInterface,
                                     "ReleaseName"));
  ASSERT_TRUE(WaitForLastState("state 1"));
  // Offline and back: the event again.
  ASSERT_TRUE(SetConnectionState("idle"));
  ASSERT_TRUE(WaitForLastState("state 2"));
  ASSERT_TRUE(SetConnectionState("online"));
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return WanOnlineEvents() == 2; }));
}

TEST_F(GlowboxTest, WavePrioritizesTheDefaultDeviceAfterCalibration) {
  Change([](DeviceConfiguration* c) {
    CompleteSetup(c);
    c->mutable_default_prioritized_device()->set_mac_address(
        "02:00:00:00:00:17");
    c->mutable_default_prioritized_device()->set_expiration_time(3600);
  });
  StartGlowbox();
  // The calibration from the VPD cache, without its quotes.
  const std::string sensor = std::string(kProximitySysfsPath) + "/";
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    return Read(sensor + "events/in_proximity_thresh_rising_value") == "120";
  })) << Log();
  EXPECT_EQ("12", Read(sensor + "in_proximity_calibbias"));
  EXPECT_EQ("80", Read(sensor + "events/in_proximity_thresh_falling_value"));
  // A wave before the first configuration has arrived is only logged, so
  // wait until the daemon has applied it.
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    const std::string log = Log();
    return log.find("Device or VPD cache") == std::string::npos &&
           log.find("Applying lighting configuration") != std::string::npos &&
           !LightCalls("state").empty();
  })) << Log();
  const int64_t before = time(nullptr);
  Proximity(2, 1000000000);
  Proximity(1, 1400000000);
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    return Configuration().prioritized_device().mac_address() ==
           "02:00:00:00:00:17";
  })) << Log();
  const int64_t expiration =
      Configuration().prioritized_device().expiration_time();
  EXPECT_GE(expiration, before + 3600);
  EXPECT_LE(expiration, time(nullptr) + 3600);

  // Without a default device a wave changes nothing.
  // The intensity changes with it only so that the log tells when the daemon
  // holds the new configuration (a wave before that would see the old one).
  Change([](DeviceConfiguration* c) {
    c->clear_prioritized_device();
    c->clear_default_prioritized_device();
    c->set_light_intensity(40);
  });
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    return Log().find("Applying lighting configuration: intensity 40") !=
           std::string::npos;
  })) << Log();
  Proximity(2, 5000000000);
  Proximity(1, 5100000000);
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    const std::string log = Log();
    return log.find("Wave detected") != log.rfind("Wave detected");
  })) << Log();
  EXPECT_FALSE(Configuration().has_prioritized_device());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
