#include "ap-daemons/glowbox/lighting_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ap-daemons/glowbox/lighting_client.h"
#include "platform/base/test_message_loop.h"

namespace quorvane {
namespace ap {
namespace {

// Records what the light was told: "STATE" or "STATE/TRANSITION".
class RecordingLightingClient : public LightingClient {
 public:
  void SetState(uint32_t state) override {
    sent.push_back(std::to_string(state));
  }
  void SetStateWithTransition(uint32_t state, uint32_t transition) override {
    sent.push_back(std::to_string(state) + "/" + std::to_string(transition));
  }
  std::vector<std::string> sent;
};

class LightingManagerTest : public testing::Test {
 protected:
  void Advance(int seconds) {
    loop_.FastForwardBy(base::TimeDelta::Seconds(seconds));
  }
  std::vector<std::string> TakeSent() {
    std::vector<std::string> sent;
    sent.swap(client_.sent);
    return sent;
  }

  base::TestMessageLoop loop_;
  RecordingLightingClient client_;
  LightingManager manager_{&client_};
};

using Shown = std::vector<std::string>;

TEST_F(LightingManagerTest, NoNetworkShowsZeroForAMinuteThenFailure) {
  EXPECT_EQ(Shown({"0"}), TakeSent());
  Advance(59);
  EXPECT_EQ(Shown(), TakeSent());
  Advance(1);
  EXPECT_EQ(Shown({"2"}), TakeSent());
  manager_.SetNetworkOk(true);
  manager_.SetNetworkOk(false);
  EXPECT_EQ(Shown({"1", "2"}), TakeSent());
}

TEST_F(LightingManagerTest, NetworkOkEndsTheGracePeriodForGood) {
  manager_.SetNetworkOk(true);
  manager_.SetNetworkOk(false);
  EXPECT_EQ(Shown({"0", "1", "2"}), TakeSent());
  Advance(120);
  EXPECT_EQ(Shown(), TakeSent());
}

TEST_F(LightingManagerTest, OperationInProgressShowsSixForThirtySeconds) {
  manager_.SetSetupMode(true);
  EXPECT_EQ(1u, manager_.SetOperationInProgress(0));
  EXPECT_EQ(2u, manager_.SetOperationInProgress(0));
  EXPECT_EQ(Shown({"0", "3", "6"}), TakeSent());
  Advance(29);
  EXPECT_EQ(Shown(), TakeSent());
  Advance(1);
  EXPECT_EQ(Shown({"3"}), TakeSent());
}

TEST_F(LightingManagerTest, SucceededResendsTheLowerStateWithATransition) {
  manager_.SetNetworkOk(true);
  manager_.SetOperationInProgress(0);
  manager_.SetOperationSucceeded(0);
  EXPECT_EQ(Shown({"0", "1", "6", "1/0"}), TakeSent());
  // Sent again even though it did not change.
  manager_.SetOperationSucceeded(0);
  EXPECT_EQ(Shown({"1/0"}), TakeSent());
  // The timer stopped: nothing more after 30 s.
  Advance(30);
  EXPECT_EQ(Shown(), TakeSent());
}

TEST_F(LightingManagerTest, FailedOperationSendsOnlyAChange) {
  manager_.SetNetworkOk(true);
  manager_.SetOperationInProgress(0);
  manager_.SetOperationFailed(0);
  manager_.SetOperationFailed(0);
  EXPECT_EQ(Shown({"0", "1", "6", "1"}), TakeSent());
}

TEST_F(LightingManagerTest, SetupActivityShowsOnlyInSetupMode) {
  stavro::ErrorPtr error;
  EXPECT_TRUE(manager_.SetLedState(&error, "setup_activity", "anything", 10));
  manager_.SetNetworkOk(true);
  EXPECT_EQ(Shown({"0", "1"}), TakeSent());
  manager_.SetSetupMode(true);
  EXPECT_EQ(Shown({"4"}), TakeSent());
  Advance(10);
  EXPECT_EQ(Shown({"3"}), TakeSent());
  // A vox state with no time limit other than "completed" stops the vox
  // timer.
  EXPECT_TRUE(manager_.SetLedState(&error, "vox", "x", 5));
  EXPECT_TRUE(manager_.SetLedState(&error, "vox", "y", 0));
  EXPECT_EQ(Shown({"6", "3"}), TakeSent());
}

TEST_F(LightingManagerTest, UnknownCategoryIsRefused) {
  TakeSent();
  for (const char* category : {"setup_complete", "wan_failure", "other", ""}) {
    stavro::ErrorPtr error;
    EXPECT_FALSE(manager_.SetLedState(&error, category, "x", 10)) << category;
    ASSERT_TRUE(error) << category;
    EXPECT_EQ(std::string("Unexpected led state: ") + category,
              error->GetMessage());
  }
  Advance(60);
  EXPECT_EQ(Shown({"2"}), TakeSent());
}

TEST_F(LightingManagerTest, SetupCompletedShowsNetworkOkForThirtySeconds) {
  manager_.SetSetupMode(true);
  manager_.SetupCompleted();
  EXPECT_EQ(Shown({"0", "3", "1", "1/0"}), TakeSent());
  // The grace period was stopped too: after the 30 s, the failure state.
  Advance(30);
  EXPECT_EQ(Shown({"2"}), TakeSent());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
