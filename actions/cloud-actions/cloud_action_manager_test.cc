// The relay's manager on the test's loop, with the cloud-registration
// daemon as a fake on a private bus and the cloud behind a scripted
// transport.

#include "actions/cloud-actions/cloud_action_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ap/common/tessaly_proxy.h"
#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/stavro/variant_dictionary.h"
#include "testing/fakes/fake_tessaly.h"
#include "testing/fakes/variant_text.h"
#include "testing/fakes_client.h"
#include "testing/http_stub/scripted_transport.h"
#include "testing/private_bus.h"
#include "testing/privileged.h"
#include "testing/run_loop.h"
#include "testing/small_disk.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace actions {
namespace {

using aptest::FakeTessaly;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

constexpr char kTokenReply[] =
    R"({"access_token":"the-access","refresh_token":"the-refresh"})";

struct Reply {
  std::string error_code;
  std::string error_message;
  int status = 0;
  std::string body;
};

class CloudActionManagerTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    ASSERT_TRUE(root_.WriteFile("/etc/ap/cloud_action.conf",
                                "SMARTHOME_CLIENT_ID=id\n"
                                "SMARTHOME_CLIENT_SECRET=secret\n"
                                "SMARTHOME_SCOPE=scope\n"));
    ASSERT_TRUE(root_.CreateDirectory("/var/lib/cloud_action"));
    ASSERT_TRUE(bus_.Connect());
    ASSERT_TRUE(
        aptest::StartFakes(&fakes_process_, &bus_, {FakeTessaly::kName}));
    tessaly_ =
        std::make_unique<org::salvetto::Tessaly::ObjectManagerProxy>(&bus_);
    ASSERT_TRUE(aptest::RunLoopUntil(
        [&] { return tessaly_->GetManagerProxy() != nullptr; }));
  }

  void TearDown() override {
    manager_.reset();
    tessaly_.reset();
    bus_.ShutdownAndBlock();
    fakes_process_.Terminate();
    aptest::PrivateBusTest::TearDown();
  }

  void CreateManager() {
    manager_ = std::make_unique<CloudActionManager>(tessaly_.get(), transport_);
  }

  // Runs a cloud command to its end; the line the fake recorded for it.
  std::string RunCommand(const std::string& id, const std::string& name,
                         const stavro::VariantDictionary& parameters) {
    EXPECT_TRUE(fakes_.AddTessalyCommand(id, name, "queued", parameters));
    std::string outcome;
    EXPECT_TRUE(aptest::RunLoopUntil([&] {
      for (const std::string& line : fakes_.GetRecord(FakeTessaly::kName)) {
        if (line.rfind("Complete " + id, 0) == 0 ||
            line.rfind("Abort " + id, 0) == 0) {
          outcome = line;
          return true;
        }
      }
      return false;
    }));
    return outcome;
  }

  std::string SetCredential(const std::string& code,
                            const std::vector<std::string>& endpoints,
                            const std::string& id = "set") {
    return RunCommand(
        id, kSetCredentialCommand,
        {{"_authorizationCode", code}, {"_allowedEndpoints", endpoints}});
  }

  // Provisions with |endpoints| through a good code exchange.
  void Provision(const std::vector<std::string>& endpoints) {
    transport_->Add({200, kTokenReply});
    ASSERT_EQ("Complete set {}", SetCredential("code", endpoints));
  }

  Reply Redirect(const std::string& endpoint, const std::string& method,
                 const std::string& body) {
    std::optional<Reply> reply;
    manager_->RedirectRequest(
        endpoint, method, body,
        [&](const stavro::Error* error, int status, const std::string& text) {
          EXPECT_FALSE(reply) << "answered twice";
          reply.emplace();
          if (error) {
            reply->error_code = error->GetCode();
            reply->error_message = error->GetMessage();
          }
          reply->status = status;
          reply->body = text;
        });
    EXPECT_TRUE(aptest::RunLoopUntil([&] { return reply.has_value(); }));
    return reply.value_or(Reply());
  }

  // The _provisioned values the manager published, in order.
  std::vector<std::string> PublishedStates() {
    std::vector<std::string> states;
    for (const stavro::Any& value :
         fakes_.GetRecordedValues(FakeTessaly::kName)) {
      states.push_back(
          aptest::VariantText(value.Get<stavro::VariantDictionary>()));
    }
    return states;
  }

  std::string ReadRootFile(const std::string& path) {
    std::string text;
    if (!base::ReadFileToString(base::FilePath(root_.Resolve(path)), &text)) {
      return "<none>";
    }
    return text;
  }

  static std::string State(bool provisioned) {
    return std::string(R"({"_cloudActionConfiguration._credential": )") +
           R"({"_provisioned": )" + (provisioned ? "true" : "false") + "}}";
  }

  aptest::TempFilesystemRoot root_;
  base::MessageLoop loop_;
  dbus::Bus bus_;
  aptest::ChildProcess fakes_process_;
  aptest::FakesClient fakes_{&bus_};
  std::shared_ptr<aptest::ScriptedTransport> transport_ =
      std::make_shared<aptest::ScriptedTransport>();
  std::unique_ptr<org::salvetto::Tessaly::ObjectManagerProxy> tessaly_;
  std::unique_ptr<CloudActionManager> manager_;
};

TEST_F(CloudActionManagerTest, SetCredentialStoresListAndRelaysWithToken) {
  CreateManager();
  EXPECT_THAT(PublishedStates(), ElementsAre(State(false)));
  Provision({"https://api.example.com/v1/", "http://127.0.0.1:9/actions/"});

  EXPECT_EQ("https://api.example.com/v1/,http://127.0.0.1:9/actions/",
            ReadRootFile("/var/lib/cloud_action/allowed_endpoints"));
  EXPECT_EQ("the-refresh", ReadRootFile("/var/lib/cloud_action/refresh_token"));
  // What the list allows is where the token goes: no other user may read
  // or change it.
  struct stat st;
  ASSERT_EQ(
      0, stat(root_.Resolve("/var/lib/cloud_action/allowed_endpoints").c_str(),
              &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_THAT(PublishedStates(), ElementsAre(State(false), State(true)));
  ASSERT_EQ(1u, transport_->bodies().size());
  EXPECT_THAT(transport_->bodies()[0], ::testing::HasSubstr("code=code"));

  transport_->Add({404, R"({ "error" : "none" })"});
  Reply reply =
      Redirect("https://api.example.com/v1/devices", "post", R"({"on": true})");
  EXPECT_EQ("", reply.error_code);
  EXPECT_EQ(404, reply.status);
  EXPECT_EQ(R"({"error":"none"})", reply.body);
  EXPECT_EQ("https://api.example.com/v1/devices", transport_->urls().back());
  EXPECT_EQ(R"({"on":true})", transport_->bodies().back());
  EXPECT_THAT(transport_->headers().back(),
              Contains(Pair("Authorization", "Bearer the-access")));
}

TEST_F(CloudActionManagerTest, SetCredentialRefusals) {
  CreateManager();
  const struct {
    const char* code;
    std::vector<std::string> endpoints;
  } kCases[] = {
      {"code", {"https://ok.example/", "ftp://bad.example/"}},
      {"code", {"https://ok.example/a..b"}},
      {"", {"https://ok.example/"}},
      // Stored joined with ",": after a restart the entry would read back
      // as two, the second one allowing a host the cloud never named.
      {"code", {"https://ok.example/a,https://evil.example/"}},
  };
  int index = 0;
  for (const auto& c : kCases) {
    const std::string id = "c" + std::to_string(index++);
    SCOPED_TRACE(id);
    EXPECT_EQ("Abort " + id + "  ", SetCredential(c.code, c.endpoints, id));
  }
  EXPECT_THAT(transport_->urls(), IsEmpty());
  EXPECT_EQ("<none>", ReadRootFile("/var/lib/cloud_action/allowed_endpoints"));
  EXPECT_THAT(PublishedStates(), ElementsAre(State(false)));

  // A code the token endpoint refuses changes nothing either.
  transport_->Add({400, R"({"error":"invalid_grant"})"});
  EXPECT_EQ("Abort refused  ",
            SetCredential("code", {"https://ok.example/"}, "refused"));
  EXPECT_EQ("<none>", ReadRootFile("/var/lib/cloud_action/allowed_endpoints"));
  EXPECT_EQ("Endpoint https://ok.example/ not whitelisted",
            Redirect("https://ok.example/", "GET", "").error_message);
}

TEST_F(CloudActionManagerTest, RedirectRefusals) {
  // An allow-list without a credential (the token file is gone).
  ASSERT_TRUE(root_.WriteFile("/var/lib/cloud_action/allowed_endpoints",
                              "https://api.example.com/v1/"));
  CreateManager();
  EXPECT_EQ("Authorization code not provisioned",
            Redirect("https://api.example.com/v1/x", "GET", "").error_message);
  Provision({"https://api.example.com/v1/"});
  const size_t requests = transport_->urls().size();
  // Written out again, it would overflow the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');

  const struct {
    const char* endpoint;
    const char* method;
    const char* body;
    const char* message;
  } kCases[] = {
      {"https://other.example.com/v1/x", "GET", "",
       "Endpoint https://other.example.com/v1/x not whitelisted"},
      {"https://API.example.com/v1/x", "GET", "",
       "Endpoint https://API.example.com/v1/x not whitelisted"},
      {"https://api.example.com:8443/v1/x", "GET", "",
       "Endpoint https://api.example.com:8443/v1/x not whitelisted"},
      {"https://api.example.com/V1/x", "GET", "",
       "Endpoint https://api.example.com/V1/x not whitelisted"},
      {"https://api.example.com/v1%2f%2e%2e/admin", "GET", "",
       "Endpoint https://api.example.com/v1%2f%2e%2e/admin is not a valid URL"},
      {"https://api.example.com/v1/%252e%252e/admin", "GET", "",
       "Endpoint https://api.example.com/v1/%252e%252e/admin is not a valid "
       "URL"},
      {"http://api.example.com/v1/x", "GET", "",
       "Endpoint http://api.example.com/v1/x not whitelisted"},
      {"https://api.example.com/v1/../admin", "GET", "",
       "Endpoint https://api.example.com/v1/../admin is not a valid URL"},
      {"https://api.example.com/v1/%2e%2E/admin", "GET", "",
       "Endpoint https://api.example.com/v1/%2e%2E/admin is not a valid URL"},
      {"https://api.example.com:https/v1/x", "GET", "",
       "Endpoint https://api.example.com:https/v1/x is not a valid URL"},
      {"https://api.example.com/v1/x y", "GET", "",
       "Endpoint https://api.example.com/v1/x y is not a valid URL"},
      {"https://api.example.com/v1/x", "PUT", "{}", "Method PUT not supported"},
      {"https://api.example.com/v1/x", "POST", "",
       "Request body not in JSON format"},
      {"https://api.example.com/v1/x", "POST", "{",
       "Request body not in JSON format"},
      {"https://api.example.com/v1/x", "POST", deep.c_str(),
       "Request body not in JSON format"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.endpoint);
    Reply reply = Redirect(c.endpoint, c.method, c.body);
    EXPECT_EQ(kInvalidArguments, reply.error_code);
    EXPECT_EQ(c.message, reply.error_message);
    EXPECT_EQ(0, reply.status);
  }
  EXPECT_EQ(requests, transport_->urls().size());
}

TEST_F(CloudActionManagerTest, RequestsAndAnswers) {
  CreateManager();
  Provision({"https://api.example.com/", "https://api.example.com:8443/",
             "http://plain.example/", "http://127.0.0.1:9/actions/"});
  const struct {
    const char* endpoint;
    const char* method;
    const char* body;
    aptest::ScriptedTransport::Reply cloud;
    // What the request went to, whether it carried the token.
    const char* url;
    bool bearer;
    Reply reply;
  } kCases[] = {
      // The URL rebuilt from the checked parts.
      {"https://api.example.com?q=1",
       "GET",
       "not json",
       {200, R"({"a":1})"},
       "https://api.example.com/?q=1",
       true,
       {"", "", 200, R"({"a":1})"}},
      {"https://api.example.com:8443/x",
       "POST",
       "[1,null]",
       {500, R"({"b":2})"},
       "https://api.example.com:8443/x",
       true,
       {"", "", 500, R"({"b":2})"}},
      {"https://api.example.com/x",
       "POST",
       "null",
       {200, "[1]"},
       "https://api.example.com/x",
       true,
       {kRemoteError, "Invalid JSON response", 0, ""}},
      {"https://api.example.com/x",
       "GET",
       "",
       {200, "<html/>", false, "text/html"},
       "https://api.example.com/x",
       true,
       {kRemoteError, "Invalid JSON response", 0, ""}},
      // The token goes out only encrypted, to loopback ports too: any local
      // user may listen on one.
      {"http://plain.example/x",
       "GET",
       "",
       {200, "{}"},
       "http://plain.example/x",
       false,
       {"", "", 200, "{}"}},
      {"http://127.0.0.1:9/actions/x",
       "GET",
       "",
       {200, "{}"},
       "http://127.0.0.1:9/actions/x",
       false,
       {"", "", 200, "{}"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.endpoint);
    transport_->Add(c.cloud);
    Reply reply = Redirect(c.endpoint, c.method, c.body);
    EXPECT_EQ(c.reply.error_code, reply.error_code);
    EXPECT_EQ(c.reply.error_message, reply.error_message);
    EXPECT_EQ(c.reply.status, reply.status);
    EXPECT_EQ(c.reply.body, reply.body);
    EXPECT_EQ(c.url, transport_->urls().back());
    bool bearer = false;
    for (const auto& [name, value] : transport_->headers().back()) {
      if (name == "Authorization") bearer = value == "Bearer the-access";
    }
    EXPECT_EQ(c.bearer, bearer);
  }

  // An answer nested too deep to be written out again.
  transport_->Add({200, "{\"a\":" + std::string(100000, '[') +
                            std::string(100000, ']') + "}"});
  Reply deep = Redirect("https://api.example.com/x", "GET", "");
  EXPECT_EQ(kRemoteError, deep.error_code);
  EXPECT_EQ("Invalid JSON response", deep.error_message);

  // A transport failure comes back as the transport's error.
  Reply reply = Redirect("https://api.example.com/x", "GET", "");
  EXPECT_EQ("connect_failed", reply.error_code);
  EXPECT_EQ(0, reply.status);
}

TEST_F(CloudActionManagerTest, UnauthorizedAnswerPassesAndRefreshes) {
  CreateManager();
  Provision({"https://api.example.com/"});
  transport_->Add({401, R"({"error":"expired"})"});
  transport_->Add({200, R"({"access_token":"new-access"})"});
  Reply reply = Redirect("https://api.example.com/x", "GET", "");
  EXPECT_EQ(401, reply.status);
  EXPECT_EQ(R"({"error":"expired"})", reply.body);
  ASSERT_TRUE(
      aptest::RunLoopUntil([&] { return transport_->urls().size() == 3; }));
  EXPECT_THAT(transport_->bodies().back(),
              ::testing::HasSubstr("grant_type=refresh_token"));
}

TEST_F(CloudActionManagerTest, RemoveCredentialDeletesBothFiles) {
  CreateManager();
  // Nothing to remove yet: done all the same.
  EXPECT_EQ("Complete none {}",
            RunCommand("none", kRemoveCredentialCommand, {}));
  EXPECT_EQ(State(false), PublishedStates().back());
  Provision({"https://api.example.com/"});
  // A token whose last rename failed, left for the next start to put in
  // place, goes with the credential instead of coming back.
  ASSERT_TRUE(root_.WriteFile("/var/lib/cloud_action/.refresh_token.pending",
                              "the-refresh"));
  EXPECT_EQ("Complete remove {}",
            RunCommand("remove", kRemoveCredentialCommand, {}));
  EXPECT_EQ("<none>", ReadRootFile("/var/lib/cloud_action/refresh_token"));
  EXPECT_EQ("<none>", ReadRootFile("/var/lib/cloud_action/allowed_endpoints"));
  EXPECT_EQ("<none>",
            ReadRootFile("/var/lib/cloud_action/.refresh_token.pending"));
  EXPECT_EQ(State(false), PublishedStates().back());
  EXPECT_EQ("Endpoint https://api.example.com/x not whitelisted",
            Redirect("https://api.example.com/x", "GET", "").error_message);
}

// The allow-list and the token are one credential: when the disk has room
// for the token but not for the list, the command fails with both files as
// they were, and nothing half-written is left for the next start to read.
TEST_F(CloudActionManagerTest, ACredentialThatDoesNotFitWholeIsNotStored) {
  aptest::SmallDisk disk(root_.Resolve("/var/lib/cloud_action"));
  if (!disk.mounted()) AP_SKIP_WITHOUT_PRIVILEGE("needs root to mount a tmpfs");
  CreateManager();
  Provision({"https://api.example.com/v1/"});

  // Two pages of list, room for one page.
  const std::vector<std::string> wide = {
      "https://api.example.com/v2/" + std::string(3000, 'a') + "/",
      "https://api.example.com/v3/" + std::string(3000, 'b') + "/"};
  const std::string kSecondReply =
      R"({"access_token":"second-access","refresh_token":"second-refresh"})";
  disk.Fill();
  disk.Leave(4096);
  transport_->Add({200, kSecondReply});
  EXPECT_EQ("Abort full  ", SetCredential("code", wide, "full"));
  EXPECT_EQ("https://api.example.com/v1/",
            ReadRootFile("/var/lib/cloud_action/allowed_endpoints"));
  EXPECT_EQ("the-refresh", ReadRootFile("/var/lib/cloud_action/refresh_token"));
  std::vector<base::FilePath> entries;
  ASSERT_TRUE(base::ListDirectory(disk.path(), &entries));
  std::vector<std::string> names;
  for (const base::FilePath& entry : entries) {
    names.push_back(entry.filename().string());
  }
  EXPECT_THAT(names,
              ElementsAre("allowed_endpoints", "filler", "refresh_token"));
  EXPECT_THAT(Redirect(wide[0] + "x", "GET", "").error_message,
              ::testing::EndsWith(" not whitelisted"));
  // The credential in force is still the first, token included.
  transport_->Add({200, "{}"});
  EXPECT_EQ(200, Redirect("https://api.example.com/v1/x", "GET", "").status);
  EXPECT_THAT(transport_->headers().back(),
              Contains(Pair("Authorization", "Bearer the-access")));

  // With room, the same command stores both.
  disk.Free();
  transport_->Add({200, kSecondReply});
  EXPECT_EQ("Complete again {}", SetCredential("code", wide, "again"));
  EXPECT_EQ(wide[0] + "," + wide[1],
            ReadRootFile("/var/lib/cloud_action/allowed_endpoints"));
  EXPECT_EQ("second-refresh",
            ReadRootFile("/var/lib/cloud_action/refresh_token"));
}

// A store whose token rename failed counts as done, its token pending
// beside the previous one; the next store puts that token in place before
// it drops anything, so that failing it leaves the pair that took over.
TEST_F(CloudActionManagerTest, AStoreAfterAFailedTokenRenameKeepsThePair) {
  aptest::SmallDisk disk(root_.Resolve("/var/lib/cloud_action"));
  if (!disk.mounted()) AP_SKIP_WITHOUT_PRIVILEGE("needs root to mount a tmpfs");
  CreateManager();
  Provision({"https://api.example.com/v1/"});
  // The token's rename fails: a directory stands at its path.
  const base::FilePath token(
      root_.Resolve("/var/lib/cloud_action/refresh_token"));
  ASSERT_TRUE(base::DeleteFile(token));
  ASSERT_TRUE(base::CreateDirectory(token));
  transport_->Add(
      {200, R"({"access_token":"second-access","refresh_token":"second"})"});
  EXPECT_EQ("Complete second {}",
            SetCredential("code", {"https://second.example/"}, "second"));
  // What such a fault leaves: the previous token still in place.
  ASSERT_TRUE(base::DeleteFile(token));
  ASSERT_TRUE(base::WriteFile(token, "the-refresh"));

  disk.Fill();
  transport_->Add(
      {200, R"({"access_token":"third-access","refresh_token":"third"})"});
  EXPECT_EQ("Abort third  ",
            SetCredential("code", {"https://third.example/"}, "third"));
  EXPECT_EQ("https://second.example/",
            ReadRootFile("/var/lib/cloud_action/allowed_endpoints"));
  EXPECT_EQ("second", ReadRootFile("/var/lib/cloud_action/refresh_token"));
  EXPECT_EQ("<none>",
            ReadRootFile("/var/lib/cloud_action/.refresh_token.pending"));
  disk.Free();

  // A start reads that pair back.
  manager_.reset();
  transport_->Add({200, R"({"access_token":"stored-access"})"});
  CreateManager();
  transport_->Add({200, "{}"});
  EXPECT_EQ(200, Redirect("https://second.example/x", "GET", "").status);
  EXPECT_EQ(
      "refresh_token=second&client_id=id&client_secret=secret"
      "&grant_type=refresh_token",
      transport_->bodies()[transport_->bodies().size() - 2]);
}

// A failed exchange leaves the credential in force whole, and the state the
// cloud read: the relay goes on sending the previous access token to the
// previous list's endpoints.
TEST_F(CloudActionManagerTest, AFailedSetCredentialKeepsTheCredentialInForce) {
  CreateManager();
  Provision({"https://api.example.com/v1/"});
  const std::vector<std::string> states = PublishedStates();
  ASSERT_EQ(State(true), states.back());
  auto relays_as_before = [&] {
    transport_->Add({200, "{}"});
    EXPECT_EQ(200, Redirect("https://api.example.com/v1/x", "GET", "").status);
    EXPECT_THAT(transport_->headers().back(),
                Contains(Pair("Authorization", "Bearer the-access")));
    EXPECT_THAT(Redirect("https://other.example/x", "GET", "").error_message,
                ::testing::EndsWith(" not whitelisted"));
  };
  const struct {
    const char* id;
    aptest::ScriptedTransport::Reply reply;
  } kFailures[] = {
      {"refused", {400, R"({"error":"invalid_grant"})"}},
      {"unreachable", {0, "", true}},
      {"incomplete", {200, R"({"access_token":"half"})"}},
  };
  for (const auto& failure : kFailures) {
    SCOPED_TRACE(failure.id);
    transport_->Add(failure.reply);
    EXPECT_EQ("Abort " + std::string(failure.id) + "  ",
              SetCredential("code", {"https://other.example/"}, failure.id));
    EXPECT_EQ(states, PublishedStates());
    relays_as_before();
  }

  // A second command while an exchange is outstanding is aborted at once.
  aptest::ScriptedTransport::Reply never;
  never.hold = true;
  transport_->Add(never);
  const size_t requests = transport_->urls().size();
  ASSERT_TRUE(fakes_.AddTessalyCommand(
      "slow", kSetCredentialCommand, "queued",
      {{"_authorizationCode", std::string("code")},
       {"_allowedEndpoints",
        std::vector<std::string>{"https://other.example/"}}}));
  ASSERT_TRUE(aptest::RunLoopUntil(
      [&] { return transport_->urls().size() > requests; }));
  EXPECT_EQ("Abort second  ",
            SetCredential("code", {"https://other.example/"}, "second"));
  EXPECT_EQ(states, PublishedStates());
  relays_as_before();
  EXPECT_EQ("the-refresh", ReadRootFile("/var/lib/cloud_action/refresh_token"));
  EXPECT_EQ("https://api.example.com/v1/",
            ReadRootFile("/var/lib/cloud_action/allowed_endpoints"));
}

// A store cut short by a crash or power cut: before the allow-list went in
// place, the previous credential stays whole; after it, the start puts the
// token that goes with it in place too.
TEST_F(CloudActionManagerTest, AStoreCutShortIsUndoneOrFinishedAtStart) {
  const struct {
    const char* name;
    bool list_pending;
    bool token_pending;
    const char* list;
    const char* token;
  } kCases[] = {
      {"while writing the list", true, false, "https://old.example/", "old"},
      {"while writing the token", true, true, "https://old.example/", "old"},
      {"between the renames", false, true, "https://new.example/", "new"},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    manager_.reset();
    const std::string directory = "/var/lib/cloud_action/";
    ASSERT_TRUE(root_.WriteFile(directory + "refresh_token", "old"));
    ASSERT_TRUE(root_.WriteFile(
        directory + "allowed_endpoints",
        test.list_pending ? "https://old.example/" : "https://new.example/"));
    if (test.list_pending) {
      ASSERT_TRUE(root_.WriteFile(directory + ".allowed_endpoints.pending",
                                  "https://new.exa"));
    }
    if (test.token_pending) {
      ASSERT_TRUE(root_.WriteFile(directory + ".refresh_token.pending", "new"));
    }
    transport_->Add({200, R"({"access_token":"stored-access"})"});
    CreateManager();
    EXPECT_EQ(test.list, ReadRootFile(directory + "allowed_endpoints"));
    EXPECT_EQ(test.token, ReadRootFile(directory + "refresh_token"));
    std::vector<base::FilePath> entries;
    ASSERT_TRUE(base::ListDirectory(root_.Resolve(directory), &entries));
    EXPECT_EQ(2u, entries.size());
  }
}

// The code exchange in flight goes with the removed credential: the command
// that waited for it is aborted, not left open.
TEST_F(CloudActionManagerTest, RemoveCredentialAbortsTheExchangeInFlight) {
  CreateManager();
  aptest::ScriptedTransport::Reply never;
  never.hold = true;
  transport_->Add(never);
  ASSERT_TRUE(fakes_.AddTessalyCommand(
      "set", kSetCredentialCommand, "queued",
      {{"_authorizationCode", std::string("code")},
       {"_allowedEndpoints",
        std::vector<std::string>{"https://api.example.com/"}}}));
  ASSERT_TRUE(
      aptest::RunLoopUntil([&] { return transport_->urls().size() == 1; }));
  EXPECT_EQ("Complete remove {}",
            RunCommand("remove", kRemoveCredentialCommand, {}));
  const std::vector<std::string> record = fakes_.GetRecord(FakeTessaly::kName);
  EXPECT_THAT(record, Contains("Abort set  "));
  EXPECT_EQ(State(false), PublishedStates().back());
}

TEST_F(CloudActionManagerTest, StoredStateIsReadAtStart) {
  // A token and a list from an earlier run; a stored entry with "," splits.
  ASSERT_TRUE(root_.WriteFile("/var/lib/cloud_action/refresh_token", "r"));
  ASSERT_TRUE(root_.WriteFile("/var/lib/cloud_action/allowed_endpoints",
                              " https://a.example/p , bad,https://b.example/"));
  transport_->Add({200, R"({"access_token":"stored-access"})"});
  CreateManager();
  EXPECT_THAT(PublishedStates(), ElementsAre(State(true)));
  ASSERT_TRUE(
      aptest::RunLoopUntil([&] { return transport_->urls().size() == 1; }));
  for (const char* endpoint : {"https://a.example/p/x", "https://b.example/"}) {
    transport_->Add({200, "{}"});
    EXPECT_EQ(200, Redirect(endpoint, "GET", "").status) << endpoint;
  }
  EXPECT_THAT(transport_->headers().back(),
              Contains(Pair("Authorization", "Bearer stored-access")));
}

}  // namespace
}  // namespace actions
}  // namespace quorvane
