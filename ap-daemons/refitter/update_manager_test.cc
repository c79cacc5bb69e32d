// The update policy with its peers replaced by recording fakes, on virtual
// time: when it asks for updates, what it asks the management API, when it
// reboots and the cohort hint of a mesh child.

#include "ap-daemons/refitter/update_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap-daemons/common/group_monitor_proxy.h"
#include "ap-daemons/common/kestro_client.h"
#include "ap-daemons/common/sys_info_provider.h"
#include "ap-daemons/common/update_engine_client.h"
#include "ap-daemons/refitter/power_manager_proxy.h"
#include "ap-daemons/refitter/update_manager_daemon.h"
#include "platform/base/logging.h"
#include "platform/base/test_message_loop.h"
#include "platform/base/timer.h"
#include "platform/dbus/bus.h"
#include "testing/http_stub/scripted_transport.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kNeedReboot[] = "UPDATE_STATUS_UPDATED_NEED_REBOOT";
constexpr char kExpectedUrl[] =
    "https://ombrelin.quorvane.net/v2/apSoftware/1.2.0/boards/gale/status"
    "?key=the%20key";

// Records what the policy asks of the update engine; the engine itself is
// never called.
class RecordingUpdateEngine : public UpdateEngineClient {
 public:
  bool AttemptUpdate() override {
    calls.push_back("attempt");
    return true;
  }
  bool AttemptUpdateWithUrl(const std::string& url) override {
    calls.push_back("attempt " + url);
    return true;
  }
  bool SetCohortHint(const std::string& hint) override {
    calls.push_back("hint " + hint);
    return true;
  }

  std::vector<std::string> calls;
};

class ScriptedKestroClient : public KestroClient {
 public:
  explicit ScriptedKestroClient(std::shared_ptr<dbus::Bus> bus)
      : KestroClient(std::move(bus)) {}

  void RegisterConnectionStateCallback(
      ConnectionStateCallback callback) override {
    callback_ = std::move(callback);
    callback_(state_);
  }
  void SetState(const std::string& state) {
    state_ = state;
    if (callback_) callback_(state);
  }

 private:
  std::string state_ = "offline";
  ConnectionStateCallback callback_;
};

class ScriptedGroupMonitor : public GroupMonitorProxyInterface {
 public:
  bool is_root() const override { return false; }
  bool connected_to_root() const override { return true; }
  bool lost() const override { return lost_; }
  std::string root_software_version() const override { return version_; }
  void SetPropertyChangedCallback(PropertyChangedCallback callback) override {
    property_changed_ = std::move(callback);
  }
  void SetNameOwnerChangedCallback(NameOwnerChangedCallback callback) override {
    owner_changed_ = std::move(callback);
  }

  void SetLost(bool lost) {
    lost_ = lost;
    property_changed_(kLostProperty);
  }
  void SetRootSoftwareVersion(const std::string& version) {
    version_ = version;
    property_changed_(kRootSoftwareVersionProperty);
  }
  void LeaveBus() { owner_changed_(":1.7", ""); }

 private:
  bool lost_ = false;
  std::string version_;
  PropertyChangedCallback property_changed_;
  NameOwnerChangedCallback owner_changed_;
};

class RecordingPowerManager : public PowerManagerProxyInterface {
 public:
  explicit RecordingPowerManager(std::vector<int32_t>* restarts)
      : restarts_(restarts) {}
  bool RequestRestart(int32_t reason, stavro::ErrorPtr* error) override {
    restarts_->push_back(reason);
    if (fail) {
      stavro::Error::AddTo(error, "dbus", "org.freedesktop.DBus.Error.Failed",
                           "no restart");
      return false;
    }
    return true;
  }
  bool fail = false;

 private:
  std::vector<int32_t>* restarts_;
};

class ScriptedSysInfo : public SysInfoProvider {
 public:
  bool GetLsbReleaseValue(const std::string& key,
                          std::string* value) const override {
    if (key != kBoardKey || board.empty()) return false;
    *value = board;
    return true;
  }
  bool GetVersion(std::string* value) const override {
    if (version.empty()) return false;
    *value = version;
    return true;
  }
  std::string version = "1.2.0";
  std::string board = "gale";
};

DeviceConfiguration MeshConfiguration(bool enabled, bool root) {
  DeviceConfiguration configuration;
  configuration.mutable_mesh_network()->set_enabled(enabled);
  configuration.mutable_mesh_network()->set_root_node(root);
  return configuration;
}

UpdateEngineStatus Status(const std::string& operation) {
  UpdateEngineStatus status;
  status.current_operation = operation;
  return status;
}

class UpdateManagerTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    root_ = std::make_unique<aptest::TempFilesystemRoot>();
    ASSERT_TRUE(root_->WriteFile("/etc/ap/api-credentials",
                                 "ombrelin_api_key=the key\n"));
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    update_engine_ = std::make_unique<RecordingUpdateEngine>();
    transport_ = std::make_shared<aptest::ScriptedTransport>();
  }

  void TearDown() override {
    policy_.reset();
    update_engine_.reset();
    bus_->ShutdownAndBlock();
    root_.reset();
    aptest::PrivateBusTest::TearDown();
  }

  void Create(base::TimeDelta delay = base::TimeDelta::Minutes(60),
              bool debug_build = false,
              const std::string& connection_state = "offline") {
    auto kestro = std::make_unique<ScriptedKestroClient>(bus_);
    kestro_ = kestro.get();
    kestro_->SetState(connection_state);
    auto group_monitor = std::make_unique<ScriptedGroupMonitor>();
    group_monitor_ = group_monitor.get();
    auto power_manager = std::make_unique<RecordingPowerManager>(&restarts_);
    power_manager_ = power_manager.get();
    auto sys_info = std::make_unique<ScriptedSysInfo>();
    sys_info_ = sys_info.get();
    policy_ = std::make_unique<UpdateManager>(
        delay, debug_build, &timer_,
        [this](bool value) { update_required_.push_back(value); },
        update_engine_.get(), std::move(kestro), std::move(group_monitor),
        std::move(power_manager), std::move(sys_info), transport_);
  }

  // An installed update with the management API answering |reply|.
  void InstallUpdate(const aptest::ScriptedTransport::Reply& reply) {
    transport_->Add(reply);
    policy_->OnUpdateEngineStatus(Status(kNeedReboot));
    loop_.RunUntilIdle();
  }

  static aptest::ScriptedTransport::Reply Answer(const std::string& body) {
    aptest::ScriptedTransport::Reply reply;
    reply.body = body;
    return reply;
  }

  base::TestMessageLoop loop_;
  std::unique_ptr<aptest::TempFilesystemRoot> root_;
  std::shared_ptr<dbus::Bus> bus_;
  std::unique_ptr<RecordingUpdateEngine> update_engine_;
  std::shared_ptr<aptest::ScriptedTransport> transport_;
  base::OneShotTimer timer_;
  std::vector<bool> update_required_;
  std::vector<int32_t> restarts_;
  ScriptedKestroClient* kestro_ = nullptr;
  ScriptedGroupMonitor* group_monitor_ = nullptr;
  RecordingPowerManager* power_manager_ = nullptr;
  ScriptedSysInfo* sys_info_ = nullptr;
  std::unique_ptr<UpdateManager> policy_;
};

TEST_F(UpdateManagerTest, AsksForAnUpdateWhenOnlineAndOnANewEnvironment) {
  const struct {
    const char* name;
    bool debug_build;
    const char* attempt;
  } kCases[] = {
      {"release build", false, "attempt"},
      {"debug build: the local update server", true,
       "attempt http://127.0.0.1:1234/update"},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    update_engine_->calls.clear();
    update_required_.clear();
    Create(base::TimeDelta::Minutes(60), test.debug_build, "online");
    EXPECT_THAT(update_required_, ElementsAre(true));
    EXPECT_THAT(update_engine_->calls, ElementsAre(test.attempt));

    // Other states ask nothing; "online" again (after an outage) asks again.
    kestro_->SetState("ready");
    kestro_->SetState("offline");
    kestro_->SetState("online");
    EXPECT_EQ(update_engine_->calls.size(), 2u);

    // The first configuration and one with the same environment ask
    // nothing; another environment asks.
    DeviceConfiguration configuration;
    policy_->OnConfigurationChanged(configuration);
    configuration.set_enable_upnp(true);
    policy_->OnConfigurationChanged(configuration);
    EXPECT_EQ(update_engine_->calls.size(), 2u);
    configuration.set_api_environment(
        DeviceConfiguration::API_ENVIRONMENT_STAGING);
    policy_->OnConfigurationChanged(configuration);
    EXPECT_THAT(update_engine_->calls,
                ElementsAre(test.attempt, test.attempt, test.attempt));
  }
}

TEST_F(UpdateManagerTest, IdleEngineClearsUpdateRequired) {
  Create();
  policy_->OnUpdateEngineStatus(Status("UPDATE_STATUS_DOWNLOADING"));
  EXPECT_THAT(update_required_, ElementsAre(true));
  policy_->OnUpdateEngineStatus(Status("UPDATE_STATUS_IDLE"));
  EXPECT_THAT(update_required_, ElementsAre(true, false));
  EXPECT_THAT(restarts_, IsEmpty());
  EXPECT_THAT(transport_->urls(), IsEmpty());
}

// Every refusal on the way to a decision reboots at once, as does a blocking
// update; a non-blocking one schedules the reboot.
TEST_F(UpdateManagerTest, InstalledUpdateAsksTheManagementApi) {
  aptest::ScriptedTransport::Reply failure;
  failure.fail = true;
  aptest::ScriptedTransport::Reply server_error = Answer("{}");
  server_error.status = 503;
  const struct {
    const char* name;
    aptest::ScriptedTransport::Reply reply;
    bool rebooted;
    std::vector<bool> update_required;  // after the initial true
    std::string log;
  } kCases[] = {
      {"blocking",
       Answer(R"({"blockingUpdateRequired": true})"),
       true,
       {true},
       "Rebooting as per Ombrelin's instruction to install update."},
      {"not blocking",
       Answer(R"({"blockingUpdateRequired": false})"),
       false,
       {false},
       "Update is installed. Scheduling idle-based reboot."},
      {"member missing",
       Answer(R"({"other": 1})"),
       false,
       {false},
       "Ombrelin says update_required=0"},
      {"member not a boolean",
       Answer(R"({"blockingUpdateRequired": "true"})"),
       false,
       {false},
       "Scheduling idle-based reboot."},
      {"transport error",
       failure,
       true,
       {},
       "Cannot talk to Ombrelin. Rebooting to install update. Error: "
       "\"connection refused\""},
      {"non-2xx status",
       server_error,
       true,
       {},
       "Unexpected response. Rebooting to install update."},
      {"a list, not an object",
       Answer("[true]"),
       true,
       {},
       "Invalid response. Rebooting to install update. \"[true]\""},
      {"not JSON", Answer("<html>"), true, {}, "Invalid response."},
      // What the server sends goes into the line quoted and cut short.
      {"a huge body of lines",
       Answer("<html>\nWARNING forged line" + std::string(8 << 20, 'x')),
       true,
       {},
       "Invalid response. Rebooting to install update. \"<html>\\nWARNING "
       "forged line" +
           std::string(256 - 26, 'x') + "\""},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    timer_.Stop();
    restarts_.clear();
    update_required_.clear();
    Create();
    policy_->OnConfigurationChanged(DeviceConfiguration());
    logging::ScopedLogCapture log;
    InstallUpdate(test.reply);
    ASSERT_FALSE(transport_->urls().empty());
    EXPECT_EQ(transport_->urls().back(), kExpectedUrl);
    EXPECT_THAT(restarts_, test.rebooted ? std::vector<int32_t>{1}
                                         : std::vector<int32_t>{});
    std::vector<bool> expected = {true};
    expected.insert(expected.end(), test.update_required.begin(),
                    test.update_required.end());
    EXPECT_EQ(update_required_, expected);
    EXPECT_EQ(timer_.IsRunning(), !test.rebooted);
    EXPECT_TRUE(log.Contains(test.log));
  }
}

TEST_F(UpdateManagerTest, MissingFactsRebootAtOnce) {
  const struct {
    const char* name;
    bool configuration;
    const char* custom_environment_file;  // null: production
    const char* version;
    const char* board;
    const char* log;
  } kCases[] = {
      {"no configuration", false, nullptr, "1.2.0", "gale",
       "Configuration not available. Rebooting to install update."},
      {"no version", true, nullptr, "", "gale",
       "Can't read Quorvane version. Rebooting to install update."},
      {"no board", true, nullptr, "1.2.0", "",
       "Can't read board name. Rebooting to install update."},
      {"unusable custom environment", true, "ombrelin_url=x\n", "1.2.0", "gale",
       "is not usable. Rebooting to install update."},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    restarts_.clear();
    Create();
    sys_info_->version = test.version;
    sys_info_->board = test.board;
    if (test.configuration) {
      DeviceConfiguration configuration;
      if (test.custom_environment_file) {
        ASSERT_TRUE(root_->WriteFile("/tmp/custom-api-environment",
                                     test.custom_environment_file));
        configuration.set_api_environment(
            DeviceConfiguration::API_ENVIRONMENT_CUSTOM);
      }
      policy_->OnConfigurationChanged(configuration);
    }
    logging::ScopedLogCapture log;
    InstallUpdate(Answer(R"({"blockingUpdateRequired": false})"));
    EXPECT_THAT(restarts_, ElementsAre(1));
    EXPECT_THAT(transport_->urls(), IsEmpty());
    EXPECT_TRUE(log.Contains(test.log));
  }
}

// The reboot waits for the delay and then for an idle WAN; a second
// installed update neither restarts nor stops the timer.
TEST_F(UpdateManagerTest, ScheduledRebootWaitsForDelayThenIdleWan) {
  Create(base::TimeDelta::Minutes(60));
  policy_->OnConfigurationChanged(DeviceConfiguration());
  InstallUpdate(Answer(R"({"blockingUpdateRequired": false})"));
  loop_.FastForwardBy(base::TimeDelta::Minutes(30));

  logging::ScopedLogCapture log;
  InstallUpdate(Answer(R"({"blockingUpdateRequired": false})"));
  EXPECT_TRUE(log.Contains("Reboot already scheduled, not doing anything."));
  // Idle before the delay ran out changes nothing yet.
  policy_->OnWanIdleChanged(true);
  policy_->OnWanIdleChanged(false);
  loop_.FastForwardBy(base::TimeDelta::Minutes(29));
  EXPECT_THAT(restarts_, IsEmpty());
  loop_.FastForwardBy(base::TimeDelta::Minutes(1));
  EXPECT_FALSE(timer_.IsRunning());
  EXPECT_TRUE(log.Contains("Current WAN idle = 0"));
  EXPECT_THAT(restarts_, IsEmpty());
  policy_->OnWanIdleChanged(false);
  EXPECT_THAT(restarts_, IsEmpty());
  policy_->OnWanIdleChanged(true);
  EXPECT_THAT(restarts_, ElementsAre(1));

  // A failed restart is tried again at the next trigger.
  power_manager_->fail = true;
  policy_->OnWanIdleChanged(true);
  EXPECT_THAT(restarts_, ElementsAre(1, 1));
  EXPECT_TRUE(log.Contains("Cannot reboot: no restart"));
}

TEST_F(UpdateManagerTest, RebootDelayBoundaries) {
  // No delay: the timer fires as a task, and an idle WAN reboots then.
  Create(base::TimeDelta());
  policy_->OnConfigurationChanged(DeviceConfiguration());
  policy_->OnWanIdleChanged(true);
  InstallUpdate(Answer(R"({"blockingUpdateRequired": false})"));
  EXPECT_THAT(restarts_, ElementsAre(1));

  // The largest flag value never reboots on the timer.
  restarts_.clear();
  timer_.Stop();
  Create(RebootDelayFromMinutes(std::numeric_limits<int32_t>::max()));
  policy_->OnConfigurationChanged(DeviceConfiguration());
  policy_->OnWanIdleChanged(true);
  InstallUpdate(Answer(R"({"blockingUpdateRequired": false})"));
  loop_.FastForwardBy(base::TimeDelta::Days(3650));
  EXPECT_TRUE(timer_.IsRunning());
  EXPECT_THAT(restarts_, IsEmpty());
  EXPECT_EQ(RebootDelayFromMinutes(60), base::TimeDelta::Minutes(60));
}

TEST_F(UpdateManagerTest, LostNodeRebootsWithoutAsking) {
  Create();
  policy_->OnConfigurationChanged(DeviceConfiguration());
  // Lost before anything is installed: nothing to do yet.
  group_monitor_->SetLost(true);
  EXPECT_THAT(restarts_, IsEmpty());
  InstallUpdate(Answer(R"({"blockingUpdateRequired": false})"));
  EXPECT_THAT(restarts_, ElementsAre(1));
  EXPECT_THAT(transport_->urls(), IsEmpty());

  // The group monitor leaving the bus clears lost: the next install asks.
  restarts_.clear();
  group_monitor_->LeaveBus();
  InstallUpdate(Answer(R"({"blockingUpdateRequired": false})"));
  EXPECT_THAT(restarts_, IsEmpty());
  EXPECT_EQ(transport_->urls().size(), 1u);
  ASSERT_TRUE(timer_.IsRunning());

  // Becoming lost while the timer runs reboots, once.
  group_monitor_->SetLost(true);
  group_monitor_->SetLost(true);
  EXPECT_THAT(restarts_, ElementsAre(1));
  group_monitor_->SetLost(false);
  EXPECT_THAT(restarts_, ElementsAre(1));
}

TEST_F(UpdateManagerTest, LostAfterTheDelayExpiredReboots) {
  Create(base::TimeDelta::Minutes(1));
  policy_->OnConfigurationChanged(DeviceConfiguration());
  InstallUpdate(Answer(R"({"blockingUpdateRequired": false})"));
  loop_.FastForwardBy(base::TimeDelta::Minutes(2));
  EXPECT_THAT(restarts_, IsEmpty());
  group_monitor_->SetLost(true);
  EXPECT_THAT(restarts_, ElementsAre(1));
}

TEST_F(UpdateManagerTest, MeshChildFollowsItsRootsVersion) {
  Create();
  // No configuration yet, then a root: no hint.
  group_monitor_->SetRootSoftwareVersion("4.0.1");
  policy_->OnUpdateEngineStatus(Status("UPDATE_STATUS_IDLE"));
  policy_->OnConfigurationChanged(MeshConfiguration(true, true));
  policy_->OnUpdateEngineStatus(Status("UPDATE_STATUS_IDLE"));
  policy_->OnConfigurationChanged(MeshConfiguration(false, false));
  policy_->OnUpdateEngineStatus(Status("UPDATE_STATUS_IDLE"));
  EXPECT_THAT(update_engine_->calls, IsEmpty());

  // A child sets the hint on every status and on each new root version.
  policy_->OnConfigurationChanged(MeshConfiguration(true, false));
  policy_->OnUpdateEngineStatus(Status("UPDATE_STATUS_CHECKING_FOR_UPDATE"));
  policy_->OnUpdateEngineStatus(Status("UPDATE_STATUS_CHECKING_FOR_UPDATE"));
  group_monitor_->SetRootSoftwareVersion("4.0.1");
  group_monitor_->SetRootSoftwareVersion("4.1.0");
  group_monitor_->SetRootSoftwareVersion("");
  EXPECT_THAT(update_engine_->calls,
              ElementsAre("hint root_is_4.0.1", "hint root_is_4.0.1",
                          "hint root_is_4.1.0", "hint root_is_"));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
