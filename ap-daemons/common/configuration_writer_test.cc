#include "ap-daemons/common/configuration_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/common/controller_configuration_proxy.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_controller.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::FakeController;
using ::testing::ElementsAre;

class ConfigurationWriterTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
  }

  void TearDown() override {
    bus_->ShutdownAndBlock();
    fakes_process_.Terminate();
    aptest::PrivateBusTest::TearDown();
  }

  void StartController() {
    ASSERT_TRUE(aptest::StartFakes(&fakes_process_, bus_.get(),
                                   {FakeController::kName}));
    fakes_ = std::make_unique<aptest::FakesClient>(bus_.get());
  }

  static DeviceConfiguration Sample() {
    DeviceConfiguration configuration;
    configuration.mutable_wireless_network()->set_ssid("home");
    configuration.set_version(6);
    return configuration;
  }

  base::MessageLoop loop_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_process_;
  std::unique_ptr<aptest::FakesClient> fakes_;
};

TEST_F(ConfigurationWriterTest, SendsTheSerializedConfiguration) {
  StartController();
  ASSERT_TRUE(SetDeviceConfiguration(bus_.get(), Sample()));
  // An unchanged configuration is sent again all the same.
  ASSERT_TRUE(SetDeviceConfiguration(bus_.get(), Sample()));
  std::string expected =
      FakeController::SetRecordLine(Sample().SerializeAsString());
  EXPECT_THAT(fakes_->GetRecord(FakeController::kName),
              ElementsAre(expected, expected));
}

TEST_F(ConfigurationWriterTest, ErrorReplyIsFailure) {
  StartController();
  ASSERT_TRUE(fakes_->Script(
      FakeController::kName, "Set",
      "error:org.freedesktop.DBus.Error.Failed:Error applying configuration."));
  EXPECT_FALSE(SetDeviceConfiguration(bus_.get(), Sample()));
}

TEST_F(ConfigurationWriterTest, MissingControllerFailsAtOnce) {
  EXPECT_FALSE(SetDeviceConfiguration(bus_.get(), Sample()));
}

TEST_F(ConfigurationWriterTest, ProxyReadsConfigurationAndSetupState) {
  StartController();
  std::string bytes = Sample().SerializeAsString();
  ASSERT_TRUE(fakes_->SetValue(FakeController::kName, "configuration",
                               base::HexEncode(bytes)));
  ASSERT_TRUE(
      fakes_->SetValue(FakeController::kName, "setup_completed", "true"));
  org::salvetto::ap::Controller::ConfigurationProxy proxy(bus_.get());
  std::vector<uint8_t> got;
  ASSERT_TRUE(proxy.Get(&got, nullptr));
  EXPECT_EQ(std::string(got.begin(), got.end()), bytes);
  bool completed = false;
  ASSERT_TRUE(proxy.GetSetupCompleted(&completed, nullptr));
  EXPECT_TRUE(completed);

  ASSERT_TRUE(fakes_->Script(FakeController::kName, "Get",
                             "error:org.freedesktop.DBus.Error.Failed:nope"));
  stavro::ErrorPtr error;
  EXPECT_FALSE(proxy.Get(&got, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetMessage(), "nope");
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
