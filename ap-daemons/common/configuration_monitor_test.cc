// The monitor against a stand-in controller object served on a second
// connection to a private bus.

#include "ap-daemons/common/configuration_monitor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/message_loop.h"
#include "platform/dbus/exported_object.h"
#include "platform/dbus/exported_object_manager.h"
#include "platform/dbus/exported_property_set.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"

namespace quorvane {
namespace ap {
namespace {

using Bytes = std::vector<uint8_t>;

template <typename Message>
Bytes Serialize(const Message& message) {
  std::string bytes = message.SerializeAsString();
  return Bytes(bytes.begin(), bytes.end());
}

DeviceConfiguration MakeConfiguration(const std::string& ssid) {
  DeviceConfiguration configuration;
  configuration.mutable_wireless_network()->set_ssid(ssid);
  configuration.set_version(6);
  return configuration;
}

RuntimeState MakeRuntimeState(const std::string& wan_interface) {
  RuntimeState state;
  state.set_wan_interface(wan_interface);
  return state;
}

// The controller's object: the two byte-array properties under the object
// manager, on a connection of its own.
class FakeController {
 public:
  FakeController(const Bytes& configuration, const Bytes& runtime_state)
      : bus_(std::make_shared<dbus::Bus>()) {
    configuration_.SetValue(configuration);
    runtime_state_.SetValue(runtime_state);
  }
  ~FakeController() {
    properties_.reset();
    manager_.reset();
    bus_->ShutdownAndBlock();
  }

  bool Start() {
    if (!bus_->Connect()) return false;
    manager_ = std::make_unique<dbus::ExportedObjectManager>(
        bus_.get(), dbus::ObjectPath(kControllerObjectManagerPath));
    if (!manager_->RegisterAndBlock()) return false;
    dbus::ExportedObject* object =
        bus_->GetExportedObject(dbus::ObjectPath(kControllerConfigurationPath));
    properties_ = std::make_unique<dbus::ExportedPropertySet>(object);
    properties_->RegisterProperty(kControllerConfigurationInterface,
                                  kDeviceConfigurationProperty,
                                  &configuration_);
    properties_->RegisterProperty(kControllerConfigurationInterface,
                                  kRuntimeStateProperty, &runtime_state_);
    if (!properties_->ExportAndBlock()) return false;
    dbus::ExportedPropertySet* raw = properties_.get();
    manager_->ClaimInterface(dbus::ObjectPath(kControllerConfigurationPath),
                             kControllerConfigurationInterface,
                             [raw](dbus::MessageWriter* writer) {
                               raw->AppendPropertiesToArrayWriter(
                                   kControllerConfigurationInterface, writer);
                             });
    return bus_->RequestOwnershipAndBlock(kControllerServiceName);
  }

  dbus::ExportedValueProperty<Bytes>& configuration() { return configuration_; }
  dbus::ExportedValueProperty<Bytes>& runtime_state() { return runtime_state_; }

 private:
  std::shared_ptr<dbus::Bus> bus_;
  std::unique_ptr<dbus::ExportedObjectManager> manager_;
  std::unique_ptr<dbus::ExportedPropertySet> properties_;
  dbus::ExportedValueProperty<Bytes> configuration_;
  dbus::ExportedValueProperty<Bytes> runtime_state_;
};

class ConfigurationMonitorTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
  }
  void TearDown() override {
    monitor_.reset();
    controller_.reset();
    bus_->ShutdownAndBlock();
    aptest::PrivateBusTest::TearDown();
  }

  void StartController(const std::string& ssid, const std::string& wan) {
    controller_ = std::make_unique<FakeController>(
        Serialize(MakeConfiguration(ssid)), Serialize(MakeRuntimeState(wan)));
    ASSERT_TRUE(controller_->Start());
  }

  // Starts the monitor with callbacks that log what they see.
  void StartMonitor() {
    monitor_ = std::make_unique<ConfigurationMonitor>(bus_);
    monitor_->SetConfigurationChangedCallback(
        [this](const DeviceConfiguration& configuration) {
          // The getter already returns the new value inside the callback.
          EXPECT_EQ(&configuration, monitor_->GetConfiguration());
          events_.push_back("configuration " +
                            configuration.wireless_network().ssid());
        });
    monitor_->SetRuntimeStateChangedCallback([this](const RuntimeState& state) {
      EXPECT_EQ(&state, monitor_->GetRuntimeState());
      events_.push_back("runtime " + state.wan_interface());
    });
  }

  bool WaitForEvents(size_t count) {
    return aptest::RunLoopUntil([&]() { return events_.size() >= count; });
  }

  base::MessageLoop loop_;
  std::shared_ptr<dbus::Bus> bus_;
  std::unique_ptr<FakeController> controller_;
  std::unique_ptr<ConfigurationMonitor> monitor_;
  std::vector<std::string> events_;
};

TEST_F(ConfigurationMonitorTest, ExportDeliversConfigurationThenRuntimeState) {
  StartMonitor();
  loop_.RunUntilIdle();
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(nullptr, monitor_->GetConfiguration());
  EXPECT_EQ(nullptr, monitor_->GetRuntimeState());

  StartController("home", "wan0");
  ASSERT_TRUE(WaitForEvents(2));
  EXPECT_EQ(std::vector<std::string>({"configuration home", "runtime wan0"}),
            events_);
  EXPECT_EQ(6u, monitor_->GetConfiguration()->version());
}

TEST_F(ConfigurationMonitorTest, ControllerAlreadyRunningIsReadToo) {
  StartController("home", "wan0");
  StartMonitor();
  ASSERT_TRUE(WaitForEvents(2));
  EXPECT_EQ(std::vector<std::string>({"configuration home", "runtime wan0"}),
            events_);
}

TEST_F(ConfigurationMonitorTest, EachPropertyChangeRunsOnlyItsCallback) {
  StartController("home", "wan0");
  StartMonitor();
  ASSERT_TRUE(WaitForEvents(2));

  controller_->runtime_state().SetValue(Serialize(MakeRuntimeState("eth1")));
  ASSERT_TRUE(WaitForEvents(3));
  EXPECT_EQ("runtime eth1", events_[2]);

  controller_->configuration().SetValue(Serialize(MakeConfiguration("cafe")));
  ASSERT_TRUE(WaitForEvents(4));
  EXPECT_EQ("configuration cafe", events_[3]);
  EXPECT_EQ("cafe", monitor_->GetConfiguration()->wireless_network().ssid());
  EXPECT_EQ("eth1", monitor_->GetRuntimeState()->wan_interface());

  // An empty array is a message with every field at its default.
  controller_->configuration().SetValue(Bytes());
  ASSERT_TRUE(WaitForEvents(5));
  EXPECT_EQ("configuration ", events_[4]);
  EXPECT_FALSE(monitor_->GetConfiguration()->has_wireless_network());
  loop_.RunUntilIdle();
  EXPECT_EQ(5u, events_.size());
}

TEST_F(ConfigurationMonitorTest, LateCallbackRunsAtOnceAndReplacesEarlierOne) {
  StartController("home", "wan0");
  StartMonitor();
  ASSERT_TRUE(WaitForEvents(2));

  std::vector<std::string> late;
  monitor_->SetConfigurationChangedCallback(
      [&](const DeviceConfiguration& configuration) {
        late.push_back(configuration.wireless_network().ssid());
      });
  EXPECT_EQ(std::vector<std::string>({"home"}), late);
  monitor_->SetRuntimeStateChangedCallback([&](const RuntimeState& state) {
    late.push_back(state.wan_interface());
  });
  EXPECT_EQ(std::vector<std::string>({"home", "wan0"}), late);

  controller_->configuration().SetValue(Serialize(MakeConfiguration("cafe")));
  ASSERT_TRUE(aptest::RunLoopUntil([&]() { return late.size() == 3; }));
  EXPECT_EQ("cafe", late[2]);
  EXPECT_EQ(2u, events_.size());  // The first callbacks no longer run.
}

TEST_F(ConfigurationMonitorTest, ControllerRestartRunsBothCallbacksAgain) {
  StartController("home", "wan0");
  StartMonitor();
  ASSERT_TRUE(WaitForEvents(2));

  controller_.reset();
  loop_.RunUntilIdle();
  // The last values stay held while the controller is away.
  ASSERT_NE(nullptr, monitor_->GetConfiguration());
  EXPECT_EQ("home", monitor_->GetConfiguration()->wireless_network().ssid());

  StartController("home", "wan0");
  ASSERT_TRUE(WaitForEvents(4));
  EXPECT_EQ(std::vector<std::string>({"configuration home", "runtime wan0",
                                      "configuration home", "runtime wan0"}),
            events_);
}

// Bytes that don't parse are dropped: the daemon keeps running with the
// last good value (none before the first), and the next good value arrives.
// Changes arrive in order, so a later good value shows the bad one was seen.
TEST_F(ConfigurationMonitorTest, UnparsableValuesAreDroppedNotFatal) {
  const Bytes garbage = {0xff, 0xff, 0xff};
  StartController("home", "wan0");
  controller_->configuration().SetValue(garbage);
  StartMonitor();
  ASSERT_TRUE(WaitForEvents(1));
  EXPECT_EQ(std::vector<std::string>({"runtime wan0"}), events_);
  EXPECT_EQ(nullptr, monitor_->GetConfiguration());

  controller_->configuration().SetValue(Serialize(MakeConfiguration("home")));
  ASSERT_TRUE(WaitForEvents(2));
  controller_->configuration().SetValue(garbage);
  controller_->runtime_state().SetValue(Serialize(MakeRuntimeState("eth1")));
  ASSERT_TRUE(WaitForEvents(3));
  controller_->runtime_state().SetValue(garbage);
  controller_->configuration().SetValue(Serialize(MakeConfiguration("cafe")));
  ASSERT_TRUE(WaitForEvents(4));
  EXPECT_EQ(std::vector<std::string>({"runtime wan0", "configuration home",
                                      "runtime eth1", "configuration cafe"}),
            events_);
  EXPECT_EQ("eth1", monitor_->GetRuntimeState()->wan_interface());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
