// The nearhand binary on a private bus with the cloud-registration fake and
// the stand-in smart-light bridge: ExecuteCommand, cloud commands, the
// bridges' file and published state, and the requests the bridge receives.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "actions/local-actions/hue/hue_module.h"
#include "actions/local-actions/quorvane/action_dbus_service_adaptor.h"
#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/object_proxy.h"
#include "platform/metrics/metrics_library.h"
#include "platform/stavro/dbus/dbus_method_call.h"
#include "platform/stavro/variant_dictionary.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_hue_bridge.h"
#include "testing/fakes/fake_tessaly.h"
#include "testing/fakes/variant_text.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/privileged.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace actions {
namespace {

using aptest::FakeHueBridge;
using aptest::FakeTessaly;
using nlohmann::json;
using stavro::Any;
using stavro::VariantDictionary;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kBridge[] = "BRIDGE1";

struct Answer {
  bool ok = false;
  VariantDictionary results;
  std::string domain;
  std::string code;
  std::string message;
};

// A loopback address of this test process alone, so that tests running at
// once each have port 80 of their own.
std::string UniqueLoopbackAddress() {
  const unsigned pid = static_cast<unsigned>(getpid());
  return "127." + std::to_string(10 + (pid / 62500) % 240) + "." +
         std::to_string((pid / 250) % 250 + 1) + "." +
         std::to_string(pid % 250 + 1);
}

class NearhandTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    root_ = std::make_unique<aptest::TempFilesystemRoot>();
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
  }

  void TearDown() override {
    nearhand_.Terminate();
    bus_->ShutdownAndBlock();
    fakes_process_.Terminate();
    unsetenv(FakeHueBridge::kAddressVariable);
    root_.reset();
    aptest::PrivateBusTest::TearDown();
  }

  // The fakes; with the bridge (port 80: root only) when |bridge|, listed
  // as the station kBridge in the cloud state, with |lights| generated
  // lights instead of its own three when given.
  void StartFakes(bool bridge, const std::string& lights = "") {
    std::vector<std::string> fakes = {FakeTessaly::kName};
    if (bridge) {
      if (geteuid() != 0) {
        AP_SKIP_WITHOUT_PRIVILEGE("the stand-in bridge listens on port 80");
        return;
      }
      address_ = UniqueLoopbackAddress();
      setenv(FakeHueBridge::kAddressVariable, address_.c_str(), 1);
      if (!lights.empty())
        setenv(FakeHueBridge::kLightsVariable, lights.c_str(), 1);
      fakes.push_back(FakeHueBridge::kName);
    }
    ASSERT_TRUE(aptest::StartFakes(&fakes_process_, bus_.get(), fakes));
    unsetenv(FakeHueBridge::kLightsVariable);
    fakes_ = std::make_unique<aptest::FakesClient>(bus_.get());
    if (bridge) SetStations({{kBridge, address_}});
  }

  void SetStations(
      const std::vector<std::pair<std::string, std::string>>& stations) {
    json list = json::array();
    for (const auto& [id, address] : stations) {
      list.push_back({{"_id", id}, {"_ipAddresses", {address}}});
    }
    ASSERT_TRUE(fakes_->CallFakeMethod(
        FakeTessaly::kControlPath, FakeTessaly::kControlInterface,
        "SetProperty",
        {"State", json{{"_apState", {{"_stations", list}}}}.dump()}));
  }

  void StartNearhand() {
    ASSERT_TRUE(fakes_->ClearRecord(FakeTessaly::kName));
    ASSERT_TRUE(
        nearhand_.Start({"/bin/sh", "-c",
                         std::string("exec '") + AP_NEARHAND_PATH + "' 2>>'" +
                             root_->Resolve("/nearhand.log") + "'"}));
    ASSERT_TRUE(aptest::RunLoopUntil([&] {
      return !bus_->GetServiceOwnerAndBlock(kLocalActionsServiceName).empty() ||
             !nearhand_.IsRunning();
    }));
    ASSERT_TRUE(nearhand_.IsRunning()) << Log();
    // Commands can depend on the cloud state's station list, which the
    // daemon reads when it meets the cloud daemon and publishes its own.
    ASSERT_TRUE(WaitForRecord(FakeTessaly::kName, "UpdateState"));
  }

  std::string Log() const {
    std::string log;
    base::ReadFileToString(base::FilePath(root_->Resolve("/nearhand.log")),
                           &log);
    return log;
  }

  Answer Execute(const std::string& command,
                 const VariantDictionary& parameters) {
    dbus::ObjectProxy* proxy = bus_->GetObjectProxy(
        kLocalActionsServiceName, dbus::ObjectPath(kLocalActionsManagerPath));
    stavro::ErrorPtr error;
    Answer answer;
    auto response = stavro::dbus_utils::CallMethodAndBlock(
        proxy, kLocalActionsManagerInterface, "ExecuteCommand", &error, command,
        parameters);
    answer.ok = response && stavro::dbus_utils::ExtractMethodCallResults(
                                response.get(), &error, &answer.results);
    if (!answer.ok && error) {
      answer.domain = error->GetDomain();
      answer.code = error->GetCode();
      answer.message = error->GetMessage();
    }
    return answer;
  }

  std::string File() const {
    std::string text;
    return base::ReadFileToString(
               base::FilePath(root_->Resolve(kHueConfigurationPath)), &text)
               ? text
               : "(missing)";
  }

  // The samples of |name| sent so far, once there are |count| of them (the
  // daemon sends them after its reply).
  std::vector<std::string> Samples(const std::string& name,
                                   size_t count = 0) const {
    std::vector<std::string> samples;
    aptest::RunLoopUntil([&] {
      samples = ReadSamples(name);
      return samples.size() >= count;
    });
    return samples;
  }
  std::vector<std::string> ReadSamples(const std::string& name) const {
    std::vector<metrics::MetricSample> samples;
    metrics::ReadMetricsEvents(
        base::FilePath(root_->Resolve(metrics::kMetricsEventsPath)), &samples);
    std::vector<std::string> result;
    for (const auto& sample : samples) {
      if (sample.name == name) result.push_back(std::to_string(sample.sample));
    }
    return result;
  }

  // Lines of |fake|'s record that begin with |prefix|.
  std::vector<std::string> Record(const std::string& fake,
                                  const std::string& prefix = "") {
    std::vector<std::string> lines;
    for (const std::string& line : fakes_->GetRecord(fake)) {
      if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  // Waits until |fake| recorded a line beginning with |prefix|.
  bool WaitForRecord(const std::string& fake, const std::string& prefix,
                     size_t count = 1) {
    return aptest::RunLoopUntil(
        [&] { return Record(fake, prefix).size() >= count; });
  }

  base::MessageLoop loop_;
  std::unique_ptr<aptest::TempFilesystemRoot> root_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_process_;
  std::unique_ptr<aptest::FakesClient> fakes_;
  aptest::ChildProcess nearhand_;
  std::string address_;
};

TEST_F(NearhandTest, ExecuteCommandRefusals) {
  StartFakes(false);
  StartNearhand();
  Answer unknown = Execute("_hueLocalAction._dance", {});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ("actions", unknown.domain);
  EXPECT_EQ("invalid_arguments", unknown.code);
  EXPECT_EQ("Unknown command", unknown.message);
  EXPECT_FALSE(Execute("_hueLocalAction._setlight", {}).ok);  // exact names
  EXPECT_THAT(Samples("Actions.LocalActions.CommandResult"), IsEmpty());

  // A parameter of a type no module reads.
  Answer unsupported = Execute("_localActionConfiguration._addHueBridge",
                               {{"_bridgeId", Any(uint32_t{7})}});
  EXPECT_EQ("actions", unsupported.domain);
  EXPECT_EQ("invalid_arguments", unsupported.code);

  Answer missing = Execute("_localActionConfiguration._addHueBridge", {});
  EXPECT_EQ("actions", missing.domain);
  EXPECT_EQ("invalid_arguments", missing.code);
  EXPECT_EQ("Missing bridge ID", missing.message);

  Answer not_found = Execute("_localActionConfiguration._addHueBridge",
                             {{"_bridgeId", Any(std::string(kBridge))}});
  EXPECT_EQ("Invalid bridge ID - bridge not found", not_found.message);
  EXPECT_EQ(File(), "(missing)");

  Answer empty_list =
      Execute("_localActionConfiguration._listPairableHueBridges", {});
  ASSERT_TRUE(empty_list.ok);
  EXPECT_EQ((VariantDictionary{{"_pairableHueBridges", std::vector<Any>()}}),
            empty_list.results);
  EXPECT_THAT(Samples("Actions.LocalActions.CommandResult", 3),
              ElementsAre("2", "2", "1"));
  EXPECT_TRUE(nearhand_.IsRunning());
}

TEST_F(NearhandTest, CloudCommandsRunWhileQueued) {
  StartFakes(false);
  SetStations({{kBridge, "192.168.86.40"}});
  StartNearhand();
  ASSERT_TRUE(fakes_->AddTessalyCommand("c0",
                                        "_localActionConfiguration."
                                        "_addHueBridge",
                                        "inProgress",
                                        {{"_bridgeId", Any(kBridge)}}));
  ASSERT_TRUE(fakes_->AddTessalyCommand(
      "c1", "_apConfiguration._setRuntimeFlag", "queued", {}));
  ASSERT_TRUE(fakes_->AddTessalyCommand("c2",
                                        "_localActionConfiguration."
                                        "_addHueBridge",
                                        "queued", {}));
  ASSERT_TRUE(WaitForRecord(FakeTessaly::kName, "Abort c2"));
  EXPECT_THAT(Record(FakeTessaly::kName, "Abort"),
              ElementsAre("Abort c2 invalid_arguments Missing bridge ID"));

  ASSERT_TRUE(fakes_->AddTessalyCommand(
      "c3", "_localActionConfiguration._addHueBridge", "queued",
      {{"_bridgeId", Any(std::string(kBridge))}}));
  ASSERT_TRUE(WaitForRecord(FakeTessaly::kName, "Complete c3"));
  EXPECT_THAT(Record(FakeTessaly::kName, "Complete"),
              ElementsAre("Complete c3 {}"));
  ASSERT_TRUE(fakes_->AddTessalyCommand(
      "c4", "_localActionConfiguration._listPairableHueBridges", "queued", {}));
  ASSERT_TRUE(WaitForRecord(FakeTessaly::kName, "Abort c4"));
  EXPECT_THAT(Record(FakeTessaly::kName, "Abort c4"),
              ElementsAre("Abort c4 internal_error Hue bridge not polled yet"));
  // Nothing for the command that was in progress, nor another daemon's.
  EXPECT_THAT(Record(FakeTessaly::kName, "Complete c0"), IsEmpty());
  EXPECT_THAT(Record(FakeTessaly::kName, "Abort c1"), IsEmpty());
  EXPECT_THAT(Samples("Actions.LocalActions.CommandResult", 3),
              ElementsAre("2", "1", "3"));

  // The bridge was published with the state of every module.
  EXPECT_THAT(Record(FakeTessaly::kName, "UpdateState"),
              Contains("UpdateState _localActionConfiguration"));
  std::vector<Any> values = fakes_->GetRecordedValues(FakeTessaly::kName);
  ASSERT_FALSE(values.empty());
  EXPECT_THAT(aptest::VariantText(values.back()), HasSubstr(kBridge));
}

TEST_F(NearhandTest, BridgesAreAddedOnceAndKeptAcrossRestarts) {
  StartFakes(false);
  SetStations({{kBridge, "192.168.86.40"}, {"A0", "192.168.86.41"}});
  StartNearhand();
  ASSERT_TRUE(Execute("_localActionConfiguration._addHueBridge",
                      {{"_bridgeId", Any(std::string(kBridge))}})
                  .ok);
  ASSERT_TRUE(Execute("_localActionConfiguration._enableHueBridge",
                      {{"_bridgeId", Any(std::string("A0"))}})
                  .ok);
  const std::string file = File();
  EXPECT_EQ(
      "bridge {\n  bridge_id: \"A0\"\n  username: \"\"\n"
      "  quillpane_control_enabled: true\n}\n"
      "bridge {\n  bridge_id: \"BRIDGE1\"\n  username: \"\"\n"
      "  quillpane_control_enabled: false\n}\n",
      file);
  struct stat info;
  ASSERT_EQ(0, stat(root_->Resolve(kHueConfigurationPath).c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);

  ASSERT_TRUE(
      base::DeleteFile(base::FilePath(root_->Resolve(kHueConfigurationPath))));
  ASSERT_TRUE(Execute("_localActionConfiguration._addHueBridge",
                      {{"_bridgeId", Any(std::string(kBridge))}})
                  .ok);
  EXPECT_EQ(File(), "(missing)");

  ASSERT_TRUE(root_->WriteFile(kHueConfigurationPath, file));
  nearhand_.Terminate();
  // The cloud no longer lists the bridges; the file still does.
  SetStations({});
  StartNearhand();
  Answer disabled = Execute("_hueLocalAction._getLights",
                            {{"_bridgeId", Any(std::string(kBridge))}});
  EXPECT_EQ("Bridge not enabled for quillpane control", disabled.message);
  Answer no_user = Execute("_hueLocalAction._getLights",
                           {{"_bridgeId", Any(std::string("A0"))}});
  EXPECT_EQ("Bridge user not created", no_user.message);
}

// The cloud daemon's state changes between its answer to nearhand's first
// read and nearhand's listening for changes (here after a restart, with
// nothing in nearhand's own state to change): the station list nearhand
// uses is the new one all the same.
TEST_F(NearhandTest, AStationListChangedBeforeListeningIsNotMissed) {
  StartFakes(false);
  SetStations({});
  StartNearhand();
  const VariantDictionary add = {{"_bridgeId", Any(std::string(kBridge))}};
  EXPECT_EQ("Invalid bridge ID - bridge not found",
            Execute("_localActionConfiguration._addHueBridge", add).message);
  nearhand_.Terminate();

  dbus::ObjectProxy* manager = bus_->GetObjectProxy(
      FakeTessaly::kService, dbus::ObjectPath(FakeTessaly::kManagerPath));
  stavro::ErrorPtr error;
  auto response = stavro::dbus_utils::CallMethodAndBlock(
      manager, FakeTessaly::kManagerInterface, "GetState", &error);
  std::string text;
  ASSERT_TRUE(response && stavro::dbus_utils::ExtractMethodCallResults(
                              response.get(), &error, &text));
  json state = json::parse(text);
  state["_apState"]["_stations"] =
      json::array({{{"_id", kBridge}, {"_ipAddresses", {"192.168.86.40"}}}});
  ASSERT_TRUE(fakes_->CallFakeMethod(FakeTessaly::kControlPath,
                                     FakeTessaly::kControlInterface,
                                     "SetStateAfterRead", {state.dump()}));
  StartNearhand();
  const Answer added = Execute("_localActionConfiguration._addHueBridge", add);
  EXPECT_TRUE(added.ok) << added.message << "\n" << Log();
}

TEST_F(NearhandTest, SmartLightsOnTheStandInBridge) {
  StartFakes(true);
  if (IsSkipped() || HasFatalFailure()) return;
  StartNearhand();
  const Any bridge_id = Any(std::string(kBridge));

  ASSERT_TRUE(
      fakes_->SetValue(FakeHueBridge::kName, "link_button", "released"));
  Answer refused = Execute("_localActionConfiguration._pairHueBridge",
                           {{"_bridgeId", bridge_id}});
  EXPECT_EQ("remote_error", refused.code);
  EXPECT_EQ("link button not pressed", refused.message);
  ASSERT_TRUE(fakes_->SetValue(FakeHueBridge::kName, "link_button", "pressed"));
  ASSERT_TRUE(Execute("_localActionConfiguration._pairHueBridge",
                      {{"_bridgeId", bridge_id}})
                  .ok)
      << Log();
  EXPECT_NE(std::string::npos, File().find("username: \"fake-user-1\""));
  // Paired, enabled and polled at once.
  ASSERT_TRUE(
      WaitForRecord(FakeHueBridge::kName, "GET /api/fake-user-1/lights"));
  EXPECT_THAT(Record(FakeHueBridge::kName, "POST"),
              ElementsAre(R"(POST /api {"devicetype":"tarn-well#"})",
                          R"(POST /api {"devicetype":"tarn-well#"})"));
  // The credential stays out of the log.
  EXPECT_EQ(std::string::npos, Log().find("fake-user-1")) << Log();
  fakes_->ClearRecord(FakeHueBridge::kName);
  EXPECT_TRUE(Execute("_localActionConfiguration._pairHueBridge",
                      {{"_bridgeId", bridge_id}})
                  .ok);

  Answer lights =
      Execute("_hueLocalAction._getLights", {{"_bridgeId", bridge_id}});
  ASSERT_TRUE(lights.ok) << lights.message;
  const auto* list =
      lights.results["_lights"].GetPtr<std::vector<VariantDictionary>>();
  ASSERT_TRUE(list);
  ASSERT_EQ(3u, list->size());
  EXPECT_EQ(Any(int32_t{1}), (*list)[0].at("_lightId"));
  EXPECT_EQ(Any(int32_t{10}), (*list)[1].at("_lightId"));  // "10" before "2"
  EXPECT_EQ(Any(std::string("Porch")), (*list)[1].at("_name"));

  const std::string user = "/api/fake-user-1";
  struct Case {
    std::string command;
    VariantDictionary parameters;
    std::string request;
  } cases[] = {
      {"_hueLocalAction._setLight",
       {{"_entityType", Any(std::string("light"))},
        {"_entityId", Any(int32_t{2})},
        {"_on", Any(true)},
        {"_brightness", Any(int32_t{200})},
        {"_hue", Any(int32_t{9373})}},
       "PUT " + user + R"(/lights/2/state {"bri":200,"on":true})"},
      {"_hueLocalAction._setLight",
       {{"_entityType", Any(std::string("group"))},
        {"_entityId", Any(int32_t{0})},
        {"_colorCoordX", Any(0.25)},
        {"_colorCoordY", Any(0.5)}},
       "PUT " + user + R"(/groups/0/action {"xy":[0.25,0.5]})"},
      {"_hueLocalAction._setRecipe",
       {{"_recipe", Any(std::string("energize"))},
        {"_entityType", Any(std::string("light"))},
        {"_entityId", Any(int32_t{1})}},
       "PUT " + user +
           R"(/lights/1/state {"bri":254,"ct":156,"on":true,"xy":[0.3151,0.3252]})"},
      {"_hueLocalAction._setLightAttribute",
       {{"_lightId", Any(int32_t{10})}, {"_name", Any(std::string("Gate"))}},
       "PUT " + user + R"(/lights/10 {"name":"Gate"})"},
      {"_hueLocalAction._recallScene",
       {{"_sceneId", Any(std::string("4e1c-relax"))}},
       "PUT " + user + R"(/groups/0/action {"scene":"4e1c-relax"})"},
  };
  for (Case& test : cases) {
    test.parameters["_bridgeId"] = bridge_id;
    fakes_->ClearRecord(FakeHueBridge::kName);
    Answer answer = Execute(test.command, test.parameters);
    EXPECT_TRUE(answer.ok) << test.request << ": " << answer.message;
    EXPECT_TRUE(answer.results.empty());
    EXPECT_THAT(Record(FakeHueBridge::kName, "PUT"), ElementsAre(test.request));
  }

  Answer scenes =
      Execute("_hueLocalAction._getScenes", {{"_bridgeId", bridge_id}});
  ASSERT_TRUE(scenes.ok);
  EXPECT_EQ(R"({"_scenes": [{"_name": "Relax", "_sceneId": "4e1c-relax"}, )"
            R"({"_name": "Read", "_sceneId": "9a2b-read"}]})",
            aptest::VariantText(scenes.results));

  // The bridge's own errors and a disabled bridge.
  Answer missing_light = Execute("_hueLocalAction._setLight",
                                 {{"_bridgeId", bridge_id},
                                  {"_entityType", Any(std::string("light"))},
                                  {"_entityId", Any(int32_t{7})}});
  EXPECT_EQ("remote_error", missing_light.code);
  EXPECT_EQ("resource, /lights/7/state, not available", missing_light.message);
  ASSERT_TRUE(Execute("_localActionConfiguration._disableHueBridge",
                      {{"_bridgeId", bridge_id}})
                  .ok);
  fakes_->ClearRecord(FakeHueBridge::kName);
  for (const char* command :
       {"_hueLocalAction._setLight", "_hueLocalAction._getLights",
        "_hueLocalAction._setRecipe"}) {
    Answer answer =
        Execute(command, {{"_bridgeId", bridge_id},
                          {"_recipe", Any(std::string("relax"))},
                          {"_entityType", Any(std::string("light"))},
                          {"_entityId", Any(int32_t{1})}});
    EXPECT_EQ("Bridge not enabled for quillpane control", answer.message)
        << command;
  }
  EXPECT_TRUE(
      Execute("_hueLocalAction._getScenes", {{"_bridgeId", bridge_id}}).ok);
  EXPECT_THAT(Record(FakeHueBridge::kName, "PUT"), IsEmpty());

  // An HTML answer is a failed poll: the lights are emptied. A rename polls
  // at once.
  ASSERT_TRUE(fakes_->Script(FakeHueBridge::kName, "lights",
                             "reply:200:<html>busy</html>"));
  fakes_->ClearRecord(FakeTessaly::kName);
  ASSERT_TRUE(Execute("_hueLocalAction._setLightAttribute",
                      {{"_bridgeId", bridge_id},
                       {"_lightId", Any(int32_t{1})},
                       {"_name", Any(std::string("Desk"))}})
                  .ok);
  ASSERT_TRUE(WaitForRecord(FakeTessaly::kName, "UpdateState"));
  std::vector<Any> states = fakes_->GetRecordedValues(FakeTessaly::kName);
  EXPECT_THAT(aptest::VariantText(states.back()),
              HasSubstr(R"("_bridgeReachable": false, "_lights": [])"));
  EXPECT_THAT(Samples("Actions.LocalActions.HueLightControlRecipe"),
              ElementsAre("2"));
  EXPECT_THAT(Samples("Actions.LocalActions.HuePairingResult"),
              ElementsAre("1", "0"));
}

// A bridge with more lights than a bridge holds (a LAN device posing as
// one) is published and answered with the lights one would hold.
TEST_F(NearhandTest, ALargeBridgeIsCutToWhatABridgeHolds) {
  StartFakes(true, "300");
  if (IsSkipped() || HasFatalFailure()) return;
  StartNearhand();
  const Any bridge_id = Any(std::string(kBridge));
  ASSERT_TRUE(Execute("_localActionConfiguration._pairHueBridge",
                      {{"_bridgeId", bridge_id}})
                  .ok)
      << Log();
  Answer lights =
      Execute("_hueLocalAction._getLights", {{"_bridgeId", bridge_id}});
  ASSERT_TRUE(lights.ok) << lights.message;
  const auto* list =
      lights.results["_lights"].GetPtr<std::vector<VariantDictionary>>();
  ASSERT_TRUE(list);
  EXPECT_EQ(kMaxLightsPerBridge, list->size());

  // The published state holds the same, once the first poll is in.
  std::string state;
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    for (const Any& value : fakes_->GetRecordedValues(FakeTessaly::kName)) {
      state = aptest::VariantText(value);
      if (state.find("\"_lightId\"") != std::string::npos) return true;
    }
    return false;
  }));
  size_t published = 0;
  for (size_t at = state.find("\"_lightId\""); at != std::string::npos;
       at = state.find("\"_lightId\"", at + 1)) {
    ++published;
  }
  EXPECT_EQ(kMaxLightsPerBridge, published);
  EXPECT_TRUE(nearhand_.IsRunning());
}

}  // namespace
}  // namespace actions
}  // namespace quorvane
