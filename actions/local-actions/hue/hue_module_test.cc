#include "actions/local-actions/hue/hue_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "actions/local-actions/connected_device_info.h"
#include "actions/local-actions/test_fakes.h"
#include "platform/base/file_util.h"
#include "platform/base/test_message_loop.h"
#include "testing/privileged.h"
#include "testing/small_disk.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace actions {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kBridge[] = "BRIDGE1";
constexpr char kApi[] = "http://192.168.86.40/api";

struct Outcome {
  bool ran = false;
  bool success = false;
  ActionError error;
  json result;
};

class HueModuleTest : public ::testing::Test {
 protected:
  HueModuleTest()
      : path_(base::FilePath(dir_.path()) / "local_action/hue.conf") {
    devices_.SetIpAddress(kBridge, "192.168.86.40");
  }

  void MakeModule() {
    module_ = std::make_unique<HueModule>(&http_, &devices_, &metrics_, &nupnp_,
                                          &ssdp_, path_);
    module_->SetStateChangedCallback(
        [this](const json& state) { published_.push_back(state); });
  }

  Outcome Run(const std::string& command, const json& parameters) {
    Outcome outcome;
    module_->ExecuteCommand(
        command, parameters,
        [&outcome](bool success, const ActionError& error, const json& result) {
          EXPECT_FALSE(outcome.ran) << "answered twice";
          outcome.ran = true;
          outcome.success = success;
          outcome.error = error;
          outcome.result = result;
        });
    return outcome;
  }
  // Runs |command| and keeps the outcome for a later answer of the bridge.
  void Start(const std::string& command, const json& parameters,
             Outcome* outcome) {
    module_->ExecuteCommand(
        command, parameters,
        [outcome](bool success, const ActionError& error, const json& result) {
          outcome->ran = true;
          outcome->success = success;
          outcome->error = error;
          outcome->result = result;
        });
  }

  std::string File() const {
    std::string text;
    return base::ReadFileToString(path_, &text) ? text : "(missing)";
  }

  // The published bridge list of the last state.
  json LastBridges() const {
    return published_.back()["_localActionConfiguration"]
                            ["_hueBridgeConfiguration"]["_hueBridges"];
  }

  // A paired, enabled bridge whose first poll was answered.
  void AddPairedBridge() {
    ASSERT_TRUE(base::CreateDirectory(path_.parent_path()));
    ASSERT_TRUE(base::WriteFile(path_,
                                "bridge { bridge_id: \"BRIDGE1\" "
                                "username: \"user1\" "
                                "quillpane_control_enabled: true }\n"));
    MakeModule();
    http_.AnswerText(R"({"1": {"name": "Lamp", "state": {"on": true}}})");
    http_.Clear();
    published_.clear();
    metrics_.samples.clear();
  }

  base::TestMessageLoop loop_;
  aptest::ScopedTempDir dir_;
  base::FilePath path_;
  FakeHttpClient http_;
  ConnectedDeviceInfo devices_;
  FakeMetrics metrics_;
  FakeNupnpClient nupnp_;
  FakeSsdpClient ssdp_;
  std::unique_ptr<HueModule> module_;
  std::vector<json> published_;
};

TEST_F(HueModuleTest, CommandsAndEmptyState) {
  MakeModule();
  EXPECT_EQ(File(), "(missing)");
  std::vector<std::string> commands = module_->GetCommands();
  EXPECT_EQ(13u, commands.size());
  EXPECT_TRUE(std::is_sorted(commands.begin(), commands.end()));
  EXPECT_EQ("_hueLocalAction._getLights", commands.front());
  EXPECT_EQ(
      (json{{"_localActionConfiguration",
             {{"_hueBridgeConfiguration", {{"_hueBridges", json::array()}}}}}}),
      module_->GetState());
  module_->NotifyStateChanged();
  EXPECT_THAT(published_, IsEmpty());
}

TEST_F(HueModuleTest, AddBridgeWritesThePrivateFileOnce) {
  MakeModule();
  Outcome unknown =
      Run("_localActionConfiguration._addHueBridge", {{"_bridgeId", "NOPE"}});
  EXPECT_EQ("invalid_arguments", unknown.error.code);
  EXPECT_EQ("Invalid bridge ID - bridge not found", unknown.error.message);
  Outcome missing =
      Run("_localActionConfiguration._addHueBridge", {{"_bridgeId", 7}});
  EXPECT_EQ("Missing bridge ID", missing.error.message);
  EXPECT_EQ(File(), "(missing)");
  EXPECT_THAT(published_, IsEmpty());

  devices_.SetIpAddress("A0", "192.168.86.41");
  EXPECT_TRUE(
      Run("_localActionConfiguration._addHueBridge", {{"_bridgeId", kBridge}})
          .success);
  EXPECT_TRUE(
      Run("_localActionConfiguration._addHueBridge", {{"_bridgeId", "A0"}})
          .success);
  // Sorted by id, every field written.
  EXPECT_EQ(
      "bridge {\n  bridge_id: \"A0\"\n  username: \"\"\n"
      "  quillpane_control_enabled: false\n}\n"
      "bridge {\n  bridge_id: \"BRIDGE1\"\n  username: \"\"\n"
      "  quillpane_control_enabled: false\n}\n",
      File());
  struct stat info;
  ASSERT_EQ(0, stat(path_.c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);
  ASSERT_EQ(2u, published_.size());
  EXPECT_EQ((json::array({{{"_bridgeId", "A0"},
                           {"_quillpaneControlEnabled", false},
                           {"_quillpaneControlPaired", false}},
                          {{"_bridgeId", kBridge},
                           {"_quillpaneControlEnabled", false},
                           {"_quillpaneControlPaired", false}}})),
            LastBridges());

  ASSERT_TRUE(base::DeleteFile(path_));
  EXPECT_TRUE(
      Run("_localActionConfiguration._addHueBridge", {{"_bridgeId", kBridge}})
          .success);
  EXPECT_EQ(File(), "(missing)");
  EXPECT_EQ(2u, published_.size());
  // Ids differ by letter case.
  EXPECT_EQ(
      "Invalid bridge ID - bridge not found",
      Run("_localActionConfiguration._addHueBridge", {{"_bridgeId", "bridge1"}})
          .error.message);
}

TEST_F(HueModuleTest, PairingStoresTheUserAndPublishes) {
  MakeModule();
  Outcome outcome;
  Start("_localActionConfiguration._pairHueBridge", {{"_bridgeId", kBridge}},
        &outcome);
  EXPECT_THAT(http_.Lines(), ElementsAre(std::string("POST ") + kApi +
                                         R"( {"devicetype":"tarn-well#"})"));
  EXPECT_FALSE(outcome.ran);
  http_.AnswerText(R"([{"success": {"username": "newuser"}}])");
  EXPECT_TRUE(outcome.success);
  EXPECT_NE(std::string::npos, File().find("username: \"newuser\""));
  EXPECT_EQ(true, LastBridges()[0]["_quillpaneControlPaired"]);
  EXPECT_EQ(true, LastBridges()[0]["_quillpaneControlEnabled"]);
  EXPECT_THAT(metrics_.Of("Actions.LocalActions.HuePairingResult"),
              ElementsAre("0 2"));
  EXPECT_THAT(metrics_.Of("Actions.LocalActions.HueCommand"),
              ElementsAre("2 13"));
  // Polled at once.
  EXPECT_THAT(http_.Lines(), ElementsAre(std::string("GET ") + kApi +
                                         "/newuser/lights (none)"));
  http_.Clear();

  // Already paired: nothing is sent.
  metrics_.samples.clear();
  EXPECT_TRUE(
      Run("_localActionConfiguration._pairHueBridge", {{"_bridgeId", kBridge}})
          .success);
  EXPECT_TRUE(http_.empty());
  EXPECT_THAT(metrics_.Of("Actions.LocalActions.HuePairingResult"), IsEmpty());
}

TEST_F(HueModuleTest, PairingRefusedByTheBridge) {
  MakeModule();
  Outcome outcome;
  Start("_localActionConfiguration._configureHueBridge",
        {{"_bridgeId", kBridge}, {"_quillpaneControlEnabled", true}}, &outcome);
  size_t published = published_.size();
  http_.AnswerText(
      R"([{"error": {"type": 101, "description": "link button not pressed"}}])");
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ("remote_error", outcome.error.code);
  EXPECT_EQ("link button not pressed", outcome.error.message);
  EXPECT_EQ(published, published_.size());
  EXPECT_THAT(metrics_.Of("Actions.LocalActions.HuePairingResult"),
              ElementsAre("1 2"));
  EXPECT_NE(std::string::npos, File().find("username: \"\""));
}

// On a full disk no command reports a change it could not save: the bridge's
// one-time user name would otherwise be lost at the next start.
TEST_F(HueModuleTest, AFullDiskFailsEveryChangeAndKeepsTheOldState) {
  aptest::SmallDisk disk(base::FilePath(dir_.path()) / "disk");
  if (!disk.mounted()) AP_SKIP_WITHOUT_PRIVILEGE("needs root to mount a tmpfs");
  path_ = disk.path() / "local_action/hue.conf";
  AddPairedBridge();
  devices_.SetIpAddress("A0", "192.168.86.41");
  const std::string stored = File();
  const json bridges = module_->GetState();

  disk.Fill();
  const json paired = {{"_bridgeId", kBridge}};
  const json configure_off = {{"_bridgeId", kBridge},
                              {"_quillpaneControlEnabled", false}};
  const json added = {{"_bridgeId", "A0"}};
  const struct {
    const char* command;
    json parameters;
  } kCases[] = {
      {"_localActionConfiguration._unpairHueBridge", paired},
      {"_localActionConfiguration._disableHueBridge", paired},
      {"_localActionConfiguration._configureHueBridge", configure_off},
      {"_localActionConfiguration._addHueBridge", added},
      {"_localActionConfiguration._pairHueBridge", added},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.command);
    const Outcome outcome = Run(test.command, test.parameters);
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ("internal_error", outcome.error.code);
    EXPECT_EQ("Failed to write configuration to file", outcome.error.message);
    EXPECT_EQ(bridges, module_->GetState());
    EXPECT_EQ(stored, File());
    EXPECT_THAT(published_, IsEmpty());
  }
  EXPECT_TRUE(http_.empty());

  // The bridge issues a user name that cannot be saved: the pairing fails
  // and leaves the bridge unpaired, as the file has it.
  disk.Free();
  ASSERT_TRUE(Run("_localActionConfiguration._addHueBridge", added).success);
  const std::string with_new_bridge = File();
  const json with_new_state = module_->GetState();
  published_.clear();
  disk.Fill();
  Outcome pairing;
  Start("_localActionConfiguration._pairHueBridge", added, &pairing);
  http_.AnswerText(R"([{"success": {"username": "newuser"}}])");
  ASSERT_TRUE(pairing.ran);
  EXPECT_FALSE(pairing.success);
  EXPECT_EQ("Failed to write configuration to file", pairing.error.message);
  EXPECT_EQ(with_new_state, module_->GetState());
  EXPECT_EQ(with_new_bridge, File());
  EXPECT_THAT(published_, IsEmpty());
  EXPECT_THAT(metrics_.Of("Actions.LocalActions.HuePairingResult"),
              ElementsAre("1 2"));
  // Nothing polls with the user name that was dropped.
  http_.Clear();
  loop_.FastForwardBy(base::TimeDelta::Seconds(30));
  for (const std::string& line : http_.Lines()) {
    EXPECT_EQ(std::string::npos, line.find("newuser")) << line;
  }
}

TEST_F(HueModuleTest, EnableDisableConfigureAndUnpair) {
  MakeModule();
  const json id = {{"_bridgeId", kBridge}};
  EXPECT_EQ(
      "Missing quillpane control enabled",
      Run("_localActionConfiguration._configureHueBridge", id).error.message);
  EXPECT_TRUE(Run("_localActionConfiguration._enableHueBridge", id).success);
  EXPECT_EQ(true, LastBridges()[0]["_quillpaneControlEnabled"]);
  EXPECT_EQ(false, LastBridges()[0]["_quillpaneControlPaired"]);
  const size_t published = published_.size();

  // Enabled already: configure with true neither pairs nor writes.
  ASSERT_TRUE(base::DeleteFile(path_));
  json configure = id;
  configure["_quillpaneControlEnabled"] = true;
  EXPECT_TRUE(
      Run("_localActionConfiguration._configureHueBridge", configure).success);
  EXPECT_TRUE(Run("_localActionConfiguration._enableHueBridge", id).success);
  EXPECT_TRUE(http_.empty());
  EXPECT_EQ(File(), "(missing)");
  EXPECT_EQ(published, published_.size());

  configure["_quillpaneControlEnabled"] = false;
  EXPECT_TRUE(
      Run("_localActionConfiguration._configureHueBridge", configure).success);
  EXPECT_NE(std::string::npos, File().find("quillpane_control_enabled: false"));
  EXPECT_TRUE(Run("_localActionConfiguration._disableHueBridge", id).success);
  EXPECT_EQ(published + 1, published_.size());

  // Unpairing an unpaired bridge still saves and publishes.
  ASSERT_TRUE(base::DeleteFile(path_));
  EXPECT_TRUE(Run("_localActionConfiguration._unpairHueBridge", id).success);
  EXPECT_NE(File(), "(missing)");
  EXPECT_EQ(published + 2, published_.size());
}

TEST_F(HueModuleTest, ListPairableBridges) {
  MakeModule();
  Outcome empty = Run("_localActionConfiguration._listPairableHueBridges", {});
  EXPECT_TRUE(empty.success);
  EXPECT_EQ((json{{"_pairableHueBridges", json::array()}}), empty.result);

  Run("_localActionConfiguration._addHueBridge", {{"_bridgeId", kBridge}});
  Outcome not_polled =
      Run("_localActionConfiguration._listPairableHueBridges", {});
  EXPECT_EQ("internal_error", not_polled.error.code);
  EXPECT_EQ("Hue bridge not polled yet", not_polled.error.message);

  Outcome pairing;
  Start("_localActionConfiguration._pairHueBridge", {{"_bridgeId", kBridge}},
        &pairing);
  http_.AnswerText(R"([{"success": {"username": "u"}}])");
  http_.AnswerText("{}");  // the first poll
  EXPECT_TRUE(Run("_localActionConfiguration._unpairHueBridge",
                  {{"_bridgeId", kBridge}})
                  .success);
  Outcome listed = Run("_localActionConfiguration._listPairableHueBridges", {});
  EXPECT_EQ((json{{"_pairableHueBridges", {kBridge}}}), listed.result);
  // The last poll's lights stay published.
  EXPECT_EQ(true, LastBridges()[0]["_bridgeReachable"]);
}

TEST_F(HueModuleTest, RestartReloadsTheFileAndKeepsTheFirstOfAnId) {
  ASSERT_TRUE(base::CreateDirectory(path_.parent_path()));
  ASSERT_TRUE(
      base::WriteFile(path_,
                      "bridge { bridge_id: \"B\" username: \"first\" "
                      "quillpane_control_enabled: true }\n"
                      "bridge { bridge_id: \"B\" username: \"second\" }\n"
                      "bridge { bridge_id: \"A\" }\n"));
  devices_.SetIpAddress("A", "192.168.86.41");
  devices_.SetIpAddress("B", "192.168.86.42");
  MakeModule();
  EXPECT_THAT(published_, IsEmpty());
  // Only the paired bridge polls.
  EXPECT_THAT(http_.Lines(),
              ElementsAre("GET http://192.168.86.42/api/first/lights (none)"));
  json bridges = module_->GetState()["_localActionConfiguration"]
                                    ["_hueBridgeConfiguration"]["_hueBridges"];
  ASSERT_EQ(2u, bridges.size());
  EXPECT_EQ("A", bridges[0]["_bridgeId"]);
  EXPECT_EQ(true, bridges[1]["_quillpaneControlPaired"]);
  EXPECT_EQ(true, bridges[1]["_quillpaneControlEnabled"]);

  Run("_localActionConfiguration._disableHueBridge", {{"_bridgeId", "A"}});
  Run("_localActionConfiguration._enableHueBridge", {{"_bridgeId", "A"}});
  EXPECT_EQ(
      "bridge {\n  bridge_id: \"A\"\n  username: \"\"\n"
      "  quillpane_control_enabled: true\n}\n"
      "bridge {\n  bridge_id: \"B\"\n  username: \"first\"\n"
      "  quillpane_control_enabled: true\n}\n",
      File());
}

// Every station id of the LAN could become a bridge: the module keeps a
// few, and a new one takes the place of one that holds nothing.
TEST_F(HueModuleTest, TheNumberOfBridgesIsBounded) {
  std::vector<std::string> ids;
  for (size_t i = 0; i <= kMaxHueBridges + 1; ++i) {
    ids.push_back("B" + std::to_string(i));
    devices_.SetIpAddress(ids.back(), "192.168.86." + std::to_string(50 + i));
  }
  MakeModule();
  for (size_t i = 0; i < kMaxHueBridges; ++i) {
    ASSERT_TRUE(
        Run("_localActionConfiguration._addHueBridge", {{"_bridgeId", ids[i]}})
            .success);
  }
  // B0 pairing, B1 enabled: B2 is the first that holds nothing.
  Outcome pairing;
  Start("_localActionConfiguration._pairHueBridge", {{"_bridgeId", ids[0]}},
        &pairing);
  ASSERT_TRUE(
      Run("_localActionConfiguration._enableHueBridge", {{"_bridgeId", ids[1]}})
          .success);
  ASSERT_TRUE(Run("_localActionConfiguration._addHueBridge",
                  {{"_bridgeId", ids[kMaxHueBridges]}})
                  .success);
  EXPECT_EQ(std::string::npos, File().find("\"B2\""));
  EXPECT_NE(std::string::npos, File().find("\"B0\""));
  EXPECT_EQ(kMaxHueBridges, LastBridges().size());
  // The pairing of B0 still ends, with its answer.
  http_.AnswerText(R"([{"success": {"username": "u0"}}])");
  EXPECT_TRUE(pairing.success);

  for (size_t i = 3; i <= kMaxHueBridges; ++i) {
    ASSERT_TRUE(Run("_localActionConfiguration._enableHueBridge",
                    {{"_bridgeId", ids[i]}})
                    .success);
  }
  const std::string file = File();
  Outcome full = Run("_localActionConfiguration._addHueBridge",
                     {{"_bridgeId", ids[kMaxHueBridges + 1]}});
  EXPECT_EQ("internal_error", full.error.code);
  EXPECT_EQ("Too many Hue bridges", full.error.message);
  EXPECT_EQ(file, File());

  // A file that names more keeps the bridges that hold something first.
  std::string text;
  for (int i = 0; i < 12; ++i) {
    text += "bridge { bridge_id: \"F" + std::to_string(i) + "\" }\n";
  }
  text += "bridge { bridge_id: \"Z\" username: \"z\" }\n";
  ASSERT_TRUE(base::WriteFile(path_, text));
  MakeModule();
  json bridges = module_->GetState()["_localActionConfiguration"]
                                    ["_hueBridgeConfiguration"]["_hueBridges"];
  ASSERT_EQ(kMaxHueBridges, bridges.size());
  EXPECT_EQ("Z", bridges.back()["_bridgeId"]);
  EXPECT_EQ(true, bridges.back()["_quillpaneControlPaired"]);
}

TEST_F(HueModuleTest, UnpairingGivesTheLightsBack) {
  AddPairedBridge();
  loop_.FastForwardBy(base::TimeDelta::Seconds(10));
  http_.AnswerText(R"({"1": {"name": "Lamp", "state": {"on": true}}})");
  ASSERT_TRUE(Run("_localActionConfiguration._unpairHueBridge",
                  {{"_bridgeId", kBridge}})
                  .success);
  EXPECT_EQ(json::array(), LastBridges()[0]["_lights"]);
  EXPECT_EQ(false, LastBridges()[0]["_quillpaneControlPaired"]);
}

TEST_F(HueModuleTest, UnreadableFilesLeaveWhatParsed) {
  ASSERT_TRUE(base::CreateDirectory(path_.parent_path()));
  ASSERT_TRUE(base::WriteFile(path_, "bridge { bridge_id: \"A\" }\nnonsense"));
  MakeModule();
  EXPECT_EQ(1u, module_
                    ->GetState()["_localActionConfiguration"]
                                ["_hueBridgeConfiguration"]["_hueBridges"]
                    .size());
  ASSERT_TRUE(base::WriteFile(path_, ""));
  MakeModule();
  EXPECT_EQ(0u, module_
                    ->GetState()["_localActionConfiguration"]
                                ["_hueBridgeConfiguration"]["_hueBridges"]
                    .size());
}

TEST_F(HueModuleTest, LightCommandsSendOnlyTheGivenParameters) {
  AddPairedBridge();
  const std::string lights = std::string(kApi) + "/user1/lights";
  const std::string groups = std::string(kApi) + "/user1/groups";
  struct Case {
    std::string command;
    json parameters;
    std::string request;
    json result;
  } cases[] = {
      {"_hueLocalAction._setLight",
       {{"_entityType", "light"}, {"_entityId", 1}},
       "PUT " + lights + "/1/state {}",
       json::object()},
      {"_hueLocalAction._setLight",
       {{"_entityType", "light"},
        {"_entityId", 2},
        {"_on", false},
        {"_brightness", 254},
        {"_hue", 46920},  // without _sat: dropped
        {"_colorCoordX", 0.3},
        {"_colorCoordY", 1},
        {"_colorTemperature", 400},
        {"_transitionTime", 4}},
       "PUT " + lights +
           R"(/2/state {"bri":254,"ct":400,"on":false,"transitiontime":4,"xy":[0.3,1.0]})",
       json::object()},
      {"_hueLocalAction._setLight",
       {{"_entityType", "group"},
        {"_entityId", 3},
        {"_hue", 46920},
        {"_sat", 254},
        {"_colorCoordX", 0.3},     // without Y: dropped
        {"_brightness", "high"}},  // not a number: ignored
       "PUT " + groups + R"(/3/action {"hue":46920,"sat":254})",
       json::object()},
      {"_hueLocalAction._setRecipe",
       {{"_recipe", "reading"}, {"_entityType", "group"}, {"_entityId", 0}},
       "PUT " + groups +
           R"(/0/action {"bri":254,"ct":346,"on":true,"xy":[0.4449,0.4066]})",
       json::object()},
      {"_hueLocalAction._setLightAttribute",
       {{"_lightId", 5}, {"_name", "Porch"}},
       "PUT " + lights + R"(/5 {"name":"Porch"})",
       json::object()},
      {"_hueLocalAction._recallScene",
       {{"_sceneId", "s-1"}},
       "PUT " + groups + R"(/0/action {"scene":"s-1"})",
       json::object()},
  };
  for (Case& test : cases) {
    test.parameters["_bridgeId"] = kBridge;
    Outcome outcome;
    Start(test.command, test.parameters, &outcome);
    ASSERT_THAT(http_.Lines(), ElementsAre(test.request)) << test.command;
    http_.AnswerText(R"([{"success": {}}])");
    EXPECT_TRUE(outcome.success) << test.request;
    EXPECT_EQ(test.result, outcome.result);
    http_.Clear();  // the poll that follows
  }

  Outcome get_lights;
  Start("_hueLocalAction._getLights", {{"_bridgeId", kBridge}}, &get_lights);
  ASSERT_THAT(http_.Lines(), ElementsAre("GET " + lights + " (none)"));
  http_.AnswerText(R"({"1": {"name": "Lamp", "uniqueid": "u",
      "state": {"on": true, "bri": 7, "xy": [0.5, 0.5], "reachable": true}}})");
  EXPECT_EQ((json{{"_lights",
                   {{{"_lightId", 1},
                     {"_uniqueId", "u"},
                     {"_name", "Lamp"},
                     {"_type", ""},
                     {"_modelId", ""},
                     {"_swversion", ""},
                     {"_on", true},
                     {"_brightness", 7},
                     {"_hue", 0},
                     {"_sat", 0},
                     {"_colorCoordX", 0.5},
                     {"_colorCoordY", 0.5},
                     {"_colorTemperature", 0},
                     {"_colorMode", ""},
                     {"_reachable", true}}}}}),
            get_lights.result);
  // The poll's change is published.
  ASSERT_FALSE(published_.empty());
  EXPECT_EQ(7, LastBridges()[0]["_lights"][0]["_brightness"]);

  Outcome scenes;
  Start("_hueLocalAction._getScenes", {{"_bridgeId", kBridge}}, &scenes);
  http_.AnswerText("{}");
  EXPECT_EQ((json{{"_scenes", json::array()}}), scenes.result);
}

TEST_F(HueModuleTest, LightCommandErrors) {
  AddPairedBridge();
  Run("_localActionConfiguration._disableHueBridge", {{"_bridgeId", kBridge}});
  devices_.SetIpAddress("KNOWN", "192.168.86.50");
  const json light = {
      {"_bridgeId", kBridge}, {"_entityType", "light"}, {"_entityId", 1}};
  json recipe = light;
  recipe["_recipe"] = "relax";
  struct Case {
    std::string command;
    json parameters;
    std::string message;
  } cases[] = {
      {"_hueLocalAction._setLight", {}, "Missing bridge ID"},
      {"_hueLocalAction._setLight",
       {{"_bridgeId", kBridge}},
       "Missing entity type"},
      {"_hueLocalAction._setLight",
       {{"_bridgeId", kBridge}, {"_entityType", "light"}, {"_entityId", "1"}},
       "Missing entity ID"},
      {"_hueLocalAction._setLight", light,
       "Bridge not enabled for quillpane control"},
      {"_hueLocalAction._getLights",
       {{"_bridgeId", kBridge}},
       "Bridge not enabled for quillpane control"},
      {"_hueLocalAction._setRecipe", recipe,
       "Bridge not enabled for quillpane control"},
      {"_hueLocalAction._setRecipe", light, "Missing recipe parameter"},
      {"_hueLocalAction._setLightAttribute",
       {{"_bridgeId", kBridge}},
       "Missing light ID"},
      {"_hueLocalAction._setLightAttribute",
       {{"_bridgeId", kBridge}, {"_lightId", 1}},
       "Missing light name"},
      {"_hueLocalAction._recallScene",
       {{"_bridgeId", kBridge}},
       "Missing scene ID"},
      {"_hueLocalAction._recallScene",
       {{"_bridgeId", "NOPE"}},
       "Invalid bridge ID - bridge not found"},
      // Known to the table but not a bridge: light commands create none.
      {"_hueLocalAction._getScenes",
       {{"_bridgeId", "KNOWN"}},
       "Invalid bridge ID - bridge not found"},
  };
  for (const Case& test : cases) {
    Outcome outcome = Run(test.command, test.parameters);
    EXPECT_TRUE(outcome.ran) << test.message;
    EXPECT_FALSE(outcome.success) << test.message;
    EXPECT_EQ("invalid_arguments", outcome.error.code) << test.message;
    EXPECT_EQ(test.message, outcome.error.message) << test.command;
    EXPECT_EQ(json::object(), outcome.result);
  }
  EXPECT_TRUE(http_.empty());
  EXPECT_EQ(1u, module_
                    ->GetState()["_localActionConfiguration"]
                                ["_hueBridgeConfiguration"]["_hueBridges"]
                    .size());

  // The disabled bridge still renames, lists scenes and recalls them.
  Outcome rename;
  Start("_hueLocalAction._setLightAttribute",
        {{"_bridgeId", kBridge}, {"_lightId", 1}, {"_name", "x"}}, &rename);
  Outcome scenes;
  Start("_hueLocalAction._getScenes", {{"_bridgeId", kBridge}}, &scenes);
  EXPECT_EQ(2u, http_.size());
  http_.Fail("7", "Couldn't connect to server");
  http_.AnswerText(R"({"error": {"description": "unauthorized user"}})");
  EXPECT_EQ("7", rename.error.code);
  EXPECT_EQ("Couldn't connect to server", rename.error.message);
  EXPECT_EQ("remote_error", scenes.error.code);
  EXPECT_EQ("unauthorized user", scenes.error.message);
}

TEST_F(HueModuleTest, LightControlSamples) {
  AddPairedBridge();
  Run("_hueLocalAction._setLight", {{"_bridgeId", kBridge},
                                    {"_entityType", "group"},
                                    {"_entityId", 1},
                                    {"_on", true},
                                    {"_brightness", 254},
                                    {"_sat", 254},
                                    {"_hue", 44982},
                                    {"_colorCoordX", 0.1},
                                    {"_colorCoordY", 0.2},
                                    {"_colorTemperature", 153}});
  EXPECT_THAT(metrics_.samples,
              ElementsAre("Actions.LocalActions.HueCommand 6 13",
                          "Actions.LocalActions.HueLightControlTarget 2 3",
                          "Actions.LocalActions.HueLightControlType 0 5",
                          "Actions.LocalActions.HueLightControlStatus 0 2",
                          "Actions.LocalActions.HueLightControlType 1 5",
                          "Actions.LocalActions.HueLightControlBrightness "
                          "100 0 100 20",
                          "Actions.LocalActions.HueLightControlType 2 5",
                          "Actions.LocalActions.HueLightControlColor 4 13",
                          "Actions.LocalActions.HueLightControlType 3 5",
                          "Actions.LocalActions.HueLightControlType 4 5"));
  metrics_.samples.clear();
  // Brightness at the ends of 32 bits, an unknown colour, an unknown target.
  Run("_hueLocalAction._setLight", {{"_bridgeId", "NOPE"},
                                    {"_entityType", "lamp"},
                                    {"_entityId", 1},
                                    {"_on", false},
                                    {"_brightness", 2147483647},
                                    {"_sat", 254},
                                    {"_hue", 46920}});
  EXPECT_THAT(metrics_.Of("Actions.LocalActions.HueLightControlTarget"),
              ElementsAre("0 3"));
  EXPECT_THAT(metrics_.Of("Actions.LocalActions.HueLightControlStatus"),
              ElementsAre("1 2"));
  EXPECT_THAT(metrics_.Of("Actions.LocalActions.HueLightControlBrightness"),
              ElementsAre("845466002 0 100 20"));
  EXPECT_THAT(metrics_.Of("Actions.LocalActions.HueLightControlColor"),
              ElementsAre("0 13"));
  metrics_.samples.clear();
  Run("_hueLocalAction._setLight", {{"_bridgeId", kBridge},
                                    {"_entityType", "light"},
                                    {"_entityId", 1},
                                    {"_brightness", 1}});
  EXPECT_THAT(metrics_.Of("Actions.LocalActions.HueLightControlBrightness"),
              ElementsAre("0 0 100 20"));

  metrics_.samples.clear();
  http_.Clear();
  Outcome recipe;
  Start("_hueLocalAction._setRecipe",
        {{"_bridgeId", kBridge},
         {"_recipe", "party"},
         {"_entityType", "light"},
         {"_entityId", 1}},
        &recipe);
  EXPECT_EQ("Invalid recipe: party", recipe.error.message);
  EXPECT_THAT(metrics_.samples,
              ElementsAre("Actions.LocalActions.HueCommand 8 13",
                          "Actions.LocalActions.HueLightControlTarget 1 3",
                          "Actions.LocalActions.HueLightControlRecipe 0 5"));
  metrics_.samples.clear();
  Run("_hueLocalAction._setRecipe", {{"_bridgeId", kBridge},
                                     {"_recipe", "energize"},
                                     {"_entityType", "light"},
                                     {"_entityId", 1}});
  EXPECT_THAT(metrics_.Of("Actions.LocalActions.HueLightControlRecipe"),
              ElementsAre("2 5"));
}

TEST_F(HueModuleTest, DiscoveryReports) {
  nupnp_.results = {{false, {}},
                    {false, {}},
                    {true, {{"ab12", "192.168.86.60"}, {"", "192.168.86.61"}}}};
  MakeModule();
  EXPECT_EQ(3, nupnp_.calls);
  EXPECT_EQ("192.168.86.60", devices_.GetIpAddress("AB12"));
  EXPECT_TRUE(
      Run("_localActionConfiguration._addHueBridge", {{"_bridgeId", "AB12"}})
          .success);
  EXPECT_NE(std::string::npos, File().find("bridge_id: \"AB12\""));

  // Three failures end the discovery for good.
  FakeNupnpClient failing;
  failing.results = {{false, {}}, {false, {}}, {false, {}}, {true, {}}};
  HueModule module(&http_, &devices_, &metrics_, &failing, &ssdp_, path_);
  EXPECT_EQ(3, failing.calls);

  SsdpDevice light;
  light.address = "192.168.86.70";
  light.server_tokens = {"Linux/3.14", "UPnP/1.0"};
  EXPECT_FALSE(ssdp_.Announce(light));
  SsdpDevice bridge = light;
  bridge.server_tokens.push_back("ipbridge/1.41.0");
  EXPECT_TRUE(ssdp_.Announce(bridge));  // taken, but without an id
  EXPECT_EQ(1u, module_
                    ->GetState()["_localActionConfiguration"]
                                ["_hueBridgeConfiguration"]["_hueBridges"]
                    .size());
  bridge.headers = {{"HUE-BRIDGEID", "cd34"}};
  EXPECT_TRUE(ssdp_.Announce(bridge));
  EXPECT_EQ("192.168.86.70", devices_.GetIpAddress("CD34"));
  EXPECT_EQ("CD34", LastBridges()[1]["_bridgeId"]);
}

}  // namespace
}  // namespace actions
}  // namespace quorvane
