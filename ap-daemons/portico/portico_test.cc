// The real portico behind the real web router, with the real helmsman and
// fakes of the connection manager, the cloud-registration daemon and the
// update engine, all on a private bus under a temporary filesystem root.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ap-daemons/common/controller_configuration_proxy.h"
#include "ap-daemons/portico/api_server_daemon.h"
#include "ap-daemons/portico/portico_process_test.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_path.h"
#include "platform/dbus/object_proxy.h"
#include "platform/metrics/metrics_library.h"
#include "testing/child_process.h"
#include "testing/controller_node.h"
#include "testing/fakes/fake_plovenix.h"
#include "testing/fakes/fake_tessaly.h"
#include "testing/fakes/fake_update_engine.h"
#include "testing/fakes/fake_update_manager.h"
#include "testing/fakes_client.h"
#include "testing/http_client.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"
#include "testing/web_router_process.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::HttpResult;
using nlohmann::json;

constexpr char kDevice[] = "org.salvetto.plovenix.Device";
constexpr char kService[] = "org.salvetto.plovenix.Service";
constexpr char kIPConfig[] = "org.salvetto.plovenix.IPConfig";

class PorticoTest : public PorticoProcessTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PorticoProcessTest::SetUp());
    plovenix_ = std::make_unique<aptest::PlovenixControl>(bus_.get());
  }

  // helmsman with every fake this endpoint family talks to.
  void StartNode() {
    ASSERT_NO_FATAL_FAILURE(StartController(
        {"plovenix", "tessaly", "update-engine", "update-manager"}));
    ASSERT_NO_FATAL_FAILURE(BuildWan());
    ASSERT_TRUE(
        fakes_client_->SetValue("update-engine", "last_checked", "100"));
  }

  // A WAN on wan0 as the connection manager shows it.
  void BuildWan() {
    ASSERT_TRUE(plovenix_->AddObject("/device/wan0", kDevice));
    ASSERT_TRUE(plovenix_->AddObject("/service/wan", kService));
    ASSERT_TRUE(plovenix_->AddObject("/ipconfig/wan", kIPConfig));
    Set("/device/wan0", "Ethernet.LinkUp", false);
    Set("/service/wan", "Device", dbus::ObjectPath("/device/wan0"));
    Set("/service/wan", "IPConfig", dbus::ObjectPath("/ipconfig/wan"));
    Set("/service/wan", "State", std::string("online"));
    Set("/ipconfig/wan", "Address", std::string("198.51.100.7"));
    Set("/ipconfig/wan", "Prefixlen", int32_t{24});
    Set("/ipconfig/wan", "Gateway", std::string("198.51.100.1"));
    Set("/ipconfig/wan", "Method", std::string("dhcp"));
    Set("/ipconfig/wan", "NameServers",
        std::vector<std::string>{"198.51.100.53", "198.51.100.54"});
    Set("/ipconfig/wan", "LeaseDurationSeconds", uint32_t{86400});
    Set("/", "ServiceCompleteList",
        std::vector<dbus::ObjectPath>{dbus::ObjectPath("/service/wan")});
    Set("/", "ConnectionState", std::string("online"));
  }

  // Changes a property and announces it, as the connection manager does.
  void Set(const std::string& path, const std::string& name,
           const stavro::Any& value) {
    ASSERT_TRUE(plovenix_->SetProperty(path, name, value));
  }
  bool CallUpdateEngine(const std::string& method) {
    return fakes_client_->CallFakeMethod(
        aptest::FakeUpdateEngine::kPath,
        aptest::FakeUpdateEngine::kControlInterface, method);
  }

  json GetJson(const std::string& path, long* status) {
    HttpResult result = Get("http", path);
    *status = result.status;
    json body = json::parse(result.body, nullptr, false);
    EXPECT_TRUE(body.is_object()) << result.body;
    return body;
  }

  std::string Settings() {
    std::string settings;
    base::ReadFileToString(
        root_->Resolve(std::string(aptest::ControllerNode::kStatelessRoot) +
                       "/settings"),
        &settings);
    return settings;
  }

  std::unique_ptr<aptest::PlovenixControl> plovenix_;
};

TEST_F(PorticoTest, RouteTable) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  ASSERT_NO_FATAL_FAILURE(StartPortico());
  const struct {
    const char* protocol_handler;
    const char* method;
    const char* path;
    bool served;
  } kRoutes[] = {
      {"http", "GET", "status", true},
      {"http", "POST", "status", false},
      {"http", "GET", "wan-configuration", true},
      {"http", "POST", "station-mode", true},
      {"http", "GET", "station-mode", false},
      {"http-guest", "GET", "status", false},
      {"http-guest", "GET", "wan-configuration", false},
      {"http-station-mode", "GET", "status", true},
      {"http-station-mode", "GET", "wan-configuration", false},
      {"http-station-mode", "POST", "station-mode", false},
      {"http", "POST", "register-device", true},
      {"http", "GET", "register-device", false},
      {"http", "POST", "set-led-state", true},
      {"http", "GET", "diagnostic-report", true},
      {"http", "POST", "diagnostic-report", false},
      {"http", "GET", "get-endorsement-information", true},
      {"http", "GET", "get-attestation-information", true},
      {"http", "POST", "prove-identity", true},
      {"http", "GET", "prove-identity", false},
      {"http", "GET", "welcome-mat", true},
      {"http-guest", "GET", "welcome-mat", true},
      {"http-guest", "GET", "diagnostic-report", false},
      {"http-station-mode", "GET", "diagnostic-report", true},
      {"http-station-mode", "GET", "welcome-mat", false},
      {"http-station-mode", "POST", "register-device", false},
  };
  for (const auto& route : kRoutes) {
    HttpResult result =
        Request(route.protocol_handler, route.method, route.path, "{}");
    EXPECT_EQ(result.status != 404, route.served)
        << route.protocol_handler << " " << route.method << " " << route.path
        << ": " << result.status;
  }
  // wan-configuration and developer-configuration take every method at the
  // router and refuse the ones they do not handle themselves.
  for (const char* path : {"wan-configuration", "developer-configuration"}) {
    for (const char* method : {"PUT", "DELETE", "PATCH"}) {
      HttpResult result = Request("http", method, path, "{}");
      EXPECT_EQ(result.status, 400) << method << " " << path;
      EXPECT_EQ(result.body, "{}") << method << " " << path;
    }
  }
}

TEST_F(PorticoTest, StatusSections) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  ASSERT_NO_FATAL_FAILURE(StartPortico());
  long status = 0;
  json all = GetJson("status", &status);
  EXPECT_EQ(status, 200) << all.dump() << Log();
  EXPECT_EQ(all["software"], json::parse(R"({
      "updateProgress": 0, "updateStatus": "idle", "updateNewVersion": "",
      "softwareVersion": "1.2.3", "updateChannel": "beta-channel",
      "updateRequired": false})"));
  json system = all["system"];
  EXPECT_TRUE(system["uptime"].is_number_integer());
  system.erase("uptime");
  // The tool's output and the file are reported as they are.
  EXPECT_EQ(system, json::parse(R"({
      "hardwareId": "QUORVANE TEST 1234\n", "countryCode": "us",
      "modelId": "fake-model", "groupRole": "none", "lan0Link": true})"));
  EXPECT_EQ(all["wan"], json::parse(R"({
      "ethernetLink": false, "ipAddress": true, "captivePortal": false,
      "online": true, "pppoeDetected": false,
      "localIpAddress": "198.51.100.7", "ipPrefixLength": 24,
      "gatewayIpAddress": "198.51.100.1", "ipMethod": "dhcp",
      "nameServers": ["198.51.100.53", "198.51.100.54"],
      "leaseDurationSeconds": 86400, "invalidCredentials": false})"));
  EXPECT_EQ(all["setupNetwork"],
            json::parse(R"({"ssid": "Setup-1234", "psk": "setuppassphrase"})"));

  const struct {
    const char* query;
    std::vector<std::string> sections;
  } kQueries[] = {
      {"?type=system", {"system"}},
      {"?type=software&type=wan", {"software", "wan"}},
      {"?type=setupNetwork&type=bogus", {"setupNetwork"}},
      {"?type=bogus", {}},
  };
  for (const auto& query : kQueries) {
    json answer = GetJson(std::string("status") + query.query, &status);
    EXPECT_EQ(status, 200) << query.query;
    std::vector<std::string> sections;
    for (const auto& [key, value] : answer.items()) sections.push_back(key);
    EXPECT_EQ(sections, query.sections) << query.query;
  }
  // updateRequired follows the update manager.
  ASSERT_TRUE(fakes_client_->CallFakeMethod(
      aptest::FakeUpdateManager::kControlPath,
      aptest::FakeUpdateManager::kControlInterface, "SetUpdateRequired",
      {"true"}));
  json software;
  for (int i = 0; i < 200; ++i) {
    software = GetJson("status?type=software", &status)["software"];
    if (software["updateRequired"] == true) break;
    usleep(10000);
  }
  EXPECT_EQ(software["updateRequired"], true);
  all["software"]["updateRequired"] = true;

  // The station-mode listener serves the same sections.
  EXPECT_EQ(json::parse(Get("http-station-mode", "status?type=software").body),
            json({{"software", all["software"]}}));

  // A missing or incomplete set-up network file fails that section alone;
  // the daemon goes on answering.
  const std::string setup_network = "/var/cache/ap/setup-network";
  std::string setup_text;
  ASSERT_TRUE(
      base::ReadFileToString(root_->Resolve(setup_network), &setup_text));
  for (const char* text : {"", "SSID=Setup-1234\n", "PSK=setuppassphrase\n"}) {
    if (*text) {
      ASSERT_TRUE(root_->WriteFile(setup_network, text));
    } else {
      ASSERT_EQ(0, unlink(root_->Resolve(setup_network).c_str()));
    }
    json answer = GetJson("status?type=setupNetwork&type=system", &status);
    EXPECT_EQ(status, 500) << text;
    EXPECT_FALSE(answer.contains("setupNetwork")) << answer.dump();
    EXPECT_EQ(answer["system"]["groupRole"], "none") << text;
  }
  ASSERT_TRUE(root_->WriteFile(setup_network, setup_text));
  EXPECT_EQ(
      GetJson("status?type=setupNetwork", &status)["setupNetwork"]["ssid"],
      "Setup-1234");
  EXPECT_EQ(status, 200);

  // Registered: the device id, and no set-up network even when asked.
  dbus::ObjectProxy* manager =
      bus_->GetObjectProxy(aptest::FakeTessaly::kService,
                           dbus::ObjectPath(aptest::FakeTessaly::kManagerPath));
  dbus::MethodCall call(*manager, aptest::FakeTessaly::kManagerInterface,
                        "RegisterDevice");
  dbus::MessageWriter(&call).AppendString("ticket-1");
  ASSERT_TRUE(manager->CallMethodAndBlock(
      &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT));
  json registered = GetJson("status?type=system&type=setupNetwork", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(registered["system"]["deviceId"], "fake-device-id");
  EXPECT_FALSE(registered.contains("setupNetwork")) << registered.dump();
}

TEST_F(PorticoTest, WanStatesAndFailingServices) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  ASSERT_NO_FATAL_FAILURE(StartPortico());
  const struct {
    const char* state;
    bool ip_address, captive_portal, online;
  } kStates[] = {
      {"idle", false, false, false}, {"configuration", false, false, false},
      {"ready", true, false, false}, {"portal", true, true, false},
      {"online", true, false, true},
  };
  long status = 0;
  for (const auto& c : kStates) {
    Set("/", "ConnectionState", std::string(c.state));
    json wan = GetJson("status?type=wan", &status)["wan"];
    EXPECT_EQ(status, 200) << c.state;
    EXPECT_EQ(wan["ipAddress"], c.ip_address) << c.state;
    EXPECT_EQ(wan["captivePortal"], c.captive_portal) << c.state;
    EXPECT_EQ(wan["online"], c.online) << c.state;
  }
  // A state outside the list ends the section after ethernetLink, and so
  // does one that cannot be read (a missing property reads as one of
  // another type).
  Set("/", "ConnectionState", std::string("limbo"));
  json answer = GetJson("status?type=wan&type=system", &status);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(answer["wan"], json::parse(R"({"ethernetLink": false})"));
  EXPECT_EQ(answer["system"]["groupRole"], "none");
  Set("/", "ConnectionState", int32_t{9});
  EXPECT_EQ(GetJson("status?type=wan", &status)["wan"],
            json::parse(R"({"ethernetLink": false})"));
  EXPECT_EQ(status, 500);
  Set("/", "ConnectionState", std::string("online"));

  // A service whose IPConfig cannot be read: no IP keys, and the section
  // still succeeds; failed PPPoE authentication shows.
  Set("/service/wan", "IPConfig", std::string("/ipconfig/wan"));
  Set("/device/wan0", "Ethernet.PPPoE", true);
  Set("/service/wan", "State", std::string("failure"));
  Set("/service/wan", "Error", std::string("ppp-auth-failed"));
  EXPECT_EQ(GetJson("status?type=wan", &status)["wan"], json::parse(R"({
      "ethernetLink": false, "ipAddress": true, "captivePortal": false,
      "online": true, "pppoeDetected": false, "invalidCredentials": true})"));
  EXPECT_EQ(status, 200);

  // The update engine failing: software is empty and the answer 500. Its
  // status was kept while it was on the bus; once it has left, the status
  // is asked for again.
  EXPECT_EQ(
      GetJson("status?type=software", &status)["software"]["updateStatus"],
      "idle");
  ASSERT_TRUE(
      fakes_client_->Script("update-engine", "GetStatus",
                            "error:org.freedesktop.DBus.Error.Failed:busy"));
  ASSERT_TRUE(CallUpdateEngine("ReleaseName"));
  answer = GetJson("status?type=software", &status);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(answer, json::parse(R"({"software": {}})"));
  ASSERT_TRUE(CallUpdateEngine("AcquireName"));
  answer = GetJson("status?type=software", &status);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(answer, json::parse(R"({"software": {}})"));
}

// The reads of one status request that do not wait for another's answer
// are all on their way before the first answer is waited for: three peers
// slow by a second each answer it in about one second, not three, and the
// answer is the same.
TEST_F(PorticoTest, StatusReadsWaitTogether) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  ASSERT_NO_FATAL_FAILURE(StartPortico());
  long status = 0;
  json expected = GetJson("status", &status);
  ASSERT_EQ(status, 200) << expected.dump() << Log();
  // A new portico has kept nothing and reads everything.
  ASSERT_NO_FATAL_FAILURE(StartPortico());
  const struct {
    const char* fake;
    const char* key;
  } kSlow[] = {
      {"update-engine", "GetStatus"},
      {"plovenix", "GetProperties:/device/wan0"},
      {"plovenix", "GetProperties:/"},
  };
  for (const auto& slow : kSlow) {
    ASSERT_TRUE(fakes_client_->Script(slow.fake, slow.key, "once:delay:1000"));
  }
  auto start = std::chrono::steady_clock::now();
  json answer = GetJson("status", &status);
  auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  EXPECT_EQ(status, 200);
  answer["system"].erase("uptime");
  expected["system"].erase("uptime");
  EXPECT_EQ(answer, expected);
  EXPECT_GE(elapsed_ms, 1000);
  EXPECT_LT(elapsed_ms, 3000);
}

// What the connection manager's and the update engine's signals keep fresh
// is read once, and the cloud device id is the cloud-registration daemon's
// announced property: the next answer asks none of them again, and what they
// announce since, a new WAN service and a peer that went away and came back
// show in the answers that follow.
TEST_F(PorticoTest, StatusKeepsWhatSignalsKeepFresh) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  ASSERT_NO_FATAL_FAILURE(StartPortico());
  long status = 0;
  json first = GetJson("status", &status);
  ASSERT_EQ(status, 200) << first.dump() << Log();
  ASSERT_TRUE(fakes_client_->ClearRecord("plovenix"));
  ASSERT_TRUE(fakes_client_->ClearRecord("update-engine"));
  ASSERT_TRUE(fakes_client_->ClearRecord("tessaly"));
  json again = GetJson("status", &status);
  EXPECT_EQ(status, 200);
  first["system"].erase("uptime");
  again["system"].erase("uptime");
  EXPECT_EQ(again, first);
  EXPECT_TRUE(fakes_client_->GetRecord("plovenix").empty());
  EXPECT_TRUE(fakes_client_->GetRecord("update-engine").empty());
  for (const std::string& line : fakes_client_->GetRecord("tessaly")) {
    EXPECT_NE(line, "CheckDeviceRegistered");
  }

  auto wan = [&] {
    json answer = GetJson("status?type=wan", &status)["wan"];
    EXPECT_EQ(status, 200) << answer.dump();
    return answer;
  };
  // Changes of each object read.
  Set("/ipconfig/wan", "Address", std::string("198.51.100.8"));
  Set("/", "ConnectionState", std::string("portal"));
  Set("/device/wan0", "Ethernet.PPPoE", true);
  Set("/service/wan", "State", std::string("failure"));
  Set("/service/wan", "Error", std::string("ppp-auth-failed"));
  json answer = wan();
  EXPECT_EQ(answer["localIpAddress"], "198.51.100.8");
  EXPECT_EQ(answer["captivePortal"], true);
  EXPECT_EQ(answer["invalidCredentials"], true);
  Set("/device/wan0", "Ethernet.PPPoE", false);

  // Another service of the WAN, first in the list, with its own IP
  // configuration; then that configuration changes object.
  ASSERT_TRUE(plovenix_->AddObject("/service/wan2", kService));
  ASSERT_TRUE(plovenix_->AddObject("/ipconfig/wan2", kIPConfig));
  ASSERT_TRUE(plovenix_->AddObject("/ipconfig/wan3", kIPConfig));
  Set("/service/wan2", "Device", dbus::ObjectPath("/device/wan0"));
  Set("/service/wan2", "IPConfig", dbus::ObjectPath("/ipconfig/wan2"));
  Set("/ipconfig/wan2", "Address", std::string("203.0.113.2"));
  Set("/ipconfig/wan3", "Address", std::string("203.0.113.3"));
  Set("/", "ServiceCompleteList",
      std::vector<dbus::ObjectPath>{dbus::ObjectPath("/service/wan2"),
                                    dbus::ObjectPath("/service/wan")});
  EXPECT_EQ(wan()["localIpAddress"], "203.0.113.2");
  Set("/service/wan2", "IPConfig", dbus::ObjectPath("/ipconfig/wan3"));
  EXPECT_EQ(wan()["localIpAddress"], "203.0.113.3");
  // A new configuration at the path of the one left, made before the
  // service names it: what the old one said is not used.
  ASSERT_TRUE(plovenix_->AddObject("/ipconfig/wan2", kIPConfig));
  ASSERT_TRUE(plovenix_->SetProperty("/ipconfig/wan2", "Address",
                                     std::string("203.0.113.5"), false));
  Set("/service/wan2", "IPConfig", dbus::ObjectPath("/ipconfig/wan2"));
  EXPECT_EQ(wan()["localIpAddress"], "203.0.113.5");

  // The connection manager leaves and comes back changed: nothing it said
  // before is used.
  ASSERT_TRUE(plovenix_->ReleaseName());
  ASSERT_TRUE(plovenix_->SetProperty("/ipconfig/wan2", "Address",
                                     std::string("203.0.113.4"), false));
  ASSERT_TRUE(plovenix_->AcquireName());
  EXPECT_EQ(wan()["localIpAddress"], "203.0.113.4");

  // The update engine's status signal, and an engine that comes back.
  auto software = [&] {
    json answer = GetJson("status?type=software", &status)["software"];
    EXPECT_EQ(status, 200) << answer.dump();
    return answer;
  };
  ASSERT_TRUE(fakes_client_->SetValue("update-engine", "operation",
                                      "UPDATE_STATUS_DOWNLOADING"));
  ASSERT_TRUE(fakes_client_->SetValue("update-engine", "progress", "0.5"));
  ASSERT_TRUE(CallUpdateEngine("EmitStatusUpdate"));
  answer = software();
  EXPECT_EQ(answer["updateStatus"], "downloading");
  EXPECT_EQ(answer["updateProgress"], 0.5);
  ASSERT_TRUE(CallUpdateEngine("ReleaseName"));
  ASSERT_TRUE(fakes_client_->SetValue("update-engine", "operation",
                                      "UPDATE_STATUS_UPDATED_NEED_REBOOT"));
  ASSERT_TRUE(CallUpdateEngine("AcquireName"));
  EXPECT_EQ(software()["updateStatus"], "updated");
}

TEST_F(PorticoTest, WanConfigurationAndStationMode) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  ASSERT_NO_FATAL_FAILURE(StartPortico());
  HttpResult result = Get("http", "wan-configuration");
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, R"({"type":"dhcp"})");

  // Online: refused, nothing changes.
  std::string settings = Settings();
  const char kPppoe[] =
      R"({"type":"pppoe","username":"isp-user","password":"isp-pass"})";
  result = Request("http", "POST", "wan-configuration", kPppoe);
  EXPECT_EQ(result.status, 403);
  EXPECT_EQ(result.body, "{}");
  EXPECT_EQ(Settings(), settings);

  // Offline: helmsman stores and applies it.
  Set("/", "ConnectionState", std::string("idle"));
  const struct {
    const char* body;
    long status;
  } kRefused[] = {
      {R"({"type":"static","ipAddress":"198.51.100.9"})", 400},
      {R"({"type":"DHCP"})", 400},
      {R"({})", 400},
  };
  for (const auto& c : kRefused) {
    EXPECT_EQ(Request("http", "POST", "wan-configuration", c.body).status,
              c.status)
        << c.body;
  }
  EXPECT_EQ(Settings(), settings);
  result = Request("http", "POST", "wan-configuration", kPppoe);
  EXPECT_EQ(result.status, 200) << Log();
  EXPECT_EQ(result.body, "{}");
  EXPECT_NE(Settings().find("isp-user"), std::string::npos) << Settings();
  EXPECT_EQ(StoredConfiguration().wan().connection_type(),
            Wan::CONNECTION_TYPE_PPPOE);
  // portico's view follows the controller's.
  for (int i = 0; i < 200; ++i) {
    result = Get("http", "wan-configuration");
    if (result.body == R"({"type":"pppoe"})") break;
    usleep(10000);
  }
  EXPECT_EQ(result.body, R"({"type":"pppoe"})");

  // Station mode: during set-up only.
  DeviceConfiguration configuration = StoredConfiguration();
  ASSERT_FALSE(configuration.wireless_network().has_primary_psk());
  result = Request("http", "POST", "station-mode", R"({"ssid":"home"})");
  EXPECT_EQ(result.status, 400);
  EXPECT_EQ(result.body, "{}");
  result = Request("http", "POST", "station-mode",
                   R"({"ssid":"home","psk":"home-passphrase"})");
  EXPECT_EQ(result.status, 200) << Log();
  EXPECT_EQ(StoredConfiguration().group_setup_network().ssid(), "home");

  configuration = StoredConfiguration();
  configuration.mutable_wireless_network()->set_ssid("MyNetwork");
  configuration.mutable_wireless_network()->set_primary_psk("my-passphrase");
  ASSERT_TRUE(Store(configuration));
  for (int i = 0; i < 200; ++i) {
    result = Request("http", "POST", "station-mode",
                     R"({"ssid":"other","psk":"other-passphrase"})");
    if (result.status != 200) break;
    usleep(10000);
  }
  EXPECT_EQ(result.status, 400);
  EXPECT_EQ(StoredConfiguration().group_setup_network().ssid(), "home");
}

TEST_F(PorticoTest, RequestsBeforeTheFirstConfiguration) {
  // No controller: the configuration never arrives.
  ASSERT_TRUE(aptest::StartFakes(&fakes_, bus_.get(),
                                 {"plovenix", "tessaly", "update-engine"}));
  ASSERT_NO_FATAL_FAILURE(BuildWan());
  ASSERT_NO_FATAL_FAILURE(StartPortico());
  long status = 0;
  json system = GetJson("status?type=system", &status)["system"];
  EXPECT_EQ(status, 500);
  EXPECT_EQ(system["modelId"], "fake-model");
  EXPECT_FALSE(system.contains("groupRole"));
  HttpResult result = Get("http", "wan-configuration");
  EXPECT_EQ(result.status, 503);
  EXPECT_EQ(result.body, "{}");
  result = Request("http", "POST", "wan-configuration", R"({"type":"dhcp"})");
  EXPECT_EQ(result.status, 503);
  result = Request("http", "POST", "station-mode", R"({"ssid":"a","psk":"b"})");
  EXPECT_EQ(result.status, 503);
  EXPECT_EQ(result.body, "{}");
}

TEST(LocalApiEvent, IsAnEnumSample) {
  aptest::ScopedTempDir dir;
  metrics::MetricsLibrary library;
  library.SetPathsForTesting(dir.path() + "/events", dir.path() + "/disabled");
  SendLocalApiEvent(&library, kLocalApiEventRequest);
  std::vector<metrics::MetricSample> samples;
  metrics::ReadMetricsEvents(dir.path() + "/events", &samples);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].name, "AccessPoint.LocalApi.Event");
  EXPECT_EQ(samples[0].sample, 0);
  EXPECT_EQ(samples[0].max, 2);
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
