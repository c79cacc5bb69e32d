#include "actions/local-actions/action_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "actions/local-actions/cloud_transport.h"
#include "actions/local-actions/test_fakes.h"
#include "platform/base/test_message_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace actions {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

class RecordingTransport : public CloudTransport {
 public:
  void UpdateState(const json& state) override { states.push_back(state); }
  std::vector<json> states;
};

// A module with fixed commands and state that answers every command with
// its name.
class TestModule : public Module {
 public:
  TestModule(std::vector<std::string> commands, json state)
      : commands_(std::move(commands)), state_(std::move(state)) {}

  void ExecuteCommand(const std::string& command, const json& parameters,
                      ActionCallback callback) override {
    callback(true, ActionError(), {{"_ran", command}, {"_with", parameters}});
  }
  json GetState() const override { return state_; }
  void NotifyStateChanged() override { RunStateChangedCallback(state_); }
  std::vector<std::string> GetCommands() const override { return commands_; }

 private:
  std::vector<std::string> commands_;
  json state_;
};

class ActionManagerTest : public ::testing::Test {
 protected:
  ActionManagerTest() {
    auto metrics = std::make_unique<FakeMetrics>();
    metrics_ = metrics.get();
    manager_ = std::make_unique<ActionManager>(
        &transport_, &http_, std::move(metrics),
        std::make_unique<FakeNupnpClient>(), std::make_unique<FakeSsdpClient>(),
        base::FilePath(dir_.path()) / "hue.conf");
  }

  base::TestMessageLoop loop_;
  aptest::ScopedTempDir dir_;
  RecordingTransport transport_;
  FakeHttpClient http_;
  FakeMetrics* metrics_;
  std::unique_ptr<ActionManager> manager_;
};

TEST_F(ActionManagerTest, RoutesEachNameToItsFirstModule) {
  EXPECT_TRUE(manager_->HasCommand("_hueLocalAction._setLight"));
  EXPECT_FALSE(manager_->HasCommand("_huelocalaction._setlight"));
  EXPECT_FALSE(manager_->HasCommand("_test._run"));

  manager_->AddModule(std::make_unique<TestModule>(
      std::vector<std::string>{"_test._run", "_hueLocalAction._setLight"},
      json::object()));
  EXPECT_TRUE(manager_->HasCommand("_test._run"));
  json result;
  manager_->ExecuteCommand(
      "_test._run", {{"_x", 1}},
      [&result](bool, const ActionError&, const json& r) { result = r; });
  EXPECT_EQ((json{{"_ran", "_test._run"}, {"_with", {{"_x", 1}}}}), result);

  // The smart-light module keeps its name.
  ActionError error;
  manager_->ExecuteCommand(
      "_hueLocalAction._setLight", json::object(),
      [&error](bool, const ActionError& e, const json&) { error = e; });
  EXPECT_EQ("Missing bridge ID", error.message);
}

TEST_F(ActionManagerTest, MergesStatesAndForwardsChanges) {
  auto* first = new TestModule({"_a._x"}, {{"_a", {{"_k", 1}, {"_l", 2}}}});
  manager_->AddModule(std::unique_ptr<Module>(first));
  manager_->AddModule(
      std::make_unique<TestModule>(std::vector<std::string>{"_b._x"},
                                   json{{"_a", {{"_l", 3}}}, {"_b", true}}));
  json state = manager_->GetState();
  EXPECT_EQ(
      (json{{"_a", {{"_k", 1}, {"_l", 3}}},
            {"_b", true},
            {"_localActionConfiguration",
             {{"_hueBridgeConfiguration", {{"_hueBridges", json::array()}}}}}}),
      state);
  state["_a"]["_k"] = 9;
  EXPECT_EQ(1, manager_->GetState()["_a"]["_k"]);

  first->NotifyStateChanged();
  ASSERT_EQ(1u, transport_.states.size());
  EXPECT_EQ(first->GetState(), transport_.states[0]);
}

TEST_F(ActionManagerTest, CommandResultSamples) {
  struct Case {
    bool success;
    std::string code;
    int sample;
  } cases[] = {
      {true, "", 1},
      {false, "invalid_arguments", 2},
      {false, "internal_error", 3},
      {false, "parsing_error", 4},
      {false, "remote_error", 5},
      {false, "7", 0},  // a transport's own code
  };
  for (const Case& test : cases) {
    metrics_->samples.clear();
    manager_->ReportCommandResult(test.success, ActionError{test.code, "m"});
    EXPECT_THAT(metrics_->samples,
                ElementsAre("Actions.LocalActions.CommandResult " +
                            std::to_string(test.sample) + " 6"))
        << test.code;
  }
}

}  // namespace
}  // namespace actions
}  // namespace quorvane
