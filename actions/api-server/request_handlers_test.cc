// The request chain (Host check, CORS, JSON step) in this process behind
// the real web router, reached with real HTTP requests.

#include "actions/api-server/request_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ap/common/web_origins.h"
#include "platform/base/log_rate_limit.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/webserv/request.h"
#include "testing/http_client.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"
#include "testing/web_router_process.h"

namespace quorvane {
namespace actions {
namespace {

// Answers 200 with what the JSON step made of the request.
class EchoHandler : public JsonRequestHandler {
 protected:
  void HandleJsonRequest(std::unique_ptr<webserv::Request> /*request*/,
                         const nlohmann::json& parameters,
                         ReplyCallback reply) override {
    reply(200, {{"parameters", parameters}});
  }
};

class RequestHandlersTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    ASSERT_TRUE(
        router_.Start(AP_WEBROUTER_PATH, root_.Resolve("/webrouter.log")));
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    bool connected = false;
    server_.Connect(
        bus_, "org.quorvane.ap.Testing.Chain",
        [&](bool success) { connected = success; }, nullptr, nullptr);
    ASSERT_TRUE(aptest::RunLoopUntil([&] { return connected; }));
    // One chain per release track and developer mode.
    const struct {
      const char* name;
      bool developer_mode;
      const char* channel;
    } kChains[] = {{"stable", false, "stable-channel"},
                   {"beta", false, "beta-channel"},
                   {"dev", false, "dev-channel"},
                   {"unknown", false, ""},
                   {"developer", true, "stable-channel"}};
    for (const auto& chain : kChains) {
      server_.GetDefaultProtocolHandler()->AddHandler(
          std::string("/api/v1/") + chain.name, "",
          std::make_unique<HostFieldCheckingRequestHandler>(
              std::make_unique<CorsRequestHandler>(
                  chain.developer_mode, chain.channel,
                  std::make_unique<EchoHandler>())));
    }
    ASSERT_TRUE(aptest::RunLoopUntil(
        [&] { return Fetch("OPTIONS", "developer").status == 200; }));
  }

  void TearDown() override {
    bus_->ShutdownAndBlock();
    router_.Stop();
    aptest::PrivateBusTest::TearDown();
  }

  aptest::HttpResult Fetch(
      const std::string& method, const std::string& path,
      const std::vector<std::string>& headers = {"Host: localhost"},
      const std::string& body = "") {
    aptest::HttpRequest request;
    request.method = method;
    request.url = router_.Url("http") + "/api/v1/" + path;
    request.headers = headers;
    request.body = body;
    request.http10 = true;
    return aptest::HttpFetchWhileLoopRuns(request);
  }

  aptest::TempFilesystemRoot root_;
  base::MessageLoop loop_;
  aptest::WebRouterProcess router_;
  std::shared_ptr<dbus::Bus> bus_;
  webserv::Server server_;
};

TEST_F(RequestHandlersTest, HostMustBeTheDevicesOwnName) {
  const std::pair<std::vector<std::string>, long> kCases[] = {
      {{"Host: localhost"}, 200},    {{"Host: tarnwell.local-device"}, 200},
      {{"Host: localhost:80"}, 400}, {{"Host: LOCALHOST"}, 400},
      {{"Host: evil.example"}, 400}, {{"Host:"}, 400},
  };
  logging::ResetLogRateLimitsForTesting();
  logging::ScopedLogCapture log;
  for (const auto& [headers, status] : kCases) {
    SCOPED_TRACE(headers[0]);
    aptest::HttpResult result = Fetch("GET", "stable", headers);
    EXPECT_EQ(status, result.status);
    if (status == 400) {
      EXPECT_EQ("Invalid Host header", result.body);
    }
  }
  // Each refusal names what it refused, quoted; a flood of them costs the
  // log a burst of lines.
  EXPECT_TRUE(log.Contains("Refused a request for Host \"evil.example\""));
  EXPECT_TRUE(log.Contains("Refused a request for Host \"\""));
  for (int i = 0; i < 2 * logging::LogRateLimit::kBurst; ++i) {
    Fetch("GET", "stable", {"Host: flood.example"});
  }
  int refusals = 0;
  for (const logging::LogRecord& record : log.records()) {
    refusals += record.message.find("Refused a request for Host") == 0;
  }
  EXPECT_EQ(logging::LogRateLimit::kBurst, refusals);
}

TEST_F(RequestHandlersTest, CorsOrigins) {
  const std::string kTestOrigin = ap::kDevelopmentOrigins[0];
  const struct {
    const char* chain;
    std::string origin;
    bool allowed;
  } kCases[] = {
      {"stable", ap::kWelcomeMatOrigin, true},
      {"stable", kTestOrigin, false},
      {"stable", "http://evil.example", false},
      {"unknown", kTestOrigin, false},
      {"beta", kTestOrigin, true},
      {"dev", ap::kDevelopmentOrigins[1], true},
      {"dev", "http://evil.example", false},
      {"developer", "http://evil.example", true},
      {"developer", "null", true},
      // No Origin at all: the header still arrives, with an empty value.
      {"developer", "", true},
      {"stable", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.chain) + " " + c.origin);
    std::vector<std::string> headers = {"Host: localhost"};
    if (!c.origin.empty()) headers.push_back("Origin: " + c.origin);
    aptest::HttpResult result = Fetch("GET", c.chain, headers);
    // Answered either way.
    EXPECT_EQ(200, result.status);
    bool has_header = false;
    for (const std::string& line : result.headers) {
      if (line.rfind("Access-Control-Allow-Origin:", 0) == 0) has_header = true;
    }
    EXPECT_EQ(c.allowed, has_header);
    if (c.allowed) {
      EXPECT_EQ(c.origin, result.Header("Access-Control-Allow-Origin"));
    }
  }
}

TEST_F(RequestHandlersTest, PreflightNeedsNoXsrfHeader) {
  aptest::HttpResult result = Fetch("OPTIONS", "stable");
  EXPECT_EQ(200, result.status);
  EXPECT_EQ("POST", result.Header("Access-Control-Request-Method"));
  EXPECT_EQ("X-XSRF-Protection", result.Header("Access-Control-Allow-Headers"));
  EXPECT_EQ("", Fetch("GET", "stable").Header("Access-Control-Request-Method"));
}

TEST_F(RequestHandlersTest, JsonStep) {
  const std::vector<std::string> kXsrf = {"Host: localhost",
                                          "X-XSRF-Protection: 1"};
  const std::string deep_body =
      "{\"a\":" + std::string(160000, '[') + std::string(160000, ']') + "}";
  std::string deep_query = "stable?a";
  for (int i = 0; i < 2000; ++i) deep_query += ".a";
  deep_query += "=1";
  const struct {
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    const char* body;
    long status;
    const char* answer;
  } kCases[] = {
      {"GET",
       "stable?a=1&b.c=x&d",
       {"Host: localhost"},
       "ignored",
       200,
       R"({"parameters":{"a":"1","b":{"c":"x"},"d":""}})"},
      {"POST", "stable", kXsrf, R"({"url":"u","n":2})", 200,
       R"({"parameters":{"n":2,"url":"u"}})"},
      {"POST", "stable", kXsrf, "", 200, R"({"parameters":{}})"},
      {"POST", "stable?a=1", kXsrf, "", 200, R"({"parameters":{}})"},
      {"POST",
       "stable",
       {"Host: localhost"},
       "{}",
       403,
       "Missing XSRF protection header"},
      {"POST",
       "stable",
       {"Host: localhost", "X-XSRF-Protection;"},
       "{}",
       403,
       "Missing XSRF protection header"},
      {"POST", "stable", kXsrf, "[1,2]", 400, "Invalid request body content"},
      {"POST", "stable", kXsrf, "{", 400, "Invalid request body content"},
      // Nesting that would overflow the stack when the value is written
      // out again.
      {"POST", "stable", kXsrf, deep_body.c_str(), 400,
       "Invalid request body content"},
      {"GET",
       deep_query.c_str(),
       {"Host: localhost"},
       "",
       400,
       "Invalid request body content"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    aptest::HttpResult result = Fetch(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(c.status, result.status);
    EXPECT_EQ(c.answer, result.body);
  }
}

}  // namespace
}  // namespace actions
}  // namespace quorvane
