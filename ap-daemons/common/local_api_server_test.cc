// Handlers of this process behind the real web router, in a network
// namespace of the test's own so that the Host check sees known addresses.

#include "ap-daemons/common/local_api_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/base/log_rate_limit.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/kestro/rtnl_handler.h"
#include "platform/stavro/dbus/async_event_sequencer.h"
#include "platform/webserv/request.h"
#include "testing/http_client.h"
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

// Answers with the method and the input it got; the input member "status"
// chooses the status.
class EchoHandler : public JsonRequestHandler {
 public:
  int HandleJsonRequest(const webserv::Request& request,
                        const nlohmann::json& input,
                        nlohmann::json* output) override {
    (*output)["method"] = request.GetMethod();
    (*output)["input"] = input;
    std::string status;
    return GetStringMember(input, "status", &status) ? std::stoi(status) : 200;
  }
};

class LocalApiServerTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    namespace_ = std::make_unique<aptest::ScopedNetworkNamespace>();
    if (!namespace_->entered()) {
      AP_SKIP_WITHOUT_PRIVILEGE(
          "No network namespace: " << namespace_->error());
    }
    for (const std::vector<std::string>& command :
         std::vector<std::vector<std::string>>{
             {"link", "add", "br-lan", "type", "bridge"},
             {"link", "set", "br-lan", "up"},
             {"addr", "add", "192.168.86.1/24", "dev", "br-lan"},
             {"link", "add", "wan0", "type", "veth", "peer", "name",
              "wan0-peer"},
             {"link", "set", "wan0", "up"},
             {"addr", "add", "203.0.113.7/24", "dev", "wan0"},
             {"link", "add", "br-guest", "type", "bridge"},
             {"link", "set", "br-guest", "up"},
             {"addr", "add", "192.168.87.1/24", "dev", "br-guest"}}) {
      ASSERT_TRUE(namespace_->Ip(command));
    }
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());

    ASSERT_TRUE(
        router_.Start(AP_WEBROUTER_PATH, logs_.path() + "/webrouter.log"));

    auto sequencer = stavro::dbus_utils::AsyncEventSequencer::Create();
    server_ = std::make_unique<LocalApiServer>(
        bus_, sequencer.get(), "org.quorvane.ap.Testing.LocalApi", &rtnl_);
    sequencer->OnAllTasksCompletedCall(
        {[this](bool success) { connected_ = success; }});
    server_->AddHandler("echo", "", std::make_unique<EchoHandler>());
    server_->AddHandler("echo-get", "GET", std::make_unique<EchoHandler>());
    server_->AddGuestHandler("echo", "", std::make_unique<EchoHandler>());
    ASSERT_TRUE(aptest::RunLoopUntil([&] { return connected_; }));
    // Registered at the router, and the loopback addresses known.
    ASSERT_TRUE(WaitForStatus(Get("/echo", "127.0.0.1"), 200));
  }

  void TearDown() override {
    server_.reset();
    router_.Stop();
    if (bus_) bus_->ShutdownAndBlock();
    namespace_.reset();
    aptest::PrivateBusTest::TearDown();
  }

  HttpRequest Get(const std::string& path, const std::string& host,
                  const std::string& listener = "http") {
    HttpRequest request;
    request.url = router_.Url(listener) + "/api/v1" + path;
    request.headers = {"Host: " + host};
    return request;
  }

  HttpResult Fetch(const HttpRequest& request) {
    return aptest::HttpFetchWhileLoopRuns(request);
  }

  // Repeats |request| until it gets |status| (the router and the address
  // lists catch up asynchronously).
  bool WaitForStatus(const HttpRequest& request, long status) {
    for (int i = 0; i < 200; ++i) {
      if (Fetch(request).status == status) return true;
      aptest::RunLoopUntil([] { return false; },
                           base::TimeDelta::Milliseconds(50));
    }
    return false;
  }

  base::MessageLoop loop_;
  std::unique_ptr<aptest::ScopedNetworkNamespace> namespace_;
  aptest::ScopedTempDir logs_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::WebRouterProcess router_;
  kestro::RTNLHandler rtnl_;
  std::unique_ptr<LocalApiServer> server_;
  bool connected_ = false;
};

TEST_F(LocalApiServerTest, HostHeaderMustNameThisDevice) {
  const struct {
    const char* host;
    long status;
  } kCases[] = {
      {"localhost", 200},
      {"tarnwell.local-device", 200},
      {"router.local-device", 200},
      {"ROUTER.local-device", 400},
      {"127.0.0.1", 200},
      {"::1", 200},
      {"192.168.86.1", 200},
      {"LOCALHOST", 400},
      {"localhost:80", 400},
      {"localhost.", 400},
      {"[::1]", 400},
      {"192.168.86.1:80", 400},
      {"203.0.113.7", 400},  // the WAN's
      {"example.com", 400},
  };
  logging::ResetLogRateLimitsForTesting();
  logging::ScopedLogCapture log;
  for (const auto& c : kCases) {
    HttpResult result = Fetch(Get("/echo", c.host));
    EXPECT_EQ(result.status, c.status) << c.host;
    if (c.status == 400) {
      EXPECT_EQ(result.body, "Invalid Host header") << c.host;
    }
  }
  // A refusal names the Host it refused.
  EXPECT_TRUE(log.Contains("Refused a request for Host \"example.com\""));
  // The guest listener's clients name the guest bridge's address, which
  // only its handlers take.
  EXPECT_TRUE(WaitForStatus(Get("/echo", "192.168.87.1", "http-guest"), 200));
  EXPECT_EQ(Fetch(Get("/echo", "192.168.86.1", "http-guest")).status, 200);
  EXPECT_EQ(Fetch(Get("/echo", "203.0.113.7", "http-guest")).status, 400);
  EXPECT_EQ(Fetch(Get("/echo", "192.168.87.1")).status, 400);
  // No Host at all (legal in HTTP/1.0).
  HttpRequest no_host = Get("/echo", "");
  no_host.headers = {"Host:"};
  no_host.http10 = true;
  HttpResult result = Fetch(no_host);
  EXPECT_EQ(result.status, 400);
  EXPECT_EQ(result.body, "Invalid Host header");

  // The LAN address stops passing once the kernel has dropped it.
  ASSERT_TRUE(
      namespace_->Ip({"addr", "del", "192.168.86.1/24", "dev", "br-lan"}));
  EXPECT_TRUE(WaitForStatus(Get("/echo", "192.168.86.1"), 400));
}

TEST_F(LocalApiServerTest, JsonRequestRules) {
  const std::string deep_body =
      "{\"a\":" + std::string(160000, '[') + std::string(160000, ']') + "}";
  const struct {
    const char* method;
    const char* query;
    bool xsrf;
    const char* body;
    long status;
    const char* answer;  // the whole body
  } kCases[] = {
      // POST needs the header before its body is even looked at.
      {"POST", "", false, "[", 403, "Missing XSRF protection header"},
      {"POST", "", false, "{}", 403, "Missing XSRF protection header"},
      {"POST", "", true, "[]", 400, "Invalid request body content"},
      {"POST", "", true, "\"text\"", 400, "Invalid request body content"},
      {"POST", "", true, "12", 400, "Invalid request body content"},
      {"POST", "", true, "null", 400, "Invalid request body content"},
      {"POST", "", true, "{\"a\":", 400, "Invalid request body content"},
      // Nesting that would overflow the stack when the input is written out.
      {"POST", "", true, deep_body.c_str(), 400,
       "Invalid request body content"},
      {"POST", "", true, "", 200, R"({"input":{},"method":"POST"})"},
      {"POST", "", true, "{}", 200, R"({"input":{},"method":"POST"})"},
      {"POST", "?a=1", true, R"({"a":[1,{"b":null}]})", 200,
       R"({"input":{"a":[1,{"b":null}]},"method":"POST"})"},
      // Other methods take the query as strings and never read the body.
      {"GET", "?a=1&b=2", false, "[", 200,
       R"({"input":{"a":"1","b":"2"},"method":"GET"})"},
      {"GET", "?a=1&a=2&c", false, "", 200,
       R"({"input":{"a":"2","c":""},"method":"GET"})"},
      {"PUT", "", false, "[", 200, R"({"input":{},"method":"PUT"})"},
      {"DELETE", "?x=y", false, "not json", 200,
       R"({"input":{"x":"y"},"method":"DELETE"})"},
      // The handler's status goes out with its output.
      {"GET", "?status=418", false, "", 418,
       R"({"input":{"status":"418"},"method":"GET"})"},
  };
  for (const auto& c : kCases) {
    HttpRequest request = Get(std::string("/echo") + c.query, "localhost");
    request.method = c.method;
    request.body = c.body;
    if (c.xsrf) request.headers.push_back("X-XSRF-Protection: 1");
    HttpResult result = Fetch(request);
    std::string label = std::string(c.method) + " " + c.query + " " + c.body;
    EXPECT_EQ(result.status, c.status) << label;
    EXPECT_EQ(result.body, c.answer) << label;
  }
  // An empty XSRF header counts as none.
  HttpRequest empty_xsrf = Get("/echo", "localhost");
  empty_xsrf.method = "POST";
  empty_xsrf.headers.push_back("X-XSRF-Protection;");
  EXPECT_EQ(Fetch(empty_xsrf).status, 403);

  // A handler registered for GET only is not reached by other methods.
  HttpRequest post = Get("/echo-get", "localhost");
  post.method = "POST";
  post.headers.push_back("X-XSRF-Protection: 1");
  EXPECT_NE(Fetch(post).status, 200);
  EXPECT_EQ(Fetch(Get("/echo-get", "localhost")).status, 200);
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
