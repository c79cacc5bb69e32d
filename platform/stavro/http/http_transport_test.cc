#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/message_loop.h"
#include "platform/stavro/http/http_request.h"
#include "testing/http_stub/http_stub_server.h"

namespace stavro {
namespace http {
namespace {

using aptest::HttpStubServer;

// What one request called back.
struct Outcome {
  int successes = 0;
  int errors = 0;
  std::unique_ptr<Response> response;
  ErrorPtr error;
};

class HttpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    transport_ = Transport::CreateDefault();
  }

  SuccessCallback OnSuccess(Outcome* outcome) {
    return [this, outcome](RequestID, std::unique_ptr<Response> response) {
      outcome->successes++;
      outcome->response = std::move(response);
      loop_.Quit();
    };
  }
  ErrorCallback OnError(Outcome* outcome) {
    return [this, outcome](RequestID, const Error* error) {
      outcome->errors++;
      outcome->error = error ? error->Clone() : nullptr;
      loop_.Quit();
    };
  }

  // Runs the loop until a callback quits it; a real-time guard keeps a
  // broken transport from hanging the test.
  void Run() {
    auto guard = loop_.PostDelayedTask(
        [this] {
          ADD_FAILURE() << "No callback";
          loop_.Quit();
        },
        base::TimeDelta::Seconds(10));
    loop_.Run();
    loop_.CancelTask(guard);
  }

  base::MessageLoop loop_;
  HttpStubServer server_;
  std::shared_ptr<Transport> transport_;
};

TEST_F(HttpTransportTest, GetsJsonReply) {
  HttpStubServer::Reply reply;
  reply.body = R"({"system": {"groupRole": "root"}, "count": 3})";
  reply.content_type = "application/json; charset=utf-8";
  server_.SetReply("/api/v1/status", reply);

  Outcome outcome;
  RequestID id = Get(server_.GetUrl("/api/v1/status?type=system"),
                     {{"X-XSRF-Protection", "1"}, {"Accept", "*/*"}},
                     transport_, OnSuccess(&outcome), OnError(&outcome));
  EXPECT_GT(id, 0);
  Run();
  ASSERT_EQ(1, outcome.successes);
  EXPECT_EQ(0, outcome.errors);
  int status = 0;
  ErrorPtr error;
  auto json = ParseJsonResponse(outcome.response.get(), &status, &error);
  ASSERT_TRUE(json) << error->ToString();
  EXPECT_EQ(200, status);
  EXPECT_EQ("root", (*json)["system"]["groupRole"]);
  EXPECT_EQ(3, (*json)["count"]);

  auto requests = server_.GetRequests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("GET", requests[0].method);
  EXPECT_EQ("type=system", requests[0].query);
  EXPECT_EQ("1", requests[0].headers["x-xsrf-protection"]);
}

TEST_F(HttpTransportTest, PostsJsonAndFormBodies) {
  HttpStubServer::Reply reply;
  reply.status = 201;
  reply.body = "{}";
  server_.SetDefaultReply(reply);

  Outcome json_outcome;
  nlohmann::json body = {{"on", true}, {"bri", 254}};
  PostJson(server_.GetUrl("/lights/1/state"), &body, {}, transport_,
           OnSuccess(&json_outcome), OnError(&json_outcome));
  Run();
  ASSERT_EQ(1, json_outcome.successes);
  EXPECT_EQ(201, json_outcome.response->GetStatusCode());
  EXPECT_TRUE(json_outcome.response->IsSuccessful());

  Outcome form_outcome;
  PostFormData(server_.GetUrl("/token"),
               {{"grant_type", "refresh_token"}, {"token", "a b&c=d/é"}},
               {{"Authorization", "Bearer x"}}, transport_,
               OnSuccess(&form_outcome), OnError(&form_outcome));
  Run();
  ASSERT_EQ(1, form_outcome.successes);

  auto requests = server_.GetRequests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("POST", requests[0].method);
  EXPECT_EQ("application/json", requests[0].headers["content-type"]);
  EXPECT_EQ(body, nlohmann::json::parse(requests[0].body));
  EXPECT_EQ("application/x-www-form-urlencoded",
            requests[1].headers["content-type"]);
  EXPECT_EQ("grant_type=refresh_token&token=a%20b%26c%3Dd%2F%C3%A9",
            requests[1].body);
  EXPECT_EQ("Bearer x", requests[1].headers["authorization"]);
}

TEST_F(HttpTransportTest, TimesOutAgainstSilentServer) {
  HttpStubServer::Reply hang;
  hang.hang = true;
  server_.SetReply("/silent", hang);
  transport_->SetDefaultTimeout(base::TimeDelta::Milliseconds(200));

  Outcome outcome;
  Get(server_.GetUrl("/silent"), {}, transport_, OnSuccess(&outcome),
      OnError(&outcome));
  Run();
  EXPECT_EQ(0, outcome.successes);
  ASSERT_EQ(1, outcome.errors);
  EXPECT_EQ(errors::kTransferDomain, outcome.error->GetDomain());
  EXPECT_EQ(errors::kTimedOut, outcome.error->GetCode());
}

TEST_F(HttpTransportTest, FailuresCallBackOnceWithError) {
  HttpStubServer::Reply drop;
  drop.drop = true;
  server_.SetReply("/drop", drop);
  const struct {
    std::string url;
    const char* code;
  } cases[] = {
      {server_.GetUrl("/drop"), errors::kConnectionClosed},
      {"http://127.0.0.1:1/refused", errors::kConnectFailed},
      // Only HTTP and HTTPS are spoken.
      {"file:///etc/passwd", errors::kUnsupportedUrl},
      {"not a url", errors::kUnsupportedUrl},
      {"http://user:secret@127.0.0.1/", errors::kUnsupportedUrl},
      {"http://127.0.0.1:99999/", errors::kUnsupportedUrl},
      {"http://no-such-host.invalid/", errors::kResolveFailed},
  };
  for (const auto& c : cases) {
    const std::string& url = c.url;
    Outcome outcome;
    RequestID id =
        Get(url, {}, transport_, OnSuccess(&outcome), OnError(&outcome));
    EXPECT_GT(id, 0) << url;
    Run();
    EXPECT_EQ(0, outcome.successes) << url;
    ASSERT_EQ(1, outcome.errors) << url;
    EXPECT_EQ(errors::kTransferDomain, outcome.error->GetDomain()) << url;
    EXPECT_EQ(c.code, outcome.error->GetCode()) << url;
    // Nothing more arrives later.
    loop_.RunUntilIdle();
    EXPECT_EQ(1, outcome.errors) << url;
  }
}

TEST_F(HttpTransportTest, CancelledRequestCallsBackNothing) {
  HttpStubServer::Reply slow;
  slow.delay = std::chrono::milliseconds(100);
  slow.body = "{}";
  server_.SetReply("/slow", slow);
  server_.SetReply("/fast", HttpStubServer::Reply());

  Outcome cancelled;
  RequestID id = Get(server_.GetUrl("/slow"), {}, transport_,
                     OnSuccess(&cancelled), OnError(&cancelled));
  // Let the request reach the server before cancelling it.
  while (server_.GetRequests().empty()) {
    loop_.PostDelayedTask([this] { loop_.Quit(); },
                          base::TimeDelta::Milliseconds(5));
    loop_.Run();
  }
  EXPECT_TRUE(transport_->CancelRequest(id));
  EXPECT_FALSE(transport_->CancelRequest(id));

  // Outlive the slow reply with a second request on the same transport.
  Outcome later;
  Request request(server_.GetUrl("/fast"), request_type::kGet, transport_);
  request.Send(OnSuccess(&later), OnError(&later));
  loop_.PostDelayedTask([this] { loop_.Quit(); },
                        base::TimeDelta::Milliseconds(300));
  loop_.Run();
  loop_.RunUntilIdle();
  EXPECT_EQ(1, later.successes);
  EXPECT_EQ(0, cancelled.successes);
  EXPECT_EQ(0, cancelled.errors);
}

// A server can't make the transport buffer more than the limit: the
// transport's default, or the request's own.
TEST_F(HttpTransportTest, ResponseBodiesAreCapped) {
  HttpStubServer::Reply reply;
  reply.body = std::string(100000, 'x');
  server_.SetReply("/big", reply);
  struct Case {
    const char* name;
    size_t transport_limit;
    std::optional<size_t> request_limit;
    bool accepted;
  } cases[] = {
      {"default limit", kDefaultMaxResponseBodySize, std::nullopt, true},
      {"below the transport's limit", 1000, std::nullopt, false},
      {"exactly the transport's limit", 100000, std::nullopt, true},
      {"request raises the limit", 1000, 200000, true},
      {"request lowers the limit", kDefaultMaxResponseBodySize, 99999, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport_->SetDefaultMaxResponseBodySize(c.transport_limit);
    Request request(server_.GetUrl("/big"), request_type::kGet, transport_);
    if (c.request_limit) request.SetMaxResponseBodySize(*c.request_limit);
    Outcome outcome;
    request.Send(OnSuccess(&outcome), OnError(&outcome));
    Run();
    if (c.accepted) {
      ASSERT_EQ(1, outcome.successes);
      EXPECT_EQ(reply.body.size(), outcome.response->GetData().size());
    } else {
      ASSERT_EQ(1, outcome.errors);
      EXPECT_EQ(errors::kDomain, outcome.error->GetDomain());
      EXPECT_EQ(errors::kResponseTooLarge, outcome.error->GetCode());
    }
  }
}

TEST_F(HttpTransportTest, DestroyingTransportDropsPendingCallbacks) {
  HttpStubServer::Reply slow;
  slow.delay = std::chrono::milliseconds(50);
  server_.SetReply("/slow", slow);
  Outcome outcome;
  Get(server_.GetUrl("/slow"), {}, transport_, OnSuccess(&outcome),
      OnError(&outcome));
  transport_.reset();
  loop_.PostDelayedTask([this] { loop_.Quit(); },
                        base::TimeDelta::Milliseconds(150));
  loop_.Run();
  EXPECT_EQ(0, outcome.successes + outcome.errors);
}

TEST(ParseJsonResponseTest, AcceptsOnlyJsonObjectsOfKnownTypes) {
  struct Case {
    std::string content_type;
    std::string body;
    bool parses;
  };
  const Case cases[] = {
      {"application/json", R"({"a": 1})", true},
      {"Application/JSON; charset=UTF-8", R"({"a": 1})", true},
      {"text/plain", R"({"a": 1})", true},
      {"text/html", R"({"a": 1})", false},
      {"", R"({"a": 1})", false},
      {"application/json", R"([{"a": 1}])", false},
      {"application/json", R"("text")", false},
      {"application/json", R"({"a": )", false},
      {"application/json", "", false},
      {"application/json", std::string(100000, '['), false},
  };
  for (const Case& test : cases) {
    Response response(404, "Not Found", {{"content-type", test.content_type}},
                      test.body);
    int status = 0;
    ErrorPtr error;
    auto json = ParseJsonResponse(&response, &status, &error);
    EXPECT_EQ(test.parses, json.has_value())
        << test.content_type << " " << test.body.substr(0, 20);
    EXPECT_EQ(test.parses, error == nullptr);
    EXPECT_EQ(404, status);
  }
}

}  // namespace
}  // namespace http
}  // namespace stavro
