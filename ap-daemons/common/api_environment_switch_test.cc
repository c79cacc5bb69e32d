#include "ap-daemons/common/api_environment_switch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/common/api_environment.h"
#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_manager.h"
#include "platform/dbus/object_proxy.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_tessaly.h"
#include "testing/fakes/fake_upstart.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::FakeTessaly;
using aptest::FakeUpstart;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kCustomFile[] =
    "zeq_client_id=custom-id\n"
    "zeq_client_secret=custom-secret\n"
    "zeq_api=custom-api\n"
    "oauth_url=https://oauth.example/\n"
    "service_url=https://zeq.example/\n"
    "tallyrum_url=https://stats.example/\n"
    "ombrelin_url=https://manage.example/v2/\n"
    "ombrelin_api_key=custom-manage-key\n";

constexpr char kOldOverride[] = "TALLYRUM_URL=https://old.example/";

DeviceConfiguration WithEnvironment(DeviceConfiguration::ApiEnvironment value) {
  DeviceConfiguration configuration;
  configuration.set_api_environment(value);
  return configuration;
}

// Registering the Manager interface is what makes the object manager
// report it.
class ManagerInterface : public dbus::ObjectManager::Interface {};

// The cloud-registration daemon and Upstart run as fakes in their own
// process on a private bus, as the real ones do: the switch blocks on them.
class ApiEnvironmentSwitchTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    ASSERT_TRUE(root_.WriteFile(api_environment::kApiCredentialsPath,
                                ReadInstalledCredentials()));
    ASSERT_TRUE(root_.WriteFile(kTallyrumOverridePath, kOldOverride));
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    ASSERT_TRUE(aptest::StartFakes(&fakes_process_, bus_.get(),
                                   {FakeTessaly::kName, FakeUpstart::kName}));
    fakes_ = std::make_unique<aptest::FakesClient>(bus_.get());
    ASSERT_TRUE(fakes_->SetValue(FakeUpstart::kName, "running", kUploaderJob));
    object_manager_ = bus_->GetObjectManager(
        kTessalyService, dbus::ObjectPath(kTessalyObjectManagerPath));
    object_manager_->RegisterInterface(kTessalyManagerInterface,
                                       &manager_interface_);
    ASSERT_TRUE(aptest::RunLoopUntil(
        [this] { return FindTessalyManager(object_manager_) != nullptr; }));
  }

  void TearDown() override {
    object_manager_->UnregisterInterface(kTessalyManagerInterface);
    bus_->ShutdownAndBlock();
    fakes_process_.Terminate();
    aptest::PrivateBusTest::TearDown();
  }

  static std::string ReadInstalledCredentials() {
    std::string contents;
    EXPECT_TRUE(base::ReadFileToString(AP_API_CREDENTIALS_FILE, &contents));
    return contents;
  }

  void SetStatus(const std::string& status) {
    dbus::ObjectProxy* proxy = bus_->GetObjectProxy(
        FakeTessaly::kService, dbus::ObjectPath(FakeTessaly::kControlPath));
    dbus::MethodCall call(*proxy, FakeTessaly::kControlInterface, "SetStatus");
    dbus::MessageWriter(&call).AppendString(status);
    ASSERT_TRUE(proxy->CallMethodAndBlock(&call, 5000));
  }

  bool Switch(DeviceConfiguration::ApiEnvironment value) {
    return ApiEnvironmentSwitch().Switch(FindTessalyManager(object_manager_),
                                         WithEnvironment(value));
  }

  std::vector<std::string> TessalyRecord() {
    return fakes_->GetRecord(FakeTessaly::kName);
  }
  // The uploader's job calls only.
  std::vector<std::string> UploaderJobCalls() {
    std::vector<std::string> calls;
    for (const std::string& line : fakes_->GetRecord(FakeUpstart::kName)) {
      if (line.rfind("Stop ", 0) == 0 || line.rfind("Start ", 0) == 0) {
        calls.push_back(line);
      }
    }
    return calls;
  }
  std::string Override() {
    std::string contents;
    base::ReadFileToString(root_.Resolve(kTallyrumOverridePath), &contents);
    return contents;
  }

  aptest::TempFilesystemRoot root_;
  base::MessageLoop loop_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_process_;
  std::unique_ptr<aptest::FakesClient> fakes_;
  ManagerInterface manager_interface_;
  dbus::ObjectManager* object_manager_ = nullptr;
};

TEST_F(ApiEnvironmentSwitchTest, SwitchesToEachNonProductionEnvironment) {
  ASSERT_TRUE(
      root_.WriteFile(api_environment::kCustomEnvironmentPath, kCustomFile));
  for (auto value : {DeviceConfiguration::API_ENVIRONMENT_CANARY,
                     DeviceConfiguration::API_ENVIRONMENT_STAGING,
                     DeviceConfiguration::API_ENVIRONMENT_TESTING,
                     DeviceConfiguration::API_ENVIRONMENT_CUSTOM}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(fakes_->ClearRecord(FakeTessaly::kName));
    ASSERT_TRUE(fakes_->ClearRecord(FakeUpstart::kName));
    ApiEnvironment environment =
        ApiEnvironment::FromDeviceConfiguration(WithEnvironment(value));

    EXPECT_TRUE(Switch(value));
    EXPECT_THAT(
        TessalyRecord(),
        ElementsAre("UpdateServiceConfig " + environment.GetZeqClientId() +
                    " " + environment.GetZeqClientSecret() + " " +
                    environment.GetZeqApiKey() + " " +
                    environment.GetOauthUrl() + " " +
                    environment.GetServiceUrl()));
    EXPECT_THAT(UploaderJobCalls(), ElementsAre("Stop logcourier wait=true",
                                                "Start logcourier wait=true"));
    // Exactly the line, without a line feed.
    EXPECT_EQ("TALLYRUM_URL=" + environment.GetTallyrumUrl(), Override());
  }
  EXPECT_EQ("TALLYRUM_URL=https://stats.example/", Override());
}

TEST_F(ApiEnvironmentSwitchTest, ProductionChangesNothing) {
  EXPECT_TRUE(Switch(DeviceConfiguration::API_ENVIRONMENT_PRODUCTION));
  EXPECT_THAT(TessalyRecord(), IsEmpty());
  EXPECT_THAT(UploaderJobCalls(), IsEmpty());
  EXPECT_EQ(kOldOverride, Override());
}

// Every refusal leaves the cloud daemon, the uploader and its override
// untouched.
TEST_F(ApiEnvironmentSwitchTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    DeviceConfiguration::ApiEnvironment value;
    bool update_service_config_sent;
  };
  const Case kCases[] = {
      {"registered", [this] { SetStatus("connected"); },
       DeviceConfiguration::API_ENVIRONMENT_TESTING, false},
      {"registered, to production", [this] { SetStatus("connected"); },
       DeviceConfiguration::API_ENVIRONMENT_PRODUCTION, false},
      {"invalid credentials", [this] { SetStatus("invalid_credentials"); },
       DeviceConfiguration::API_ENVIRONMENT_STAGING, false},
      {"custom file absent", [] {}, DeviceConfiguration::API_ENVIRONMENT_CUSTOM,
       false},
      {"custom file incomplete",
       [this] {
         std::string incomplete = kCustomFile;
         incomplete.erase(incomplete.find("tallyrum_url"));
         ASSERT_TRUE(root_.WriteFile(api_environment::kCustomEnvironmentPath,
                                     incomplete));
       },
       DeviceConfiguration::API_ENVIRONMENT_CUSTOM, false},
      // A malformed line is skipped: the key it was meant to hold is missing.
      {"custom file malformed",
       [this] {
         std::string malformed = kCustomFile;
         malformed.replace(malformed.find("tallyrum_url="), 13,
                           "tallyrum_url ");
         ASSERT_TRUE(root_.WriteFile(api_environment::kCustomEnvironmentPath,
                                     malformed));
       },
       DeviceConfiguration::API_ENVIRONMENT_CUSTOM, false},
      {"daemon refuses the configuration",
       [this] {
         ASSERT_TRUE(fakes_->Script(FakeTessaly::kName, "UpdateServiceConfig",
                                    "error:org.salvetto.Tessaly.Error:no"));
       },
       DeviceConfiguration::API_ENVIRONMENT_TESTING, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetStatus("unconfigured");
    base::DeleteFile(root_.Resolve(api_environment::kCustomEnvironmentPath));
    ASSERT_TRUE(fakes_->Script(FakeTessaly::kName, "UpdateServiceConfig", ""));
    ASSERT_TRUE(fakes_->ClearRecord(FakeTessaly::kName));
    ASSERT_TRUE(fakes_->ClearRecord(FakeUpstart::kName));
    c.arrange();

    EXPECT_FALSE(Switch(c.value));
    EXPECT_EQ(c.update_service_config_sent ? 1u : 0u, TessalyRecord().size());
    EXPECT_THAT(UploaderJobCalls(), IsEmpty());
    EXPECT_EQ(kOldOverride, Override());
  }
}

TEST_F(ApiEnvironmentSwitchTest, UnavailableDaemon) {
  EXPECT_FALSE(ApiEnvironmentSwitch().Switch(
      nullptr, WithEnvironment(DeviceConfiguration::API_ENVIRONMENT_TESTING)));
  EXPECT_FALSE(ApiEnvironmentSwitch().Switch(
      nullptr,
      WithEnvironment(DeviceConfiguration::API_ENVIRONMENT_PRODUCTION)));
  EXPECT_EQ(nullptr, FindTessalyManager(nullptr));

  // The daemon goes away: its Manager leaves the object manager.
  fakes_process_.Terminate();
  ASSERT_TRUE(aptest::RunLoopUntil(
      [this] { return FindTessalyManager(object_manager_) == nullptr; }));
  EXPECT_FALSE(Switch(DeviceConfiguration::API_ENVIRONMENT_TESTING));
  EXPECT_EQ(kOldOverride, Override());
}

// The override is written while the uploader is stopped: a failed stop
// doesn't stop the switch, a failed write fails it, and either way the job
// is started again.
TEST_F(ApiEnvironmentSwitchTest, FailedOverrideWriteFailsTheSwitch) {
  ASSERT_TRUE(fakes_->Script(FakeUpstart::kName, "Stop:logcourier",
                             "error:com.ubuntu.Upstart0_6.Error.Failed:no"));
  ApiEnvironmentSwitch stopped_uploader;
  EXPECT_TRUE(stopped_uploader.Switch(
      FindTessalyManager(object_manager_),
      WithEnvironment(DeviceConfiguration::API_ENVIRONMENT_TESTING)));

  ASSERT_TRUE(fakes_->ClearRecord(FakeUpstart::kName));
  base::DeleteFile(root_.Resolve(kTallyrumOverridePath));
  ASSERT_TRUE(base::CreateDirectory(root_.Resolve(kTallyrumOverridePath)));
  ApiEnvironmentSwitch unwritable;
  EXPECT_FALSE(unwritable.Switch(
      FindTessalyManager(object_manager_),
      WithEnvironment(DeviceConfiguration::API_ENVIRONMENT_STAGING)));
  EXPECT_TRUE(unwritable.service_config_changed());
  EXPECT_THAT(UploaderJobCalls(), ElementsAre("Stop logcourier wait=true",
                                              "Start logcourier wait=true"));
}

// A Set that switched away from production and then failed to apply goes
// back for real: the uploader gets its override as it was and starts again,
// and the cloud daemon starts again on its own (production) default.
TEST_F(ApiEnvironmentSwitchTest, UndoPutsTheCloudServicesBack) {
  ASSERT_TRUE(fakes_->SetValue(FakeUpstart::kName, "running",
                               std::string("tessaly,") + kUploaderJob));
  for (bool had_override : {true, false}) {
    SCOPED_TRACE(had_override);
    if (!had_override) base::DeleteFile(root_.Resolve(kTallyrumOverridePath));
    ApiEnvironmentSwitch environment_switch;
    ASSERT_TRUE(environment_switch.Switch(
        FindTessalyManager(object_manager_),
        WithEnvironment(DeviceConfiguration::API_ENVIRONMENT_TESTING)));
    ASSERT_NE(kOldOverride, Override());
    ASSERT_TRUE(fakes_->ClearRecord(FakeUpstart::kName));

    EXPECT_TRUE(environment_switch.Undo(
        FindTessalyManager(object_manager_),
        WithEnvironment(DeviceConfiguration::API_ENVIRONMENT_PRODUCTION)));
    EXPECT_EQ(had_override ? kOldOverride : "", Override());
    EXPECT_EQ(had_override,
              base::PathExists(root_.Resolve(kTallyrumOverridePath)));
    EXPECT_THAT(
        UploaderJobCalls(),
        ElementsAre("Stop tessaly wait=true", "Start tessaly wait=true",
                    "Stop logcourier wait=true", "Start logcourier wait=true"));
  }

  // Back to another environment: that one's values again.
  ApiEnvironmentSwitch environment_switch;
  ASSERT_TRUE(environment_switch.Switch(
      FindTessalyManager(object_manager_),
      WithEnvironment(DeviceConfiguration::API_ENVIRONMENT_TESTING)));
  ASSERT_TRUE(fakes_->ClearRecord(FakeTessaly::kName));
  EXPECT_TRUE(environment_switch.Undo(
      FindTessalyManager(object_manager_),
      WithEnvironment(DeviceConfiguration::API_ENVIRONMENT_STAGING)));
  const ApiEnvironment staging = ApiEnvironment::FromDeviceConfiguration(
      WithEnvironment(DeviceConfiguration::API_ENVIRONMENT_STAGING));
  EXPECT_EQ("TALLYRUM_URL=" + staging.GetTallyrumUrl(), Override());
  ASSERT_EQ(1u, TessalyRecord().size());
  EXPECT_EQ(0u, TessalyRecord()[0].find("UpdateServiceConfig " +
                                        staging.GetZeqClientId()));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
