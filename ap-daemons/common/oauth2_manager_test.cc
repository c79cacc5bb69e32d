#include "ap-daemons/common/oauth2_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/test_message_loop.h"
#include "testing/http_stub/scripted_transport.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::ScriptedTransport;

constexpr char kTokenUrl[] = "https://tokens.example/o/oauth2/token";
constexpr char kRefreshForm[] =
    "refresh_token=stored-refresh&client_id=id&client_secret=secret"
    "&grant_type=refresh_token";

class OAuth2ManagerTest : public ::testing::Test {
 protected:
  OAuth2ManagerTest() : token_file_(dir_.path() + "/refresh_token") {}

  std::unique_ptr<OAuth2Manager> MakeManager() {
    return std::make_unique<OAuth2Manager>("id", "secret", "the-scope",
                                           token_file_, transport_, kTokenUrl,
                                           loop_.clock());
  }
  // A manager that starts with a stored refresh token; its refresh request
  // is answered with |reply|.
  std::unique_ptr<OAuth2Manager> MakeRefreshingManager(
      ScriptedTransport::Reply reply) {
    EXPECT_TRUE(base::WriteFile(token_file_, "stored-refresh"));
    transport_->Add(reply);
    auto manager = MakeManager();
    loop_.RunUntilIdle();
    return manager;
  }
  bool TokenFileExists() const { return base::PathExists(token_file_); }

  base::TestMessageLoop loop_;
  aptest::ScopedTempDir dir_;
  const base::FilePath token_file_;
  std::shared_ptr<ScriptedTransport> transport_ =
      std::make_shared<ScriptedTransport>();
};

TEST_F(OAuth2ManagerTest, StoredTokenIsRefreshedAtOnceAndAtMostEvery30s) {
  auto manager = MakeRefreshingManager({200, R"({"access_token":"a1"})"});
  ASSERT_EQ(1u, transport_->urls().size());
  EXPECT_EQ(kTokenUrl, transport_->urls()[0]);
  EXPECT_EQ(kRefreshForm, transport_->bodies()[0]);
  EXPECT_TRUE(manager->HasRefreshToken());
  EXPECT_EQ("a1", manager->GetAccessToken());

  // Two 401s within 30 s start one refresh; the next one after 30 s another.
  stavro::http::Response unauthorized(401, "", {}, "");
  stavro::http::Response ok(200, "", {}, "");
  EXPECT_TRUE(manager->CheckResponse(ok));
  transport_->Add({200, R"({"access_token":"a2"})"});
  loop_.FastForwardBy(base::TimeDelta::Seconds(31));
  EXPECT_FALSE(manager->CheckResponse(unauthorized));
  EXPECT_FALSE(manager->CheckResponse(unauthorized));
  EXPECT_EQ("", manager->GetAccessToken());
  loop_.RunUntilIdle();
  EXPECT_EQ(2u, transport_->urls().size());
  EXPECT_EQ("a2", manager->GetAccessToken());
}

TEST_F(OAuth2ManagerTest, NoRefreshWithoutStoredToken) {
  auto manager = MakeManager();
  loop_.RunUntilIdle();
  EXPECT_FALSE(manager->HasRefreshToken());
  EXPECT_EQ("", manager->GetAccessToken());
  EXPECT_TRUE(transport_->urls().empty());
}

// Only the token endpoint's word that the grant is invalid drops the refresh
// token; an outage, a server error or a portal's page keeps it, and the next
// request for a token 30 s later tries again.
TEST_F(OAuth2ManagerTest, RefreshFailuresDropTheTokenOnlyForARefusedGrant) {
  struct Case {
    const char* what;
    ScriptedTransport::Reply reply;
    bool dropped;
    const char* log;
  };
  const Case cases[] = {
      {"400 invalid grant",
       {400, R"({"error":"invalid_grant"})"},
       true,
       "Error parsing oauth2 response: \"invalid_grant\" - 400"},
      {"401 with error",
       {401, R"({"error":"unauthorized_client"})"},
       true,
       "\"unauthorized_client\" - 401"},
      {"400 without error member",
       {400, R"({"reason":"x"})"},
       false,
       "unexpected_response - 400"},
      {"500 JSON",
       {500, R"({"error":"backend\nforged line"})"},
       false,
       "\"backend\\nforged line\" - 500"},
      {"500 HTML",
       {500, "<html>oops</html>", false, "text/html"},
       false,
       "keeping the refresh token"},
      {"portal 200 HTML",
       {200, "<html>sign in</html>", false, "text/html"},
       false,
       "keeping the refresh token"},
      {"200 without token", {200, R"({"expires_in":3600})"}, false, ""},
      {"transport error", {0, "", true}, false, "Error fetching access token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    transport_ = std::make_shared<ScriptedTransport>();
    logging::ScopedLogCapture log;
    auto manager = MakeRefreshingManager(c.reply);
    EXPECT_TRUE(log.Contains(c.log));
    EXPECT_EQ(!c.dropped, manager->HasRefreshToken());
    EXPECT_EQ(!c.dropped, TokenFileExists());
    EXPECT_EQ("", manager->GetAccessToken());
    if (c.dropped) continue;
    // Kept: no new request within 30 s, one after.
    transport_->Add({200, R"({"access_token":"later"})"});
    loop_.FastForwardBy(base::TimeDelta::Seconds(29));
    EXPECT_EQ("", manager->GetAccessToken());
    EXPECT_EQ(1u, transport_->urls().size());
    loop_.FastForwardBy(base::TimeDelta::Seconds(2));
    EXPECT_EQ("", manager->GetAccessToken());
    loop_.RunUntilIdle();
    EXPECT_EQ("later", manager->GetAccessToken());
    EXPECT_EQ(kRefreshForm, transport_->bodies().back());
  }
}

TEST_F(OAuth2ManagerTest, CodeExchangeStoresTheTokenBeforeReportingSuccess) {
  auto manager = MakeManager();
  transport_->Add(
      {200, R"({"access_token":"a1","refresh_token":"r1","expires_in":3})"});
  std::vector<bool> results;
  std::string file_at_callback;
  manager->FetchRefreshToken("the code", [&](bool success) {
    results.push_back(success);
    base::ReadFileToString(token_file_, &file_at_callback);
  });
  loop_.RunUntilIdle();
  ASSERT_EQ(1u, transport_->bodies().size());
  EXPECT_EQ(
      "code=the%20code&client_id=id&client_secret=secret&redirect_uri=oob"
      "&scope=the-scope&grant_type=authorization_code",
      transport_->bodies()[0]);
  EXPECT_EQ(std::vector<bool>{true}, results);
  EXPECT_EQ("r1", file_at_callback);
  struct stat st;
  ASSERT_EQ(0, stat(token_file_.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_TRUE(manager->HasRefreshToken());
  EXPECT_EQ("a1", manager->GetAccessToken());
}

// A failed exchange changes nothing in force: the previous refresh and
// access tokens stay in use, in memory as in the file, and a 401 refreshes
// with the previous refresh token.
TEST_F(OAuth2ManagerTest, FailedCodeExchangeKeepsTheCredentialInForce) {
  struct Case {
    const char* what;
    ScriptedTransport::Reply reply;
    bool store_fails;
  };
  const Case cases[] = {
      {"refused code", {400, R"({"error":"invalid_grant"})"}, false},
      {"server error", {500, "<html>down</html>", false, "text/html"}, false},
      {"transport error", {0, "", true}, false},
      {"no refresh token", {200, R"({"access_token":"only-access"})"}, false},
      {"empty refresh token",
       {200, R"({"access_token":"x","refresh_token":""})"},
       false},
      {"token not stored",
       {200, R"({"access_token":"new-access","refresh_token":"new"})"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    transport_ = std::make_shared<ScriptedTransport>();
    auto manager = MakeRefreshingManager({200, R"({"access_token":"a0"})"});
    ASSERT_EQ("a0", manager->GetAccessToken());
    transport_->Add(c.reply);
    std::vector<bool> results;
    OAuth2Manager::TokenStore store;
    if (c.store_fails) store = [](const std::string&) { return false; };
    manager->FetchRefreshToken(
        "c", [&](bool ok) { results.push_back(ok); }, store);
    loop_.RunUntilIdle();
    EXPECT_EQ(std::vector<bool>{false}, results);
    EXPECT_TRUE(manager->HasRefreshToken());
    EXPECT_EQ("a0", manager->GetAccessToken());
    std::string stored;
    ASSERT_TRUE(base::ReadFileToString(token_file_, &stored));
    EXPECT_EQ("stored-refresh", stored);

    transport_->Add({200, R"({"access_token":"a1"})"});
    loop_.FastForwardBy(base::TimeDelta::Seconds(31));
    EXPECT_FALSE(
        manager->CheckResponse(stavro::http::Response(401, "", {}, "")));
    loop_.RunUntilIdle();
    EXPECT_EQ(kRefreshForm, transport_->bodies().back());
    EXPECT_EQ("a1", manager->GetAccessToken());
  }
}

// A refresh of the previous grant that answers after a new grant was stored
// neither replaces the new access token nor, refused, drops the new refresh
// token and its file.
TEST_F(OAuth2ManagerTest, LateRefreshOfThePreviousGrantIsIgnored) {
  const ScriptedTransport::Reply kLateReplies[] = {
      {200, R"({"access_token":"old-access"})"},
      {400, R"({"error":"invalid_grant"})"},
      {0, "", true},
  };
  for (ScriptedTransport::Reply slow : kLateReplies) {
    SCOPED_TRACE(slow.body);
    transport_ = std::make_shared<ScriptedTransport>();
    auto manager = MakeRefreshingManager({200, R"({"access_token":"a0"})"});
    slow.delay = base::TimeDelta::Seconds(5);
    transport_->Add(slow);
    loop_.FastForwardBy(base::TimeDelta::Seconds(31));
    EXPECT_FALSE(
        manager->CheckResponse(stavro::http::Response(401, "", {}, "")));
    transport_->Add(
        {200, R"({"access_token":"new-access","refresh_token":"new"})"});
    std::vector<bool> results;
    manager->FetchRefreshToken("c", [&](bool ok) { results.push_back(ok); });
    loop_.FastForwardBy(base::TimeDelta::Seconds(10));
    EXPECT_EQ(3u, transport_->urls().size());
    EXPECT_EQ(std::vector<bool>{true}, results);
    EXPECT_TRUE(manager->HasRefreshToken());
    EXPECT_EQ("new-access", manager->GetAccessToken());
    std::string stored;
    ASSERT_TRUE(base::ReadFileToString(token_file_, &stored));
    EXPECT_EQ("new", stored);
  }
}

TEST_F(OAuth2ManagerTest, UnwritableTokenFileFailsTheExchangeWithoutACrash) {
  auto manager = std::make_unique<OAuth2Manager>(
      "id", "secret", "s", dir_.path() + "/missing/refresh_token", transport_,
      kTokenUrl, loop_.clock());
  transport_->Add({200, R"({"access_token":"a","refresh_token":"r"})"});
  std::vector<bool> results;
  logging::ScopedLogCapture log;
  manager->FetchRefreshToken("c", [&](bool ok) { results.push_back(ok); });
  loop_.RunUntilIdle();
  EXPECT_EQ(std::vector<bool>{false}, results);
  EXPECT_TRUE(
      log.Contains(logging::LOGGING_ERROR, "Unable to save refresh token"));
  EXPECT_FALSE(manager->HasRefreshToken());
  EXPECT_EQ("", manager->GetAccessToken());
  // Nothing to refresh with: a 401 sends nothing.
  EXPECT_FALSE(manager->CheckResponse(stavro::http::Response(401, "", {}, "")));
  loop_.RunUntilIdle();
  EXPECT_EQ(1u, transport_->urls().size());
}

TEST_F(OAuth2ManagerTest, OneExchangeAtATime) {
  auto manager = MakeManager();
  transport_->Add({200, R"({"access_token":"a","refresh_token":"r"})"});
  std::vector<std::string> results;
  manager->FetchRefreshToken("first", [&](bool ok) {
    results.push_back(ok ? "first ok" : "first failed");
    // Still outstanding while its callback runs.
    manager->FetchRefreshToken("nested", [&](bool ok) {
      results.push_back(ok ? "nested ok" : "nested refused");
    });
  });
  manager->FetchRefreshToken("second", [&](bool ok) {
    results.push_back(ok ? "second ok" : "second refused");
  });
  loop_.RunUntilIdle();
  EXPECT_THAT(results, ::testing::ElementsAre("second refused", "first ok",
                                              "nested refused"));
  EXPECT_EQ(1u, transport_->urls().size());
}

TEST_F(OAuth2ManagerTest, ReplyAfterDestructionIsDropped) {
  ASSERT_TRUE(base::WriteFile(token_file_, "stored-refresh"));
  transport_->Add({200, R"({"access_token":"a"})"});
  auto manager = MakeManager();
  manager.reset();
  loop_.RunUntilIdle();
  EXPECT_EQ(1u, transport_->urls().size());
}

TEST(OAuth2TokenUrlTest, SettingsFileNamesTheEndpoint) {
  aptest::ScopedTempDir dir;
  const std::string path = dir.path() + "/oauth2.conf";
  EXPECT_EQ(kOAuth2TokenUrl, ReadOAuth2TokenUrl(path));
  ASSERT_TRUE(base::WriteFile(path, "OAUTH2_TOKEN_URL=http://127.0.0.1:9/t\n"));
  EXPECT_EQ("http://127.0.0.1:9/t", ReadOAuth2TokenUrl(path));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
