#include "actions/local-actions/quorvane/quorvane_http_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/base/message_loop.h"
#include "testing/http_stub/http_stub_server.h"
#include "testing/run_loop.h"

namespace quorvane {
namespace actions {
namespace {

using aptest::HttpStubServer;
using nlohmann::json;

struct Outcome {
  bool done = false;
  std::optional<json> value;
  ActionError error;
};

class QuorvaneHttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  HttpClient::SuccessCallback OnValue(Outcome* outcome) {
    return [outcome](const json& value) {
      outcome->done = true;
      outcome->value = value;
    };
  }
  HttpClient::ErrorCallback OnError(Outcome* outcome) {
    return [outcome](const ActionError& error) {
      outcome->done = true;
      outcome->error = error;
    };
  }
  Outcome Get(const std::string& path) {
    Outcome outcome;
    client_.Get(server_.GetUrl(path), OnValue(&outcome), OnError(&outcome));
    EXPECT_TRUE(aptest::RunLoopUntil([&] { return outcome.done; }));
    return outcome;
  }

  base::MessageLoop loop_;
  HttpStubServer server_;
  QuorvaneHttpClient client_;
};

TEST_F(QuorvaneHttpClientTest, AnswersByContentTypeWhateverTheStatus) {
  const std::string long_page = "<html>" + std::string(1000, 'x');
  // Small enough, but more values than a bridge's answer holds.
  std::string many_values = "[0";
  for (size_t i = 0; i < kMaxAnswerValues; ++i) many_values += ",0";
  many_values += "]";
  struct Case {
    HttpStubServer::Reply reply;
    std::optional<json> value;
    std::string error_message;
  } cases[] = {
      {{200, "application/json", R"([{"success": 1}])"},
       json::parse(R"([{"success": 1}])"),
       ""},
      {{404, "application/json", R"({"error": "x"})"},
       json{{"error", "x"}},
       ""},
      {{200, "text/plain", "17"}, json(17), ""},
      {{200, "", "{}", {{"Content-type", "text/plain"}}}, json::object(), ""},
      // A parameter makes it another type.
      {{200, "application/json; charset=utf-8", "{}"}, std::nullopt, "{}"},
      {{200, "text/html", "{}"}, std::nullopt, "{}"},
      {{200, "application/json", "{not json"}, std::nullopt, "{not json"},
      // An outside body enters a message cut short.
      {{200, "text/html", long_page}, std::nullopt, long_page.substr(0, 256)},
      {{200, "application/json", many_values},
       std::nullopt,
       many_values.substr(0, 256)},
  };
  for (const Case& test : cases) {
    server_.SetReply("/api", test.reply);
    Outcome outcome = Get("/api");
    EXPECT_EQ(test.value, outcome.value) << test.reply.body;
    if (!test.value) {
      EXPECT_EQ("parsing_error", outcome.error.code);
      EXPECT_EQ(test.error_message, outcome.error.message);
    }
  }
}

TEST_F(QuorvaneHttpClientTest, RequestsAndTheirBodies) {
  server_.SetDefaultReply({200, "application/json", "[]"});
  Outcome put, empty_put, post;
  const json body = {{"on", true}};
  client_.PutJson(server_.GetUrl("/api/u/lights/1/state"), &body, OnValue(&put),
                  OnError(&put));
  client_.PutJson(server_.GetUrl("/api/u/x"), nullptr, OnValue(&empty_put),
                  OnError(&empty_put));
  client_.PostJson(server_.GetUrl("/api"), &body, OnValue(&post),
                   OnError(&post));
  ASSERT_TRUE(aptest::RunLoopUntil(
      [&] { return put.done && empty_put.done && post.done; }));
  auto requests = server_.GetRequests();
  ASSERT_EQ(3u, requests.size());
  std::map<std::string, HttpStubServer::Request> by_path;
  for (const auto& request : requests) by_path[request.path] = request;
  EXPECT_EQ("PUT", by_path["/api/u/lights/1/state"].method);
  EXPECT_EQ(R"({"on":true})", by_path["/api/u/lights/1/state"].body);
  EXPECT_EQ("application/json; charset=utf-8",
            by_path["/api/u/lights/1/state"].headers["content-type"]);
  EXPECT_EQ("", by_path["/api/u/x"].body);
  EXPECT_EQ("POST", by_path["/api"].method);
  EXPECT_EQ(R"({"on":true})", by_path["/api"].body);
}

TEST_F(QuorvaneHttpClientTest, ThePairingAnswerNeverEntersAnError) {
  server_.SetReply("/api", {200, "text/html", "secret-user-name"});
  Outcome post;
  client_.PostJson(
      server_.GetUrl("/api"), nullptr, [](const json&) {}, OnError(&post));
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return post.done; }));
  EXPECT_EQ("parsing_error", post.error.code);
  EXPECT_EQ("", post.error.message);
}

TEST_F(QuorvaneHttpClientTest, TransportFailuresPassTheirCodeThrough) {
  server_.SetReply("/big", {200, "application/json",
                            "\"" + std::string(kMaxAnswerSize, 'x') + "\""});
  Outcome big = Get("/big");
  EXPECT_FALSE(big.value);
  EXPECT_EQ("response_too_large", big.error.code);

  server_.SetReply("/drop", {200, "application/json", "{}", {}, {}, true});
  Outcome dropped = Get("/drop");
  EXPECT_FALSE(dropped.value);
  EXPECT_FALSE(dropped.error.code.empty());
  EXPECT_NE("parsing_error", dropped.error.code);
}

TEST_F(QuorvaneHttpClientTest, AnswersAfterTheClientIsGoneAreDropped) {
  server_.SetReply(
      "/slow",
      {200, "application/json", "{}", {}, std::chrono::milliseconds(200)});
  auto client = std::make_unique<QuorvaneHttpClient>();
  bool called = false;
  client->Get(
      server_.GetUrl("/slow"), [&](const json&) { called = true; },
      [&](const ActionError&) { called = true; });
  client.reset();
  EXPECT_FALSE(aptest::RunLoopUntil([&] { return called; },
                                    base::TimeDelta::Milliseconds(600)));
}

}  // namespace
}  // namespace actions
}  // namespace quorvane
