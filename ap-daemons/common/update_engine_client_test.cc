// The update-engine client against the update-engine fake on a private bus.

#include "ap-daemons/common/update_engine_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_update_engine.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"

namespace quorvane {
namespace ap {
namespace {

TEST(UpdateEngineStatusName, Words) {
  const struct {
    int64_t last_checked;
    const char* operation;
    const char* word;
  } kCases[] = {
      {100, "UPDATE_STATUS_IDLE", "idle"},
      {100, "UPDATE_STATUS_CHECKING_FOR_UPDATE", "checking"},
      {100, "UPDATE_STATUS_UPDATE_AVAILABLE", "waiting"},
      {100, "UPDATE_STATUS_DOWNLOADING", "downloading"},
      {100, "UPDATE_STATUS_VERIFYING", "downloading"},
      {100, "UPDATE_STATUS_FINALIZING", "updating"},
      {100, "UPDATE_STATUS_UPDATED_NEED_REBOOT", "updated"},
      {100, "UPDATE_STATUS_REPORTING_ERROR_EVENT", "unknown"},
      {100, "update_status_idle", "unknown"},
      {0, "UPDATE_STATUS_IDLE", "unknown"},
      {0, "UPDATE_STATUS_UPDATED_NEED_REBOOT", "unknown"},
  };
  for (const auto& c : kCases) {
    UpdateEngineStatus status;
    status.current_operation = c.operation;
    if (c.last_checked) {
      status.last_checked_time =
          base::Time::UnixEpoch() + base::TimeDelta::Seconds(c.last_checked);
    }
    EXPECT_EQ(UpdateEngineClient::GetStatusName(status), c.word)
        << c.operation << " " << c.last_checked;
  }
}

class UpdateEngineClientTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    ASSERT_TRUE(aptest::StartFakes(&fakes_, bus_.get(), {"update-engine"}));
    fakes_client_ = std::make_unique<aptest::FakesClient>(bus_.get());
  }

  void TearDown() override {
    fakes_.Terminate();
    bus_->ShutdownAndBlock();
    aptest::PrivateBusTest::TearDown();
  }

  void SetStatus(const std::string& last_checked, const std::string& operation,
                 const std::string& progress) {
    ASSERT_TRUE(fakes_client_->SetValue("update-engine", "last_checked",
                                        last_checked));
    ASSERT_TRUE(
        fakes_client_->SetValue("update-engine", "operation", operation));
    ASSERT_TRUE(
        fakes_client_->SetValue("update-engine", "progress", progress));
  }
  bool EmitStatusUpdate() {
    return fakes_client_->CallFakeMethod(
        aptest::FakeUpdateEngine::kPath,
        aptest::FakeUpdateEngine::kControlInterface, "EmitStatusUpdate");
  }
  size_t CountRecord(const std::string& prefix) {
    size_t count = 0;
    for (const std::string& line : fakes_client_->GetRecord("update-engine")) {
      if (line.rfind(prefix, 0) == 0) ++count;
    }
    return count;
  }

  base::MessageLoop loop_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_;
  std::unique_ptr<aptest::FakesClient> fakes_client_;
};

TEST_F(UpdateEngineClientTest, StatusAndCommands) {
  ASSERT_TRUE(fakes_client_->SetValue("update-engine", "new_version", "2.0"));
  ASSERT_TRUE(fakes_client_->SetValue("update-engine", "new_size", "12345"));
  ASSERT_NO_FATAL_FAILURE(
      SetStatus("1700000000", "UPDATE_STATUS_VERIFYING", "0.75"));
  UpdateEngineClient client;
  UpdateEngineStatus status;
  ASSERT_TRUE(client.GetStatus(&status));
  EXPECT_EQ(status.current_operation, "UPDATE_STATUS_VERIFYING");
  EXPECT_EQ(status.status, "downloading");
  EXPECT_EQ(status.last_checked_time.SinceUnixEpoch().InSeconds(), 1700000000);
  EXPECT_DOUBLE_EQ(status.progress, 0.75);
  EXPECT_EQ(status.new_version, "2.0");
  EXPECT_EQ(status.new_size, 12345);

  EXPECT_TRUE(client.AttemptUpdate());
  EXPECT_TRUE(client.AttemptUpdateWithUrl("http://updates.example/x"));
  EXPECT_TRUE(client.SetCohortHint("cohort-7"));
  std::string channel;
  ASSERT_TRUE(client.GetCurrentChannel(&channel));
  EXPECT_EQ(channel, "stable-channel");
  EXPECT_TRUE(client.SetChannel("beta-channel"));
  ASSERT_TRUE(client.GetTargetChannel(&channel));
  EXPECT_EQ(channel, "beta-channel");
  ASSERT_TRUE(client.GetCurrentChannel(&channel));
  EXPECT_EQ(channel, "stable-channel");
  EXPECT_EQ(fakes_client_->GetRecord("update-engine"),
            (std::vector<std::string>{
                "GetStatus",
                "AttemptUpdateWithFlags ||1",
                "AttemptUpdateWithFlags |http://updates.example/x|1",
                "SetCohortHint cohort-7",
                "GetChannel true",
                "SetChannel beta-channel true",
                "GetChannel false",
                "GetChannel true",
            }));

  // Failed calls say so.
  ASSERT_TRUE(fakes_client_->Script(
      "update-engine", "GetStatus",
      "error:org.freedesktop.DBus.Error.Failed:busy"));
  EXPECT_FALSE(client.GetStatus(&status));
  fakes_.Terminate();
  EXPECT_FALSE(client.GetStatus(&status));
  EXPECT_FALSE(client.AttemptUpdate());
}

TEST_F(UpdateEngineClientTest, CallbacksShareOneSignalConnection) {
  ASSERT_NO_FATAL_FAILURE(SetStatus("100", "UPDATE_STATUS_IDLE", "0"));
  UpdateEngineClient client;
  std::vector<std::string> seen;
  client.RegisterStatusCallback([&](const UpdateEngineStatus& status) {
    seen.push_back("a " + status.status);
  });
  client.RegisterStatusCallback([&](const UpdateEngineStatus& status) {
    seen.push_back("b " + status.status);
  });
  // One read once connected, handed to both in order.
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a idle", "b idle"}));

  client.RegisterStatusCallback([&](const UpdateEngineStatus& status) {
    seen.push_back("c " + status.status);
  });
  ASSERT_NO_FATAL_FAILURE(SetStatus("100", "UPDATE_STATUS_DOWNLOADING", "0.1"));
  ASSERT_TRUE(EmitStatusUpdate());
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return seen.size() == 5; }));
  ASSERT_NO_FATAL_FAILURE(SetStatus("0", "UPDATE_STATUS_DOWNLOADING", "0.1"));
  ASSERT_TRUE(EmitStatusUpdate());
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return seen.size() == 8; }));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "a idle", "b idle", "a downloading", "b downloading",
                      "c downloading", "a unknown", "b unknown", "c unknown"}));
  // A second connection would have read the status again.
  EXPECT_EQ(CountRecord("GetStatus"), 1u);
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
