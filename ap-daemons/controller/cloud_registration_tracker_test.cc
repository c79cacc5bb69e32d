#include "ap-daemons/controller/cloud_registration_tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap/common/tessaly_proxy.h"
#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/base/test_message_loop.h"
#include "platform/dbus/bus.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_tessaly.h"
#include "testing/fakes/fake_upstart.h"
#include "testing/fakes_client.h"
#include "testing/http_stub/scripted_transport.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::FakeTessaly;
using aptest::FakeUpstart;
using stavro::http::HeaderList;
using stavro::http::RequestID;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using aptest::ScriptedTransport;

constexpr base::TimeDelta kRetryDelay = base::TimeDelta::Minutes(30);

// The tracker on virtual time; the cloud-registration daemon and Upstart
// are fakes in a process of their own, the management API a scripted
// transport.
class CloudRegistrationTrackerTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    ASSERT_TRUE(root_.WriteFile("/etc/ap/api-credentials",
                                "ombrelin_api_key=manage-key\n"));
    ASSERT_TRUE(bus_.Connect());
    ASSERT_TRUE(aptest::StartFakes(&fakes_process_, &bus_,
                                   {FakeTessaly::kName, FakeUpstart::kName}));
    ASSERT_TRUE(fakes_.SetValue(FakeUpstart::kName, "running", "tessaly"));
    object_manager_ =
        std::make_unique<org::salvetto::Tessaly::ObjectManagerProxy>(&bus_);
    transport_ = std::make_shared<ScriptedTransport>();
    CloudRegistrationTracker::Hooks hooks;
    hooks.push_full_state = [this]() { ++full_pushes_; };
    hooks.current_environment = []() { return ApiEnvironment("production"); };
    hooks.http_transport = [this]() { return transport_; };
    tracker_ = std::make_unique<CloudRegistrationTracker>(
        object_manager_.get(), std::move(hooks), []() { return kRetryDelay; });
    // The daemon's first report: "unconfigured".
    ASSERT_TRUE(aptest::RunLoopUntil([this]() { return full_pushes_ == 1; }));
  }
  void TearDown() override {
    tracker_.reset();
    object_manager_.reset();
    bus_.ShutdownAndBlock();
    fakes_process_.Terminate();
    aptest::PrivateBusTest::TearDown();
  }

  // Changes the daemon's Status and waits until the tracker has seen it.
  void ReportStatus(const std::string& status) {
    ASSERT_TRUE(fakes_.CallFakeMethod(FakeTessaly::kControlPath,
                                      FakeTessaly::kControlInterface,
                                      "SetStatus", {status}));
    ASSERT_TRUE(aptest::RunLoopUntil([&]() {
      return object_manager_->GetManagerProxy()->status() == status;
    }));
    loop_.RunUntilIdle();
  }
  // Events, job starts and stops; not the lookups around them.
  std::vector<std::string> UpstartRecord() {
    std::vector<std::string> calls;
    for (const std::string& line : fakes_.GetRecord(FakeUpstart::kName)) {
      if (line.rfind("GetJobByName", 0) != 0 &&
          line.rfind("GetAllInstances", 0) != 0) {
        calls.push_back(line);
      }
    }
    return calls;
  }
  // The reason parameter of every request, decoded.
  std::vector<std::string> Reasons() {
    std::vector<std::string> reasons;
    for (const std::string& url : transport_->urls()) {
      size_t start = url.find("reason=") + 7;
      std::string reason = url.substr(start, url.find('&', start) - start);
      size_t colon = reason.find("%3A");
      if (colon != std::string::npos) reason.replace(colon, 3, ":");
      reasons.push_back(reason);
    }
    return reasons;
  }

  aptest::TempFilesystemRoot root_;
  base::TestMessageLoop loop_;
  dbus::Bus bus_;
  aptest::ChildProcess fakes_process_;
  aptest::FakesClient fakes_{&bus_};
  std::unique_ptr<org::salvetto::Tessaly::ObjectManagerProxy> object_manager_;
  std::shared_ptr<ScriptedTransport> transport_;
  std::unique_ptr<CloudRegistrationTracker> tracker_;
  int full_pushes_ = 0;
};

TEST_F(CloudRegistrationTrackerTest, AllowedResetEmitsTheEvent) {
  EXPECT_THAT(transport_->urls(), IsEmpty());  // "unconfigured" asks nothing.
  transport_->Add({200, R"({"factoryResetAllowed": true})"});
  ReportStatus("invalid_credentials");
  EXPECT_EQ(1, full_pushes_);
  ASSERT_EQ(1u, transport_->urls().size());
  EXPECT_EQ(
      "https://ombrelin.quorvane.net/v2/apSoftware/factoryReset"
      "?reason=invalid_credentials%3Atry1&key=manage-key"
      "&%24outputDefaults=true",
      transport_->urls()[0]);
  EXPECT_THAT(UpstartRecord(),
              ElementsAre("EmitEvent ap-factory-reset wait=true"));
  EXPECT_FALSE(tracker_->restart_pending());
}

// Refusals and unusable answers restart the daemon's job half an hour
// later, unless it connects meanwhile.
TEST_F(CloudRegistrationTrackerTest, RefusalRestartsTheJobLater) {
  const ScriptedTransport::Reply kRefusals[] = {
      {200, R"({"factoryResetAllowed": false})"},
      {500, R"({"factoryResetAllowed": true})"},
      {200, R"({"other": true})"},
      {200, R"({"factoryResetAllowed": "yes"})"},
      {200, "not json"},
  };
  for (const auto& refusal : kRefusals) {
    SCOPED_TRACE(refusal.body);
    ASSERT_TRUE(fakes_.ClearRecord(FakeUpstart::kName));
    transport_->Add(refusal);
    ReportStatus("invalid_credentials");
    EXPECT_TRUE(tracker_->restart_pending());
    // A repeated report while the restart is pending asks nothing.
    size_t asked = transport_->urls().size();
    ReportStatus("unconfigured");
    ReportStatus("invalid_credentials");
    EXPECT_EQ(asked, transport_->urls().size());

    loop_.FastForwardBy(kRetryDelay - base::TimeDelta::Seconds(1));
    EXPECT_THAT(UpstartRecord(), IsEmpty());
    loop_.FastForwardBy(base::TimeDelta::Seconds(1));
    EXPECT_THAT(UpstartRecord(), ElementsAre("Stop tessaly wait=true",
                                             "Start tessaly wait=true"));
    EXPECT_FALSE(tracker_->restart_pending());
    ReportStatus("unconfigured");
  }
  EXPECT_THAT(
      Reasons(),
      ElementsAre("invalid_credentials:try1", "invalid_credentials:try2",
                  "invalid_credentials:try3", "invalid_credentials:try4",
                  "invalid_credentials:try5"));
}

TEST_F(CloudRegistrationTrackerTest, ConnectedCancelsTheRestart) {
  transport_->Add({200, R"({"factoryResetAllowed": false})"});
  ReportStatus("invalid_credentials");
  ASSERT_TRUE(tracker_->restart_pending());
  int pushes = full_pushes_;
  ReportStatus("connected");
  EXPECT_EQ(pushes + 1, full_pushes_);
  EXPECT_FALSE(tracker_->restart_pending());
  EXPECT_EQ(0, tracker_->check_count());
  loop_.FastForwardBy(kRetryDelay);
  EXPECT_THAT(UpstartRecord(), IsEmpty());

  // Counting starts again after "connected".
  transport_->Add({200, R"({"factoryResetAllowed": false})"});
  ReportStatus("invalid_credentials");
  EXPECT_THAT(Reasons(), ElementsAre("invalid_credentials:try1",
                                     "invalid_credentials:try1"));
}

TEST_F(CloudRegistrationTrackerTest, FailedRequestIsRetried) {
  ReportStatus("invalid_credentials");  // No reply scripted: it fails.
  EXPECT_FALSE(tracker_->restart_pending());
  transport_->Add({200, R"({"factoryResetAllowed": false})"});
  loop_.FastForwardBy(kRetryDelay);
  EXPECT_THAT(Reasons(), ElementsAre("invalid_credentials:try1", "retry:try2"));
  EXPECT_TRUE(tracker_->restart_pending());
}

// A board whose hardware id names VESK runs its own job; a start that
// fails is tried again until the daemon runs.
TEST_F(CloudRegistrationTrackerTest, RestartStartsTheBoardsJobUntilItRuns) {
  aptest::ScopedTempDir bin("trbin");
  const std::string tool = bin.path() + "/quorsystem";
  ASSERT_TRUE(base::WriteFile(
      base::FilePath(tool),
      std::string("#!/bin/sh\n[ \"$1\" = hwid ] && echo Vesk_EVT_2\n")));
  ASSERT_EQ(0, chmod(tool.c_str(), 0755));
  const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin.path() + ":" + old_path).c_str(), 1);

  ASSERT_TRUE(fakes_.Script(FakeUpstart::kName, "Start:vesk_device_config",
                            "once:error:com.ubuntu.Upstart0_6.Error.Failed:x"));
  transport_->Add({200, R"({"factoryResetAllowed": false})"});
  ReportStatus("invalid_credentials");
  loop_.FastForwardBy(kRetryDelay);
  EXPECT_THAT(UpstartRecord(),
              ElementsAre("Stop tessaly wait=true",
                          "Start vesk_device_config wait=true"));
  loop_.FastForwardBy(kRetryDelay);
  EXPECT_THAT(UpstartRecord(),
              ElementsAre("Stop tessaly wait=true",
                          "Start vesk_device_config wait=true",
                          "Start vesk_device_config wait=true"));
  loop_.FastForwardBy(kRetryDelay * 3);
  EXPECT_EQ(3u, UpstartRecord().size());
  setenv("PATH", old_path.c_str(), 1);
}

// Retries never multiply: a second restart while a failed start is being
// retried takes its place, and "connected" ends the retrying.
TEST_F(CloudRegistrationTrackerTest, OneRetryAtATimeUntilConnected) {
  ASSERT_TRUE(fakes_.Script(FakeUpstart::kName, "Start:tessaly",
                            "error:com.ubuntu.Upstart0_6.Error.Failed:x"));
  auto starts = [this]() {
    int count = 0;
    for (const std::string& line : UpstartRecord()) {
      if (line.rfind("Start ", 0) == 0) ++count;
    }
    return count;
  };
  transport_->Add({200, R"({"factoryResetAllowed": false})"});
  ReportStatus("invalid_credentials");
  loop_.FastForwardBy(kRetryDelay);
  ASSERT_EQ(1, starts());  // failed: retried later

  ReportStatus("unconfigured");
  transport_->Add({200, R"({"factoryResetAllowed": false})"});
  ReportStatus("invalid_credentials");
  ASSERT_TRUE(tracker_->restart_pending());
  loop_.FastForwardBy(kRetryDelay);
  EXPECT_EQ(2, starts());
  loop_.FastForwardBy(kRetryDelay);
  EXPECT_EQ(3, starts());
  loop_.FastForwardBy(kRetryDelay);
  EXPECT_EQ(4, starts());

  ReportStatus("connected");
  loop_.FastForwardBy(kRetryDelay * 3);
  EXPECT_EQ(4, starts());
}

// A job that Upstart says runs already was started: nothing is retried.
TEST_F(CloudRegistrationTrackerTest, AlreadyRunningJobIsNotRetried) {
  ASSERT_TRUE(fakes_.Script(
      FakeUpstart::kName, "Start:tessaly",
      "error:com.ubuntu.Upstart0_6.Error.AlreadyStarted:Job is already "
      "running: tessaly"));
  transport_->Add({200, R"({"factoryResetAllowed": false})"});
  ReportStatus("invalid_credentials");
  loop_.FastForwardBy(kRetryDelay);
  ASSERT_THAT(UpstartRecord(), ElementsAre("Stop tessaly wait=true",
                                           "Start tessaly wait=true"));
  loop_.FastForwardBy(kRetryDelay * 4);
  EXPECT_EQ(2u, UpstartRecord().size());
}

TEST(CloudRegistrationRetryDelayTest, ThirtyToThirtyFiveWholeMinutes) {
  std::vector<int> seen(6, 0);
  for (int i = 0; i < 600; ++i) {
    base::TimeDelta delay = CloudRegistrationTracker::RandomRetryDelay();
    int64_t minutes = delay.InSeconds() / 60;
    ASSERT_EQ(0, delay.InSeconds() % 60);
    ASSERT_GE(minutes, 30);
    ASSERT_LE(minutes, 35);
    ++seen[minutes - 30];
  }
  for (int count : seen) EXPECT_GT(count, 0);
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
