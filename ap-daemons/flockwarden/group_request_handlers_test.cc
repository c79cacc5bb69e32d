// The group requests through the real web router, in a network namespace
// of their own (the Host check reads its addresses).

#include "ap-daemons/flockwarden/group_request_handlers.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "ap-daemons/common/local_api_server.h"
#include "ap-daemons/common/station_map.h"
#include "ap-daemons/flockwarden/mesh_key_manager.h"
#include "ap-daemons/flockwarden/mesh_test_support.h"
#include "ap-daemons/flockwarden/time_provider.h"
#include "platform/base/base64.h"
#include "platform/base/file_util.h"
#include "platform/base/log_rate_limit.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/kestro/rtnl_handler.h"
#include "platform/stavro/dbus/async_event_sequencer.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_controller.h"
#include "testing/fakes/fake_plovenix.h"
#include "testing/fakes_client.h"
#include "testing/http_client.h"
#include "testing/http_stub/http_stub_server.h"
#include "testing/private_bus.h"
#include "testing/privileged.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"
#include "testing/web_router_process.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::HttpRequest;
using aptest::HttpResult;

class GroupRequestHandlersTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    namespace_ = std::make_unique<aptest::ScopedNetworkNamespace>();
    if (!namespace_->entered()) {
      AP_SKIP_WITHOUT_PRIVILEGE(
          "No network namespace: " << namespace_->error());
    }
    ASSERT_TRUE(namespace_->Ip({"link", "set", "lo", "up"}));
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    ASSERT_TRUE(aptest::StartFakes(
        &fakes_process_, bus_.get(),
        {aptest::FakeController::kName, aptest::FakePlovenix::kName}));
    fakes_ = std::make_unique<aptest::FakesClient>(bus_.get());
    ASSERT_TRUE(
        router_.Start(AP_WEBROUTER_PATH, logs_.path() + "/webrouter.log"));
    ASSERT_TRUE(
        base::WriteFile(base::FilePath(dir_.path()) / StationMap::kSaltFileName,
                        std::string(16, 's')));
    station_map_ = std::make_unique<StationMap>(dir_.path());
    monitor_ = std::make_unique<FixedConfigurationMonitor>(bus_);
    monitor_->configuration.mutable_wireless_network()
        ->add_channel_5000mhz()
        ->set_number(36);
    kestro_ = std::make_unique<StubKestroClient>(bus_);

    auto sequencer = stavro::dbus_utils::AsyncEventSequencer::Create();
    server_ = std::make_unique<LocalApiServer>(
        bus_, sequencer.get(), "org.quorvane.ap.Testing.LocalApi", &rtnl_);
    bool connected = false;
    sequencer->OnAllTasksCompletedCall(
        {[&connected](bool success) { connected = success; }});
    MeshKeyManagerOptions options;
    options.key_file_path = dir_.path() + "/configuration";
    options.rekey_port = 0;
    options.network_interfaces = &lan_;
    keys_ = std::make_unique<MeshKeyManager>(
        bus_, nullptr, station_map_.get(), &clock_, server_.get(),
        monitor_.get(), kestro_.get(), &salts_, options);
    keys_->Init();
    ASSERT_TRUE(aptest::RunLoopUntil([&] { return connected; }));
    // Registered at the router, and the loopback addresses known.
    for (int i = 0; i < 200 && Get().status != 200; ++i) {
      aptest::RunLoopUntil([] { return false; },
                           base::TimeDelta::Milliseconds(50));
    }
    ASSERT_EQ(200, Get().status);
  }

  void TearDown() override {
    keys_.reset();
    server_.reset();
    kestro_.reset();
    monitor_.reset();
    router_.Stop();
    if (bus_) bus_->ShutdownAndBlock();
    fakes_process_.Terminate();
    namespace_.reset();
    aptest::PrivateBusTest::TearDown();
  }

  HttpResult Get() {
    HttpRequest request;
    request.url = router_.Url("http") + "/api/v1/get-group-configuration";
    request.headers = {"Host: 127.0.0.1"};
    return aptest::HttpFetchWhileLoopRuns(request);
  }

  HttpResult Join(const std::string& body, bool xsrf = true) {
    HttpRequest request;
    request.method = "POST";
    request.url = router_.Url("http") + "/api/v1/join-group";
    request.headers = {"Host: 127.0.0.1", "Content-Type: application/json"};
    if (xsrf) request.headers.push_back("X-XSRF-Protection: 1");
    request.body = body;
    return aptest::HttpFetchWhileLoopRuns(request);
  }

  base::MessageLoop loop_;
  std::unique_ptr<aptest::ScopedNetworkNamespace> namespace_;
  aptest::ScopedTempDir logs_;
  aptest::ScopedTempDir dir_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_process_;
  std::unique_ptr<aptest::FakesClient> fakes_;
  aptest::WebRouterProcess router_;
  kestro::RTNLHandler rtnl_;
  LoopbackLan lan_;
  TimeProvider clock_;
  RecordingMonitorClient salts_;
  std::unique_ptr<StationMap> station_map_;
  std::unique_ptr<FixedConfigurationMonitor> monitor_;
  std::unique_ptr<StubKestroClient> kestro_;
  std::unique_ptr<LocalApiServer> server_;
  std::unique_ptr<MeshKeyManager> keys_;
};

TEST_F(GroupRequestHandlersTest, GroupConfigurationIsTheBundleWithTheSalt) {
  const HttpResult result = Get();
  ASSERT_EQ(200, result.status);
  const nlohmann::json body = nlohmann::json::parse(result.body);
  MeshConfigurationLocalApiResponse response;
  ASSERT_TRUE(MeshKeyManager::DecodeGroupConfiguration(
      body.at("groupConfiguration").get<std::string>(), &response));
  EXPECT_EQ(std::string(16, 's'), response.salt());
  EXPECT_EQ(36, response.channel_5000mhz().number());

  monitor_->configuration.mutable_wireless_network()->clear_channel_5000mhz();
  const HttpResult refused = Get();
  EXPECT_EQ(500, refused.status);
  EXPECT_NE(std::string::npos,
            refused.body.find("Configuration retrieval failed"));
}

TEST_F(GroupRequestHandlersTest, JoinGroupRefusesBadRequests) {
  const std::string valid =
      "{\"groupConfiguration\":\"QUJD\",\"kek\":\"QUJD\",\"mac\":\"QUJD\"}";
  struct Case {
    const char* name;
    std::string body;
    bool xsrf;
    long status;
    std::string text;
  };
  const Case cases[] = {
      {"no XSRF header", valid, false, 403, "Missing XSRF protection header"},
      {"empty body", "", true, 400, "Missing group configuration"},
      {"array", "[1]", true, 400, "Invalid request body content"},
      {"nested past the limit",
       valid.substr(0, valid.size() - 1) + ",\"x\":" +
           std::string(100, '[') + std::string(100, ']') + "}",
       true, 400, "Invalid request body content"},
      {"numeric KEK",
       "{\"groupConfiguration\":\"QUJD\",\"kek\":5,\"mac\":\"QUJD\"}", true,
       400, "Missing KEK"},
      {"empty MAC",
       "{\"groupConfiguration\":\"QUJD\",\"kek\":\"QUJD\",\"mac\":\"\"}", true,
       400, "Missing MAC"},
      {"bundle that does not decode", valid, true, 400, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResult result = Join(c.body, c.xsrf);
    EXPECT_EQ(c.status, result.status);
    EXPECT_NE(std::string::npos, result.body.find(c.text)) << result.body;
  }

  // A flood of refused requests writes a burst of lines, not one each.
  logging::ResetLogRateLimitsForTesting();
  logging::ScopedLogCapture log;
  // Refused by the handler, and by the join behind it.
  const std::string bad_kek =
      R"({"groupConfiguration":"QUJD","kek":"!!","mac":"QUJD"})";
  for (int i = 0; i < 3 * logging::LogRateLimit::kBurst; ++i) {
    ASSERT_EQ(400, Join("", true).status);
    ASSERT_EQ(400, Join(bad_kek, true).status);
  }
  for (const char* line : {"Missing or empty group configuration",
                           "Failed to base 64 decode KEK"}) {
    int lines = 0;
    for (const logging::LogRecord& record : log.records()) {
      lines += record.message.find(line) != std::string::npos;
    }
    EXPECT_EQ(logging::LogRateLimit::kBurst, lines) << line;
  }
}

TEST_F(GroupRequestHandlersTest, JoinGroupAnswersWithTheJoinsResult) {
  // The root's bundle, served by its own stand-in at the gateway.
  aptest::ScopedTempDir root_dir;
  MeshKeyManagerOptions options;
  options.key_file_path = root_dir.path() + "/configuration";
  options.rekey_port = 0;
  options.network_interfaces = &lan_;
  MeshKeyManager root(bus_, nullptr, station_map_.get(), &clock_, nullptr,
                      monitor_.get(), nullptr, nullptr, options);
  root.Init();
  std::string bundle;
  ASSERT_TRUE(root.GetGroupConfigurationBundle(true, &bundle));
  aptest::HttpStubServer gateway;
  ASSERT_TRUE(gateway.Start());
  gateway.SetReply(
      "/api/v1/get-group-configuration",
      {200, "application/json", "{\"groupConfiguration\":\"" + bundle + "\"}"});
  const nlohmann::json join = {
      {"groupConfiguration", bundle},
      {"kek", base::Base64Encode(
                  root.mesh_configuration().current_key().bundle_kek())},
      {"mac", base::Base64Encode(
                  root.mesh_configuration().current_key().bundle_mac())}};
  // Online through the mesh a little after the request.
  base::MessageLoop::current()->PostDelayedTask(
      [this, &gateway] {
        kestro_->GoOnline("127.0.0.1:" + std::to_string(gateway.port()));
      },
      base::TimeDelta::Milliseconds(300));
  HttpResult result = Join(join.dump());
  EXPECT_EQ(200, result.status);
  EXPECT_EQ("{}", result.body);
  EXPECT_EQ(1u, salts_.salts.size());

  // Now a configured node.
  monitor_->configuration.mutable_wireless_network()->set_ssid("home");
  monitor_->configuration.mutable_wireless_network()->set_primary_psk("x");
  result = Join(join.dump());
  EXPECT_EQ(400, result.status);
  EXPECT_EQ("{}", result.body);
}

// Before the configuration is known the handler cannot tell whether the
// node is in setup: 503 rather than a guess.
TEST_F(GroupRequestHandlersTest, PrepareForSetupOnlyDuringSetup) {
  auto prepare = [this] {
    HttpRequest request;
    request.method = "POST";
    request.url = router_.Url("http") + "/api/v1/prepare-for-setup";
    request.headers = {"Host: 127.0.0.1", "X-XSRF-Protection: 1"};
    return aptest::HttpFetchWhileLoopRuns(request).status;
  };
  const std::string first = keys_->mesh_configuration().mesh_id();
  monitor_->held = false;
  EXPECT_EQ(503, prepare());
  monitor_->held = true;
  monitor_->configuration.mutable_wireless_network()->set_ssid("home");
  monitor_->configuration.mutable_wireless_network()->set_primary_psk("x");
  EXPECT_EQ(403, prepare());
  EXPECT_EQ(first, keys_->mesh_configuration().mesh_id());
  monitor_->configuration.mutable_wireless_network()->clear_primary_psk();
  EXPECT_EQ(200, prepare());
  EXPECT_NE(first, keys_->mesh_configuration().mesh_id());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
