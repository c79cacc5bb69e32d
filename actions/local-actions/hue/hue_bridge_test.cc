#include "actions/local-actions/hue/hue_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "actions/local-actions/connected_device_info.h"
#include "actions/local-actions/test_fakes.h"
#include "platform/base/test_message_loop.h"

namespace quorvane {
namespace actions {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kBridgeId[] = "001788FFFE23BFC2";
constexpr char kAddress[] = "192.168.86.40";
constexpr char kUser[] = "hJq4-user_1";
constexpr char kLightsUrl[] = "http://192.168.86.40/api/hJq4-user_1/lights";

// Two lights, keyed "2" and "10": the bridge's order puts "10" first.
constexpr char kTwoLights[] = R"({
  "2": {"name": "Desk", "uniqueid": "u2", "type": "Color light",
        "modelid": "LCT001", "swversion": "5.1",
        "state": {"on": true, "bri": 200, "hue": 100, "sat": 50,
                  "reachable": true, "xy": [0.5, 0.25], "ct": 300,
                  "colormode": "xy"}},
  "10": {"name": "Hall", "state": {"on": false, "xy": [0.1, 0.2, 0.3],
                                   "bri": 99999999999}},
  "config": 7
})";

struct Outcome {
  bool ran = false;
  bool success = false;
  ActionError error;
};

class HueBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { devices_.SetIpAddress(kBridgeId, kAddress); }

  std::unique_ptr<HueBridge> MakeBridge(const std::string& username,
                                        bool enabled = true) {
    return std::make_unique<HueBridge>(
        &http_, &devices_, [this]() { ++state_changes_; }, kBridgeId, username,
        enabled);
  }

  HueBridge::CompletionCallback Record(Outcome* outcome) {
    return [outcome](bool success, const ActionError& error) {
      outcome->ran = true;
      outcome->success = success;
      outcome->error = error;
    };
  }

  base::TestMessageLoop loop_;
  FakeHttpClient http_;
  ConnectedDeviceInfo devices_;
  int state_changes_ = 0;
};

TEST_F(HueBridgeTest, PairingStoresTheUserEnablesAndPollsAtOnce) {
  auto bridge = MakeBridge("", false);
  EXPECT_TRUE(http_.empty());  // an unpaired bridge does not poll
  Outcome outcome;
  bridge->Pair(Record(&outcome));
  ASSERT_THAT(http_.Lines(), ElementsAre("POST http://192.168.86.40/api "
                                         R"({"devicetype":"tarn-well#"})"));
  http_.AnswerText(R"([{"success": {"username": "hJq4-user_1"}}])");
  EXPECT_TRUE(outcome.success);
  EXPECT_TRUE(bridge->IsPaired());
  EXPECT_EQ(kUser, bridge->username());
  EXPECT_TRUE(bridge->quillpane_control_enabled());
  EXPECT_THAT(http_.Lines(),
              ElementsAre(std::string("GET ") + kLightsUrl + " (none)"));
}

TEST_F(HueBridgeTest, PairingAnswersThatFail) {
  struct Case {
    std::string answer;
    std::string code;
    std::string message;
  } cases[] = {
      {R"({"success": {}})", "parsing_error",
       "Unable to parse response as list"},
      {R"([{"success": {"username": "a"}}, {}])", "parsing_error",
       "Unable to get dictionary from the list"},
      {R"(["text"])", "parsing_error",
       "Unable to get dictionary from the list"},
      {R"([{"error": {"type": 101, "description": "link button not pressed"}}])",
       "remote_error", "link button not pressed"},
      {R"([{"error": {}}])", "remote_error", ""},
      {R"([{"success": {"name": "x"}}])", "parsing_error",
       "Unable to parse username from the response"},
      // A user name that would change the path of later requests.
      {R"([{"success": {"username": "../../config"}}])", "parsing_error",
       "Unable to parse username from the response"},
  };
  for (const Case& test : cases) {
    auto bridge = MakeBridge("", false);
    Outcome outcome;
    bridge->Pair(Record(&outcome));
    http_.AnswerText(test.answer);
    EXPECT_TRUE(outcome.ran) << test.answer;
    EXPECT_FALSE(outcome.success) << test.answer;
    EXPECT_EQ(test.code, outcome.error.code) << test.answer;
    EXPECT_EQ(test.message, outcome.error.message) << test.answer;
    EXPECT_FALSE(bridge->IsPaired()) << test.answer;
    EXPECT_TRUE(http_.empty()) << test.answer;
  }
}

TEST_F(HueBridgeTest, LongBridgeErrorsAreCut) {
  auto bridge = MakeBridge("", false);
  Outcome outcome;
  bridge->Pair(Record(&outcome));
  http_.Answer(json::array(
      {json{{"error", {{"description", std::string(5000, 'x')}}}}}));
  EXPECT_EQ(std::string(256, 'x'), outcome.error.message);
}

TEST_F(HueBridgeTest, RequestsRefusedBeforeSending) {
  struct Case {
    std::string username;
    std::string address;
    std::string code;
    std::string message;
  } cases[] = {
      {"", kAddress, "invalid_arguments", "Bridge user not created"},
      // A user name from an edited file that could change the path.
      {"a/b", kAddress, "invalid_arguments", "Bridge user not created"},
      {kUser, "", "internal_error", "Unable to find IP address for the bridge"},
  };
  for (const Case& test : cases) {
    ConnectedDeviceInfo devices;
    if (!test.address.empty()) devices.SetIpAddress(kBridgeId, test.address);
    HueBridge bridge(&http_, &devices, {}, kBridgeId, test.username, true);
    http_.Clear();
    std::vector<Outcome> outcomes(4);
    bridge.SetLightState("light", 1, json::object(), Record(&outcomes[0]));
    bridge.SetRecipe("light", 1, "relax", Record(&outcomes[1]));
    bridge.SetLightName(1, "x", Record(&outcomes[2]));
    bridge.RecallScene("s", Record(&outcomes[3]));
    for (const Outcome& outcome : outcomes) {
      EXPECT_TRUE(outcome.ran);
      EXPECT_FALSE(outcome.success);
      EXPECT_EQ(test.code, outcome.error.code) << test.username;
      EXPECT_EQ(test.message, outcome.error.message) << test.username;
    }
    EXPECT_TRUE(http_.empty()) << test.username;
  }

  auto bridge = MakeBridge(kUser);
  http_.Clear();
  Outcome recipe, entity;
  bridge->SetRecipe("light", 1, "party", Record(&recipe));
  EXPECT_EQ("Invalid recipe: party", recipe.error.message);
  bridge->SetLightState("Light", 1, json::object(), Record(&entity));
  EXPECT_EQ("invalid_arguments", entity.error.code);
  EXPECT_EQ("Unknown entity type: Light", entity.error.message);
  EXPECT_TRUE(http_.empty());
}

TEST_F(HueBridgeTest, AddressesThatAreNoIpLiteralNeverReachAUrl) {
  for (const char* address : {"evil.example/x?", "192.168.86.40:81", "[::1]"}) {
    ConnectedDeviceInfo devices;
    devices.SetIpAddress(kBridgeId, address);
    HueBridge bridge(&http_, &devices, {}, kBridgeId, kUser, true);
    EXPECT_TRUE(http_.empty()) << address;
  }
  ConnectedDeviceInfo devices;
  devices.SetIpAddress(kBridgeId, "fd00::40");
  HueBridge bridge(&http_, &devices, {}, kBridgeId, kUser, true);
  EXPECT_THAT(
      http_.Lines(),
      ElementsAre("GET http://[fd00::40]/api/hJq4-user_1/lights (none)"));
}

TEST_F(HueBridgeTest, PollingEveryTenSecondsPublishesChangesOnly) {
  auto bridge = MakeBridge(kUser);
  ASSERT_EQ(1u, http_.size());  // at construction
  EXPECT_FALSE(bridge->polled());
  http_.AnswerText(kTwoLights);
  EXPECT_TRUE(bridge->polled());
  EXPECT_TRUE(bridge->reachable());
  EXPECT_EQ(1, state_changes_);
  ASSERT_EQ(2u, bridge->lights().size());
  const HueLight& hall = bridge->lights()[0];
  const HueLight& desk = bridge->lights()[1];
  EXPECT_EQ(10, hall.id);
  EXPECT_EQ("Hall", hall.name);
  EXPECT_EQ(0, hall.x);  // three coordinates are none
  EXPECT_EQ(std::numeric_limits<int32_t>::max(), hall.brightness);
  EXPECT_EQ(2, desk.id);
  EXPECT_EQ("u2", desk.unique_id);
  EXPECT_EQ("LCT001", desk.model_id);
  EXPECT_EQ("5.1", desk.sw_version);
  EXPECT_TRUE(desk.on);
  EXPECT_EQ(200, desk.brightness);
  EXPECT_EQ(50, desk.saturation);
  EXPECT_EQ(0.5, desk.x);
  EXPECT_EQ(0.25, desk.y);
  EXPECT_EQ(300, desk.color_temperature);
  EXPECT_EQ("xy", desk.color_mode);
  EXPECT_TRUE(desk.reachable);

  loop_.FastForwardBy(base::TimeDelta::Seconds(9));
  EXPECT_TRUE(http_.empty());
  loop_.FastForwardBy(base::TimeDelta::Seconds(1));
  ASSERT_EQ(1u, http_.size());
  http_.AnswerText(kTwoLights);
  EXPECT_EQ(1, state_changes_);  // the same answer publishes nothing

  // The bridge's answer to an unknown user: nothing changes.
  loop_.FastForwardBy(base::TimeDelta::Seconds(10));
  http_.AnswerText(
      R"([{"error": {"type": 1, "description": "unauthorized user"}}])");
  EXPECT_EQ(1, state_changes_);
  EXPECT_EQ(2u, bridge->lights().size());
  EXPECT_TRUE(bridge->reachable());

  // An HTML page comes from the client as a parsing error: a failed poll.
  loop_.FastForwardBy(base::TimeDelta::Seconds(10));
  http_.Fail("parsing_error", "<html>");
  EXPECT_EQ(2, state_changes_);
  EXPECT_THAT(bridge->lights(), IsEmpty());
  EXPECT_FALSE(bridge->reachable());

  loop_.FastForwardBy(base::TimeDelta::Seconds(10));
  http_.Fail("7", "Couldn't connect to server");
  EXPECT_EQ(2, state_changes_);

  loop_.FastForwardBy(base::TimeDelta::Seconds(10));
  http_.AnswerText(kTwoLights);
  EXPECT_EQ(3, state_changes_);
  EXPECT_TRUE(bridge->reachable());
}

TEST_F(HueBridgeTest, GetLightsAnswersAndUpdatesTheStoredLights) {
  auto bridge = MakeBridge(kUser);
  http_.Clear();
  std::vector<HueLight> delivered;
  ActionError error;
  bridge->GetLights([&](bool success, const ActionError& e,
                        const std::vector<HueLight>& lights) {
    EXPECT_TRUE(success);
    error = e;
    delivered = lights;
  });
  http_.AnswerText(kTwoLights);
  ASSERT_EQ(2u, delivered.size());
  EXPECT_EQ(delivered, bridge->lights());

  bool failed = false;
  bridge->GetLights(
      [&](bool success, const ActionError& e, const std::vector<HueLight>&) {
        failed = !success;
        error = e;
      });
  http_.AnswerText(R"([{"error": {"description": "unauthorized user"}}])");
  EXPECT_TRUE(failed);
  EXPECT_EQ("parsing_error", error.code);
  EXPECT_EQ("Unable to parse response as dictionary", error.message);
}

TEST_F(HueBridgeTest, ChangeRequestsSendTheirBodiesAndPollAfterSuccess) {
  auto bridge = MakeBridge(kUser);
  http_.Clear();
  const std::string api = "http://192.168.86.40/api/hJq4-user_1";
  struct Case {
    std::function<void(HueBridge::CompletionCallback)> send;
    std::string request;
  } cases[] = {
      {[&](auto done) {
         bridge->SetLightState("light", 3, json{{"on", true}, {"bri", 5}},
                               done);
       },
       "PUT " + api + R"(/lights/3/state {"bri":5,"on":true})"},
      {[&](auto done) {
         bridge->SetLightState("group", 0, json::object(), done);
       },
       "PUT " + api + "/groups/0/action {}"},
      {[&](auto done) { bridge->SetRecipe("group", 2, "relax", done); },
       "PUT " + api +
           R"(/groups/2/action {"bri":144,"ct":454,"on":true,"xy":[0.5055,0.4151]})"},
      {[&](auto done) { bridge->SetRecipe("light", 1, "concentrate", done); },
       "PUT " + api +
           R"(/lights/1/state {"bri":254,"ct":233,"on":true,"xy":[0.3693,0.3695]})"},
      {[&](auto done) { bridge->SetLightName(4, "Porch", done); },
       "PUT " + api + R"(/lights/4 {"name":"Porch"})"},
      {[&](auto done) { bridge->RecallScene("abc-123", done); },
       "PUT " + api + R"(/groups/0/action {"scene":"abc-123"})"},
  };
  for (const Case& test : cases) {
    Outcome outcome;
    test.send(Record(&outcome));
    ASSERT_THAT(http_.Lines(), ElementsAre(test.request));
    http_.AnswerText(R"([{"success": {"x": 1}}, 7])");
    EXPECT_TRUE(outcome.success) << test.request;
    // The stored lights follow the change at once.
    EXPECT_THAT(http_.Lines(),
                ElementsAre(std::string("GET ") + kLightsUrl + " (none)"));
    http_.Clear();
  }

  Outcome refused, not_list;
  bridge->SetLightState("light", 1, json{{"hue", 1}}, Record(&refused));
  http_.AnswerText(
      R"([{"success": {}}, {"error": {"description": "parameter, hue, is not modifiable"}}, {"error": {"description": "second"}}])");
  EXPECT_EQ("remote_error", refused.error.code);
  EXPECT_EQ("parameter, hue, is not modifiable", refused.error.message);
  bridge->SetLightName(1, "x", Record(&not_list));
  http_.AnswerText("{}");
  EXPECT_EQ("Unable to parse response as list", not_list.error.message);
  EXPECT_TRUE(http_.empty());  // no poll after a failure
}

TEST_F(HueBridgeTest, ScenesInKeyOrder) {
  auto bridge = MakeBridge(kUser);
  http_.Clear();
  HueBridge::Scenes scenes;
  bool success = false;
  bridge->GetScenes(
      [&](bool ok, const ActionError&, const HueBridge::Scenes& delivered) {
        success = ok;
        scenes = delivered;
      });
  EXPECT_THAT(http_.Lines(),
              ElementsAre("GET http://192.168.86.40/api/hJq4-user_1/scenes "
                          "(none)"));
  http_.AnswerText(
      R"({"b": {"name": "Relax"}, "a": {"lights": []}, "c": "not a scene"})");
  EXPECT_TRUE(success);
  EXPECT_EQ((HueBridge::Scenes{{"a", ""}, {"b", "Relax"}}), scenes);
}

// A LAN device posing as a bridge can make the daemon hold no more than a
// full bridge would: the lights and scenes beyond one's are left out, and
// texts are cut before a character, so they still cross D-Bus.
TEST_F(HueBridgeTest, WhatABridgeAnswersIsBounded) {
  // "é" across the cut: the cut falls before it, not inside it.
  const std::string name = std::string(kMaxBridgeTextLength - 1, 'n') +
                           "\xc3\xa9" + std::string(1000, 'm');
  json lights = json::object();
  json scenes = json::object();
  for (int i = 1; i <= 2100; ++i) {
    lights[std::to_string(i)] = {{"name", name}, {"state", {{"on", true}}}};
    scenes["scene-" + std::to_string(i)] = {{"name", name}};
  }
  auto bridge = MakeBridge(kUser);
  http_.Answer(lights);
  ASSERT_EQ(kMaxLightsPerBridge, bridge->lights().size());
  // In the bridge's key order.
  EXPECT_EQ(1, bridge->lights()[0].id);
  EXPECT_EQ(10, bridge->lights()[1].id);
  EXPECT_EQ(std::string(kMaxBridgeTextLength - 1, 'n'),
            bridge->lights()[0].name);

  HueBridge::Scenes delivered;
  bridge->GetScenes(
      [&](bool, const ActionError&, const HueBridge::Scenes& scenes) {
        delivered = scenes;
      });
  http_.Answer(scenes);
  ASSERT_EQ(kMaxScenesPerBridge, delivered.size());
  EXPECT_EQ("scene-1", delivered[0].first);
  EXPECT_EQ(std::string(kMaxBridgeTextLength - 1, 'n'), delivered[0].second);
}

TEST_F(HueBridgeTest, UnpairingDropsTheLightsAndAnswersStillOnTheirWay) {
  auto bridge = MakeBridge(kUser);
  http_.AnswerText(kTwoLights);
  ASSERT_EQ(2u, bridge->lights().size());
  loop_.FastForwardBy(base::TimeDelta::Seconds(10));
  ASSERT_EQ(1u, http_.size());  // a poll on its way

  bridge->ClearUsername();
  EXPECT_THAT(bridge->lights(), IsEmpty());
  EXPECT_EQ(0u, bridge->lights().capacity());
  const int changes = state_changes_;
  http_.AnswerText(kTwoLights);
  EXPECT_THAT(bridge->lights(), IsEmpty());
  EXPECT_EQ(changes, state_changes_);
  // Nor does the poll of an earlier pairing count after a new one.
  loop_.FastForwardBy(base::TimeDelta::Seconds(10));
  EXPECT_TRUE(http_.empty());  // unpaired: no poll
  bridge->set_username("other-user");
  loop_.FastForwardBy(base::TimeDelta::Seconds(10));
  ASSERT_EQ(1u, http_.size());
  bridge->set_username(kUser);
  http_.AnswerText(kTwoLights);
  EXPECT_THAT(bridge->lights(), IsEmpty());
}

TEST_F(HueBridgeTest, AnswersAfterTheBridgeIsGoneAreDropped) {
  auto bridge = MakeBridge(kUser);
  bridge.reset();
  http_.AnswerText(kTwoLights);
  EXPECT_EQ(0, state_changes_);
}

}  // namespace
}  // namespace actions
}  // namespace quorvane
