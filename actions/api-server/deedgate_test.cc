// deedgate behind the real web router, with the real controller (which
// publishes the guest network as cloud state) and the real cloud actions
// daemon, and the fakes program's cloud-registration daemon, local actions
// daemon and cloud services on a private bus.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "actions/cloud-actions/cloud_actions_service.h"
#include "ap-daemons/common/controller_configuration_proxy.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/file_util.h"
#include "platform/base/log_rate_limit.h"
#include "platform/base/message_loop.h"
#include "platform/base/sha256.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/exported_object.h"
#include "platform/dbus/exported_object_manager.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "platform/stavro/dbus/data_serialization.h"
#include "testing/child_process.h"
#include "testing/controller_node.h"
#include "testing/fakes/fake_cloud_http.h"
#include "testing/fakes/fake_hue_bridge.h"
#include "testing/fakes/fake_local_actions.h"
#include "testing/fakes/fake_tessaly.h"
#include "testing/fakes_client.h"
#include "testing/http_client.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"
#include "testing/web_router_process.h"

namespace quorvane {
namespace actions {
namespace {

namespace cloud = org::salvetto::actions::CloudActions;
using aptest::FakeCloudHttp;
using aptest::FakeLocalActions;
using aptest::FakeTessaly;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kSalt[] = "0123456789abcdef";
// The bridge shared with the guest network, and one that is not.
constexpr char kSharedMac[] = "aa:bb:cc:dd:ee:01";
constexpr char kGuestPsk[] = "guest-passphrase";
constexpr char kOtherBridge[] = "0FF1CE";

std::string StationId(const std::string& mac) {
  std::string hex = mac;
  hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
  return base::ToUpperASCII(
      base::HexEncode(base::SHA256HashString(kSalt + hex)));
}

class DeedgateTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    root_ = std::make_unique<aptest::TempFilesystemRoot>();
    ASSERT_TRUE(root_->WriteFile("/etc/lsb-release",
                                 "QUORVANE_RELEASE_VERSION=1.2.3\n"
                                 "QUORVANE_RELEASE_TRACK=stable-channel\n"));
    ASSERT_TRUE(root_->WriteFile("/var/lib/ap/monitor/station_id_salt", kSalt));
    ASSERT_TRUE(
        root_->WriteFile("/bin/is-developer-device", "#!/bin/sh\nexit 1\n"));
    ASSERT_TRUE(base::SetPosixFilePermissions(
        base::FilePath(root_->Resolve("/bin/is-developer-device")), 0755));
    const char* path = getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", (root_->Resolve("/bin") + ":" + old_path_).c_str(), 1);

    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    fakes_ = std::make_unique<aptest::FakesClient>(bus_.get());
    ASSERT_TRUE(
        router_.Start(AP_WEBROUTER_PATH, root_->Resolve("/webrouter.log")));
    std::vector<std::string> fakes = {FakeTessaly::kName, FakeCloudHttp::kName};
    if (with_nearhand_) {
      // The stand-in bridge on port 80 of a loopback address of this test
      // process alone.
      const unsigned pid = static_cast<unsigned>(getpid());
      bridge_address_ = "127." + std::to_string(10 + (pid / 62500) % 240) +
                        "." + std::to_string((pid / 250) % 250 + 1) + "." +
                        std::to_string(pid % 250 + 1);
      setenv(aptest::FakeHueBridge::kAddressVariable, bridge_address_.c_str(),
             1);
      fakes.push_back(aptest::FakeHueBridge::kName);
    } else {
      fakes.push_back(FakeLocalActions::kName);
    }
    controller_ = std::make_unique<aptest::ControllerNode>(root_.get());
    ASSERT_TRUE(
        controller_->Start(AP_HELMSMAN_PATH, AP_CONTROLLER_DEFAULTS_PBF, fakes))
        << controller_->error();
    ASSERT_NO_FATAL_FAILURE(SetWelcomeMat(true));

    std::string cloud_url;
    ASSERT_TRUE(base::ReadFileToString(
        base::FilePath(root_->Resolve(FakeCloudHttp::kUrlFile)), &cloud_url));
    actions_url_ = cloud_url + FakeCloudHttp::kActionsPathPrefix;
    ASSERT_TRUE(root_->WriteFile("/etc/ap/cloud_action.conf",
                                 "SMARTHOME_CLIENT_ID=id\n"
                                 "SMARTHOME_CLIENT_SECRET=secret\n"
                                 "SMARTHOME_SCOPE=scope\n"));
    ASSERT_TRUE(root_->WriteFile(
        "/etc/ap/oauth2.conf",
        "OAUTH2_TOKEN_URL=" + cloud_url + FakeCloudHttp::kTokenPath + "\n"));
    ASSERT_TRUE(root_->CreateDirectory("/var/lib/cloud_action"));
    ASSERT_NO_FATAL_FAILURE(Start(&skydeed_, AP_SKYDEED_PATH, "skydeed"));
    if (with_nearhand_) {
      ASSERT_NO_FATAL_FAILURE(Start(&nearhand_, AP_NEARHAND_PATH, "nearhand"));
    }
    ASSERT_NO_FATAL_FAILURE(Start(&deedgate_, AP_DEEDGATE_PATH, "deedgate"));
    // The last registration: on the guest network.
    ASSERT_TRUE(aptest::RunLoopUntil([&] {
      return Request("http-guest", "OPTIONS", "connected-devices").status ==
             200;
    })) << Log("deedgate");
  }

  void TearDown() override {
    deedgate_.Terminate();
    nearhand_.Terminate();
    skydeed_.Terminate();
    unsetenv(aptest::FakeHueBridge::kAddressVariable);
    router_.Stop();
    controller_.reset();
    if (bus_) bus_->ShutdownAndBlock();
    setenv("PATH", old_path_.c_str(), 1);
    root_.reset();
    aptest::PrivateBusTest::TearDown();
  }

  void Start(aptest::ChildProcess* process, const std::string& program,
             const std::string& name) {
    ASSERT_TRUE(
        process->Start({"/bin/sh", "-c",
                        "exec '" + program + "' 2>>'" +
                            root_->Resolve("/" + name + ".log") + "'"}));
  }

  std::string Log(const std::string& name) const {
    std::string log;
    base::ReadFileToString(base::FilePath(root_->Resolve("/" + name + ".log")),
                           &log);
    return log;
  }

  // Stores the welcome mat's switch, the guest passphrase and the shared
  // bridge in the controller, and waits until it published them.
  void SetWelcomeMat(bool enabled) {
    org::salvetto::ap::Controller::ConfigurationProxy proxy(bus_.get());
    std::vector<uint8_t> bytes;
    stavro::ErrorPtr error;
    ASSERT_TRUE(proxy.Get(&bytes, &error));
    ap::DeviceConfiguration configuration;
    ASSERT_TRUE(configuration.ParseFromArray(bytes.data(), bytes.size()));
    ap::GuestNetwork* guest = configuration.mutable_guest_network();
    guest->set_ssid("Guests");
    guest->set_psk(kGuestPsk);
    guest->mutable_welcome_mat()->set_enabled(enabled);
    guest->clear_shared_station();
    ap::GuestNetwork::SharedStation* station = guest->add_shared_station();
    station->set_mac_address(kSharedMac);
    station->set_welcome_mat_properties("lamp");
    const std::string text = configuration.SerializeAsString();
    ASSERT_TRUE(
        proxy.Set(std::vector<uint8_t>(text.begin(), text.end()), &error))
        << (error ? error->GetMessage() : "");
    ASSERT_TRUE(aptest::RunLoopUntil([&] {
      nlohmann::json state = CloudState();
      return state.contains(kWelcomeMatEnabled) &&
             state[kWelcomeMatEnabled] == enabled;
    })) << CloudState().dump();
  }

  nlohmann::json CloudState() {
    dbus::ObjectProxy* manager = bus_->GetObjectProxy(
        FakeTessaly::kService, dbus::ObjectPath(FakeTessaly::kManagerPath));
    dbus::MethodCall call(*manager, FakeTessaly::kManagerInterface, "GetState");
    std::unique_ptr<dbus::Response> response = manager->CallMethodAndBlock(
        &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);
    std::string text;
    if (response) dbus::MessageReader(response.get()).PopString(&text);
    return nlohmann::json::parse(text, nullptr, false);
  }

  // Publishes bridges as the local actions daemon does, and waits until
  // deedgate lists them (the welcome mat is on).
  void PublishBridges(const std::vector<std::string>& ids) {
    std::vector<stavro::VariantDictionary> bridges;
    for (const std::string& id : ids) {
      bridges.push_back({{"_bridgeId", id}, {"_quillpaneControlPaired", true}});
    }
    dbus::ObjectProxy* manager = bus_->GetObjectProxy(
        FakeTessaly::kService, dbus::ObjectPath(FakeTessaly::kManagerPath));
    dbus::MethodCall call(*manager, FakeTessaly::kManagerInterface,
                          "UpdateState");
    dbus::MessageWriter writer(&call);
    stavro::dbus_utils::AppendValueToWriter(
        &writer, stavro::VariantDictionary{
                     {"_localActionConfiguration._hueBridgeConfiguration",
                      stavro::VariantDictionary{{"_hueBridges", bridges}}}});
    ASSERT_TRUE(manager->CallMethodAndBlock(
        &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT));
    std::vector<std::string> listed;
    ASSERT_TRUE(aptest::RunLoopUntil([&] {
      listed = ListedBridges("http");
      return listed == ids;
    })) << listed.size();
  }

  // The ids of the bridges |protocol_handler|'s listing shows.
  std::vector<std::string> ListedBridges(const std::string& protocol_handler) {
    std::vector<std::string> ids;
    nlohmann::json listing = nlohmann::json::parse(
        Request(protocol_handler, "GET", "connected-devices").body, nullptr,
        false);
    if (!listing.is_object() || !listing["_hueBridges"].is_array()) return ids;
    for (const nlohmann::json& bridge : listing["_hueBridges"]) {
      ids.push_back(bridge.value("_bridgeId", ""));
    }
    return ids;
  }

  aptest::HttpResult Request(const std::string& protocol_handler,
                             const std::string& method, const std::string& path,
                             const std::string& body = "") {
    aptest::HttpRequest request;
    request.method = method;
    request.url = router_.Url(protocol_handler) + "/api/v1/" + path;
    request.headers = {"Host: localhost", "X-XSRF-Protection: 1"};
    request.body = body;
    return aptest::HttpFetch(request);
  }

  // The commands the local actions daemon got, from |from| on.
  std::vector<std::string> Executed() {
    std::vector<std::string> lines;
    for (const std::string& line : fakes_->GetRecord(FakeLocalActions::kName)) {
      if (line.rfind("ExecuteCommand ", 0) == 0)
        lines.push_back(line.substr(15));
    }
    return lines;
  }
  std::vector<std::string> QueuedCommands() {
    std::vector<std::string> lines;
    for (const std::string& line : fakes_->GetRecord(FakeTessaly::kName)) {
      if (line.rfind("AddCommand ", 0) == 0) lines.push_back(line.substr(11));
    }
    return lines;
  }

  static const nlohmann::json::json_pointer kWelcomeMatEnabled;

  std::unique_ptr<aptest::TempFilesystemRoot> root_;
  std::string old_path_;
  base::MessageLoop loop_;
  std::shared_ptr<dbus::Bus> bus_;
  std::unique_ptr<aptest::FakesClient> fakes_;
  aptest::WebRouterProcess router_;
  std::unique_ptr<aptest::ControllerNode> controller_;
  std::string actions_url_;
  // The real local actions daemon and the stand-in bridge instead of the
  // local actions fake.
  bool with_nearhand_ = false;
  std::string bridge_address_;
  aptest::ChildProcess nearhand_;
  aptest::ChildProcess skydeed_;
  aptest::ChildProcess deedgate_;
};

const nlohmann::json::json_pointer DeedgateTest::kWelcomeMatEnabled(
    "/_apConfiguration/_guestNetworkConfiguration/_welcomeMat/_enabled");

TEST_F(DeedgateTest, WelcomeMatOffClosesEverything) {
  PublishBridges({StationId(kSharedMac)});
  ASSERT_EQ(200, Request("http", "GET", "connected-devices").status);
  ASSERT_NO_FATAL_FAILURE(SetWelcomeMat(false));
  for (const char* handler : {"http", "http-guest"}) {
    SCOPED_TRACE(handler);
    for (const auto& [method, path] :
         std::vector<std::pair<std::string, std::string>>{
             {"OPTIONS", "connected-devices"},
             {"GET", "connected-devices"},
             {"POST", "connected-devices/hue:B:light:1/status/on"}}) {
      aptest::HttpResult result = Request(handler, method, path);
      EXPECT_EQ(401, result.status) << method << " " << path;
      EXPECT_EQ("{}", result.body);
    }
  }
  EXPECT_THAT(Executed(), IsEmpty());
}

// What a LAN client sends cannot bring the daemon down or fill the log.
TEST_F(DeedgateTest, HostileRequestsNeitherCrashNorFloodTheLog) {
  const std::string deep = R"({"url":"u","method":"POST","body":)" +
                           std::string(160000, '[') + std::string(160000, ']') +
                           "}";
  aptest::HttpResult result =
      Request("http", "POST", "cloud-devices/proxy", deep);
  EXPECT_EQ(400, result.status);
  EXPECT_EQ("Invalid request body content", result.body);

  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(401, Request("http", "PUT", "cloud-devices/proxy").status);
    ASSERT_EQ(
        404, Request("http", "POST", "connected-devices/hue:B:lamp:1/status/on")
                 .status);
  }
  const std::string log = Log("deedgate");
  auto count = [&](const std::string& text) {
    size_t lines = 0;
    for (size_t at = log.find(text); at != std::string::npos;
         at = log.find(text, at + 1)) {
      ++lines;
    }
    return lines;
  };
  EXPECT_EQ(logging::LogRateLimit::kBurst, count("not allowed")) << log;
  EXPECT_EQ(logging::LogRateLimit::kBurst, count("Invalid ID type")) << log;
  EXPECT_TRUE(deedgate_.IsRunning());
}

TEST_F(DeedgateTest, ListingAndDevicePaths) {
  aptest::HttpResult result = Request("http", "GET", "connected-devices");
  EXPECT_EQ(500, result.status);
  EXPECT_EQ("{}", result.body);

  PublishBridges({kOtherBridge, StationId(kSharedMac)});
  result = Request("http", "GET", "connected-devices");
  EXPECT_EQ(200, result.status);
  EXPECT_EQ(
      nlohmann::json(
          {{"_hueBridges",
            {{{"_bridgeId", kOtherBridge}, {"_quillpaneControlPaired", true}},
             {{"_bridgeId", StationId(kSharedMac)},
              {"_quillpaneControlPaired", true}}}}}),
      nlohmann::json::parse(result.body, nullptr, false));

  const std::pair<const char*, const char*> kNotFound[] = {
      {"POST", "connected-devices/"},
      {"POST", "connected-devices/hue:B"},
      {"POST", "connected-devices/hue:B:light:1/status/on/extra"},
      {"POST", "connected-devices/lifx:B:light:1/status/on"},
      {"POST", "connected-devices/hue:B:lamp:1/status/on"},
      {"GET", "connected-devices/hue:B/pair"},
  };
  for (const auto& [method, path] : kNotFound) {
    result = Request("http", method, path);
    EXPECT_EQ(404, result.status) << method << " " << path;
    EXPECT_EQ("{}", result.body);
  }
  result = Request("http", "POST", "connected-devices");
  EXPECT_EQ(405, result.status);
  result = Request("http", "OPTIONS", "connected-devices/hue:B/pair");
  EXPECT_EQ(200, result.status);
  EXPECT_EQ("POST", result.Header("Access-Control-Request-Method"));
  EXPECT_THAT(Executed(), IsEmpty());
}

// A listing reads the cloud state deedgate parsed when it last changed: no
// call to the cloud daemon, no parse of the whole state per request.
TEST_F(DeedgateTest, ListingsFollowTheCloudStateWithoutFetchingIt) {
  const std::string shared = StationId(kSharedMac);
  PublishBridges({shared});
  ASSERT_TRUE(fakes_->ClearRecord(FakeTessaly::kName));
  for (int i = 0; i < 10; ++i) {
    EXPECT_THAT(ListedBridges("http"), ElementsAre(shared));
    EXPECT_THAT(ListedBridges("http-guest"), ElementsAre(shared));
    EXPECT_EQ(200,
              Request("http-guest", "POST",
                      "connected-devices/hue:" + shared + ":light:1/status/on")
                  .status);
  }
  EXPECT_THAT(fakes_->GetRecord(FakeTessaly::kName),
              Not(Contains(HasSubstr("GetState"))));

  // A change reaches both listings.
  PublishBridges({kOtherBridge, shared});
  EXPECT_THAT(ListedBridges("http-guest"), ElementsAre(shared));
  PublishBridges({kOtherBridge});
  EXPECT_THAT(ListedBridges("http-guest"), IsEmpty());
  EXPECT_EQ(404, Request("http-guest", "POST",
                         "connected-devices/hue:" + std::string(kOtherBridge) +
                             ":light:1/status/on")
                     .status);
}

// A change of the cloud state made between the cloud daemon's answer to
// deedgate's first read and deedgate's listening for changes is listed all
// the same, with no later change to bring it.
TEST_F(DeedgateTest, AChangeBeforeListeningIsNotMissed) {
  const std::string shared = StationId(kSharedMac);
  PublishBridges({shared});
  deedgate_.Terminate();
  nlohmann::json state = CloudState();
  state["_localActionConfiguration"]["_hueBridgeConfiguration"]["_hueBridges"]
      .push_back(
          {{"_bridgeId", kOtherBridge}, {"_quillpaneControlPaired", true}});
  ASSERT_TRUE(fakes_->CallFakeMethod(FakeTessaly::kControlPath,
                                     FakeTessaly::kControlInterface,
                                     "SetStateAfterRead", {state.dump()}));
  ASSERT_NO_FATAL_FAILURE(Start(&deedgate_, AP_DEEDGATE_PATH, "deedgate"));
  std::vector<std::string> listed;
  EXPECT_TRUE(aptest::RunLoopUntil([&] {
    listed = ListedBridges("http");
    return listed == std::vector<std::string>{shared, kOtherBridge};
  })) << ::testing::PrintToString(listed)
      << Log("deedgate");
}

TEST_F(DeedgateTest, CommandsReachTheLocalActionsDaemon) {
  ASSERT_TRUE(fakes_->SetValue(FakeLocalActions::kName, "result",
                               R"({"_lights":[{"_lightId":1}],"a.b":true})"));
  const std::pair<const char*, const char*> kCases[] = {
      {"GET hue:B/lights", R"(_hueLocalAction._getLights {"_bridgeId": "B"})"},
      {"POST hue:B:light:3/status/on",
       R"(_hueLocalAction._setLight {"_bridgeId": "B", "_entityId": 3, )"
       R"("_entityType": "light", "_on": true})"},
      {"POST hue:B:group:1/brightness/128",
       R"(_hueLocalAction._setLight {"_bridgeId": "B", "_brightness": 128, )"
       R"("_entityId": 1, "_entityType": "group", "_transitionTime": 1})"},
      {"POST hue:B:light:2/color/xy:0.3:0.4",
       R"(_hueLocalAction._setLight {"_bridgeId": "B", "_colorCoordX": d:0.300000, )"
       R"("_colorCoordY": d:0.400000, "_entityId": 2, "_entityType": "light"})"},
      {"POST hue:B:group:0/recipe/R",
       R"(_hueLocalAction._setRecipe {"_bridgeId": "B", "_entityId": 0, )"
       R"("_entityType": "group", "_recipe": "R"})"},
      {"POST hue:B/pair",
       R"(_localActionConfiguration._pairHueBridge {"_bridgeId": "B"})"},
  };
  for (const auto& [request, executed] : kCases) {
    SCOPED_TRACE(request);
    ASSERT_TRUE(fakes_->ClearRecord(FakeLocalActions::kName));
    const std::string text = request;
    const size_t space = text.find(' ');
    aptest::HttpResult result =
        Request("http", text.substr(0, space),
                "connected-devices/" + text.substr(space + 1));
    EXPECT_EQ(200, result.status);
    // The result with its dotted key nested.
    EXPECT_EQ(R"({"_lights":[{"_lightId":1}],"a":{"b":true}})", result.body);
    EXPECT_THAT(Executed(), ElementsAre(executed));
  }

  ASSERT_TRUE(fakes_->Script(FakeLocalActions::kName, "ExecuteCommand",
                             "once:fail:invalid_arguments:Invalid bridge ID - "
                             "bridge not found"));
  aptest::HttpResult result =
      Request("http", "POST", "connected-devices/hue:B:light:1/status/on");
  EXPECT_EQ(404, result.status);
  EXPECT_EQ("{}", result.body);
  ASSERT_TRUE(fakes_->Script(FakeLocalActions::kName, "ExecuteCommand",
                             "once:fail:remote_error:bridge says no"));
  result = Request("http", "POST", "connected-devices/hue:B:light:1/status/on");
  EXPECT_EQ(500, result.status);
  EXPECT_EQ("{}", result.body);
}

TEST_F(DeedgateTest, PairingSharesTheBridgeWithGuests) {
  const std::string bridge = "NEWBRIDGE";
  aptest::HttpResult result = Request(
      "http", "POST", "connected-devices/hue:" + bridge + "/pair/autoshare");
  EXPECT_EQ(200, result.status);
  EXPECT_THAT(Executed(),
              ElementsAre(R"(_localActionConfiguration._pairHueBridge )"
                          R"({"_bridgeId": "NEWBRIDGE"})"));
  ASSERT_EQ(1u, QueuedCommands().size());
  nlohmann::json command =
      nlohmann::json::parse(QueuedCommands()[0], nullptr, false);
  EXPECT_EQ("_apConfiguration._configureGuestNetwork", command["name"]);
  const nlohmann::json& parameters = command["parameters"];
  EXPECT_EQ(kGuestPsk, parameters["_psk"]);
  EXPECT_EQ("Guests", parameters["_ssid"]);
  EXPECT_EQ(true, parameters["_welcomeMat"]["_enabled"]);
  EXPECT_EQ(nlohmann::json({{{"_id", StationId(kSharedMac)},
                             {"_welcomeMatProperties", "lamp"}},
                            {{"_id", bridge}, {"_welcomeMatProperties", ""}}}),
            parameters["_sharedStations"]);

  // Withdrawing a bridge that is not shared is fine, and queued all the same.
  result = Request("http", "POST",
                   "connected-devices/hue:" + std::string(kOtherBridge) +
                       "/unpair/autounshare");
  EXPECT_EQ(200, result.status);
  ASSERT_EQ(2u, QueuedCommands().size());
  command = nlohmann::json::parse(QueuedCommands()[1], nullptr, false);
  EXPECT_EQ(nlohmann::json({{{"_id", StationId(kSharedMac)},
                             {"_welcomeMatProperties", "lamp"}}}),
            command["parameters"]["_sharedStations"]);
  EXPECT_THAT(Executed().back(),
              HasSubstr("_unpairHueBridge {\"_bridgeId\": \"0FF1CE\"}"));
}

TEST_F(DeedgateTest, GuestsReachOnlyTheSharedBridges) {
  const std::string shared = StationId(kSharedMac);
  PublishBridges({kOtherBridge, shared});
  aptest::HttpResult result = Request("http-guest", "GET", "connected-devices");
  EXPECT_EQ(200, result.status);
  EXPECT_EQ(
      nlohmann::json(
          {{"_hueBridges",
            {{{"_bridgeId", shared}, {"_quillpaneControlPaired", true}}}}}),
      nlohmann::json::parse(result.body, nullptr, false));

  result = Request("http-guest", "POST",
                   "connected-devices/hue:" + std::string(kOtherBridge) +
                       ":light:1/status/on");
  EXPECT_EQ(404, result.status);
  EXPECT_THAT(Executed(), IsEmpty());
  result = Request("http-guest", "POST",
                   "connected-devices/hue:" + shared + ":light:1/status/on");
  EXPECT_EQ(200, result.status);
  EXPECT_THAT(Executed(), ElementsAre(HasSubstr("_hueLocalAction._setLight")));
  // Pairing is for the home network.
  result = Request("http-guest", "POST",
                   "connected-devices/hue:" + shared + "/pair");
  EXPECT_EQ(404, result.status);

  // The relay spends the device's credential: not for guests.
  result =
      Request("http-guest", "POST", "cloud-devices/proxy",
              R"({"url":")" + actions_url_ + R"(x","method":"GET","body":{}})");
  EXPECT_EQ(404, result.status);
  EXPECT_THAT(fakes_->GetRecord(FakeCloudHttp::kName), IsEmpty());
}

TEST_F(DeedgateTest, CloudRelay) {
  aptest::HttpResult result = Request("http", "GET", "cloud-devices/proxy");
  EXPECT_EQ(401, result.status);
  EXPECT_EQ("{}", result.body);

  const std::pair<const char*, const char*> kMissing[] = {
      {R"({"method":"GET","body":{}})", "Endpoint URL not specified"},
      {R"({"url":1,"method":"GET","body":{}})", "Endpoint URL not specified"},
      {R"({"url":"u","body":{}})", "Method not specified"},
      {R"({"url":"u","method":"GET"})", "Request body not specified"},
      {R"({"url":"u","method":"GET","body":[1]})",
       "Request body not specified"},
  };
  for (const auto& [body, message] : kMissing) {
    result = Request("http", "POST", "cloud-devices/proxy", body);
    EXPECT_EQ(400, result.status) << body;
    EXPECT_EQ(nlohmann::json({{"error_code", "invalid_arguments"},
                              {"error_message", message}}),
              nlohmann::json::parse(result.body, nullptr, false));
  }

  // Provisioned through the cloud, with the fake cloud's actions allowed.
  ASSERT_TRUE(fakes_->AddTessalyCommand(
      "set", "_cloudActionConfiguration._setCredential", "queued",
      {{"_authorizationCode", std::string("code")},
       {"_allowedEndpoints", std::vector<std::string>{actions_url_}}}));
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    for (const std::string& line : fakes_->GetRecord(FakeTessaly::kName)) {
      if (line.rfind("Complete set", 0) == 0) return true;
    }
    return false;
  })) << Log("skydeed");

  result = Request("http", "POST", "cloud-devices/proxy",
                   R"({"url":")" + actions_url_ +
                       R"(lights","method":"post","body":{"on":true}})");
  EXPECT_EQ(200, result.status);
  EXPECT_EQ(nlohmann::json({{"status_code", 200},
                            {"body", {{"served", "POST /actions/lights"}}}}),
            nlohmann::json::parse(result.body, nullptr, false));
  // The fake cloud speaks plain HTTP: the relay keeps the access token
  // for HTTPS endpoints (the cloud action relay's own tests show it sent
  // over TLS).
  EXPECT_THAT(fakes_->GetRecord(FakeCloudHttp::kName),
              Contains(R"(POST /actions/lights - {"on":true})"));

  ASSERT_TRUE(fakes_->Script(FakeCloudHttp::kName, "action",
                             "once:reply:404:{\"error\":\"gone\"}"));
  result = Request(
      "http", "POST", "cloud-devices/proxy",
      R"({"url":")" + actions_url_ + R"(lights","method":"GET","body":{}})");
  EXPECT_EQ(200, result.status);
  EXPECT_EQ(
      nlohmann::json({{"status_code", 404}, {"body", {{"error", "gone"}}}}),
      nlohmann::json::parse(result.body, nullptr, false));

  result = Request(
      "http", "POST", "cloud-devices/proxy",
      R"({"url":")" + actions_url_ + R"(lights","method":"PUT","body":{}})");
  EXPECT_EQ(400, result.status);
  EXPECT_EQ(nlohmann::json({{"error_code", "invalid_arguments"},
                            {"error_message", "Method PUT not supported"}}),
            nlohmann::json::parse(result.body, nullptr, false));

  skydeed_.Terminate();
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    return Request("http", "POST", "cloud-devices/proxy",
                   R"({"url":"u","method":"GET","body":{}})")
               .status == 500;
  }));
  result = Request("http", "POST", "cloud-devices/proxy",
                   R"({"url":"u","method":"GET","body":{}})");
  EXPECT_EQ(nlohmann::json(
                {{"error_code", "internal_error"},
                 {"error_message", "Cloud actions daemon is not running"}}),
            nlohmann::json::parse(result.body, nullptr, false));
}

class DeedgateWithNearhandTest : public DeedgateTest {
 protected:
  DeedgateWithNearhandTest() { with_nearhand_ = true; }
};

TEST_F(DeedgateWithNearhandTest, PairListAndControlABridge) {
  // The bridge is the station shared with guests; its address comes with
  // the station list of the cloud state, as the monitor publishes it.
  const std::string bridge = StationId(kSharedMac);
  dbus::ObjectProxy* manager = bus_->GetObjectProxy(
      FakeTessaly::kService, dbus::ObjectPath(FakeTessaly::kManagerPath));
  dbus::MethodCall call(*manager, FakeTessaly::kManagerInterface,
                        "UpdateState");
  dbus::MessageWriter writer(&call);
  stavro::dbus_utils::AppendValueToWriter(
      &writer, stavro::VariantDictionary{
                   {"_apState._stations",
                    std::vector<stavro::VariantDictionary>{
                        {{"_id", bridge},
                         {"_ipAddresses",
                          std::vector<std::string>{bridge_address_}}}}}});
  ASSERT_TRUE(manager->CallMethodAndBlock(
      &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT));

  aptest::HttpResult result;
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    result = Request("http", "POST",
                     "connected-devices/hue:" + bridge + "/pair/autoshare");
    return result.status == 200;
  })) << result.status
      << " " << Log("nearhand") << Log("deedgate");
  EXPECT_THAT(fakes_->GetRecord(aptest::FakeHueBridge::kName),
              Contains(HasSubstr("POST /api ")));
  // A pairing that took longer than the client waited on a loaded machine
  // was asked again above: each answered pairing queues its command.
  ASSERT_FALSE(QueuedCommands().empty());

  // nearhand publishes the paired bridge; the listing shows it, to guests
  // too, as it is shared with them.
  for (const char* handler : {"http", "http-guest"}) {
    ASSERT_TRUE(aptest::RunLoopUntil([&] {
      result = Request(handler, "GET", "connected-devices");
      return result.status == 200 &&
             result.body.find(bridge) != std::string::npos;
    })) << handler
        << " " << result.status << " " << result.body;
  }
  result = Request("http-guest", "POST",
                   "connected-devices/hue:" + bridge + ":light:1/status/on");
  EXPECT_EQ(200, result.status) << result.body << Log("nearhand");
  EXPECT_THAT(fakes_->GetRecord(aptest::FakeHueBridge::kName),
              Contains(HasSubstr("PUT /api/fake-user-1/lights/1/state")));
  // An unknown bridge, as nearhand reports it.
  result = Request("http", "POST", "connected-devices/hue:NOBRIDGE/pair");
  EXPECT_EQ(404, result.status);
}

}  // namespace
}  // namespace actions
}  // namespace quorvane
