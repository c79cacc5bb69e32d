// The skydeed binary on a private bus with the fakes program's
// cloud-registration daemon and cloud services (token endpoint and the
// endpoints of relayed actions): provisioning, the relay over D-Bus, and
// its errors as the callers see them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actions/cloud-actions/cloud_actions_service.h"
#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_manager.h"
#include "platform/dbus/object_proxy.h"
#include "platform/stavro/dbus/dbus_error.h"
#include "platform/stavro/variant_dictionary.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_cloud_http.h"
#include "testing/fakes/fake_tessaly.h"
#include "testing/fakes_client.h"
#include "testing/http_stub/http_stub_server.h"
#include "testing/http_stub/test_certificates.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace actions {
namespace {

namespace service = org::salvetto::actions::CloudActions;
using aptest::FakeCloudHttp;
using aptest::FakeTessaly;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Answer {
  bool done = false;
  std::string error_code;
  std::string error_message;
  int32_t status = 0;
  std::string body;
};

class SkydeedTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    ASSERT_TRUE(root_.WriteFile("/etc/ap/cloud_action.conf",
                                "SMARTHOME_CLIENT_ID=id\n"
                                "SMARTHOME_CLIENT_SECRET=secret\n"
                                "SMARTHOME_SCOPE=scope\n"));
    ASSERT_TRUE(root_.CreateDirectory("/var/lib/cloud_action"));
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    ASSERT_TRUE(aptest::StartFakes(&fakes_process_, bus_.get(),
                                   {FakeTessaly::kName, FakeCloudHttp::kName}));
    fakes_ = std::make_unique<aptest::FakesClient>(bus_.get());
    ASSERT_TRUE(base::ReadFileToString(
        base::FilePath(root_.Resolve(FakeCloudHttp::kUrlFile)), &cloud_url_));
    ASSERT_TRUE(root_.WriteFile(
        "/etc/ap/oauth2.conf",
        "OAUTH2_TOKEN_URL=" + cloud_url_ + FakeCloudHttp::kTokenPath + "\n"));
    // The relayed endpoints answer over TLS, with a root that skydeed
    // trusts through the setting a device's trust store is found by.
    const aptest::TestTlsCredentials credentials =
        aptest::MakeTestTlsCredentials("localhost");
    ASSERT_TRUE(root_.CreateDirectory("/etc/ssl/certs"));
    ASSERT_TRUE(aptest::WriteTrustedRootDirectory(
        credentials.root_pem, root_.Resolve("/etc/ssl/certs")));
    ASSERT_TRUE(actions_.StartTls(credentials.chain_pem, credentials.key_pem));
    aptest::HttpStubServer::Reply served;
    served.body = R"({"served":true})";
    actions_.SetDefaultReply(served);
    setenv("SSL_CERT_DIR", root_.Resolve("/etc/ssl/certs").c_str(), 1);
    ASSERT_TRUE(
        skydeed_.Start({"/bin/sh", "-c",
                        std::string("exec '") + AP_SKYDEED_PATH + "' 2>>'" +
                            root_.Resolve("/skydeed.log") + "'"}));
    ASSERT_TRUE(aptest::RunLoopUntil([&] {
      return !bus_->GetServiceOwnerAndBlock(service::kServiceName).empty() ||
             !skydeed_.IsRunning();
    }));
    ASSERT_TRUE(skydeed_.IsRunning()) << Log();
  }

  void TearDown() override {
    unsetenv("SSL_CERT_DIR");
    skydeed_.Terminate();
    bus_->ShutdownAndBlock();
    fakes_process_.Terminate();
    aptest::PrivateBusTest::TearDown();
  }

  std::string Log() const {
    std::string log;
    base::ReadFileToString(base::FilePath(root_.Resolve("/skydeed.log")), &log);
    return log;
  }

  std::string ActionUrl(const std::string& path) {
    return cloud_url_ + FakeCloudHttp::kActionsPathPrefix + path;
  }

  // The same path on the TLS endpoint.
  std::string SecureActionUrl(const std::string& path) {
    return "https://localhost:" + std::to_string(actions_.port()) +
           FakeCloudHttp::kActionsPathPrefix + path;
  }

  void Provision(const std::vector<std::string>& endpoints) {
    ASSERT_TRUE(fakes_->AddTessalyCommand(
        "set", "_cloudActionConfiguration._setCredential", "queued",
        {{"_authorizationCode", std::string("the-code")},
         {"_allowedEndpoints", endpoints}}));
    ASSERT_TRUE(aptest::RunLoopUntil([&] {
      for (const std::string& line : fakes_->GetRecord(FakeTessaly::kName)) {
        if (line.rfind("Complete set", 0) == 0) return true;
      }
      return false;
    })) << Log();
  }

  // Starts a RedirectRequest; |answer| is filled when the reply comes.
  void StartRedirect(const std::string& endpoint, const std::string& method,
                     const std::string& body, Answer* answer) {
    dbus::ObjectProxy* proxy = bus_->GetObjectProxy(
        service::kServiceName, dbus::ObjectPath(service::kManagerPath));
    dbus::MethodCall call(*proxy, service::kManagerInterface,
                          service::kRedirectRequestMethod);
    dbus::MessageWriter writer(&call);
    writer.AppendString(endpoint);
    writer.AppendString(method);
    writer.AppendString(body);
    proxy->CallMethodWithErrorCallback(
        &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT,
        [answer](dbus::Response* response) {
          dbus::MessageReader reader(response);
          reader.PopInt32(&answer->status);
          reader.PopString(&answer->body);
          answer->done = true;
        },
        [answer](dbus::ErrorResponse* response) {
          stavro::ErrorPtr error;
          stavro::dbus_utils::AddDBusErrorFromResponse(&error, response);
          if (error) {
            answer->error_code = error->GetCode();
            answer->error_message = error->GetMessage();
          }
          answer->done = true;
        });
  }

  Answer Redirect(const std::string& endpoint, const std::string& method,
                  const std::string& body) {
    Answer answer;
    StartRedirect(endpoint, method, body, &answer);
    EXPECT_TRUE(aptest::RunLoopUntil([&] { return answer.done; })) << Log();
    return answer;
  }

  aptest::TempFilesystemRoot root_;
  base::MessageLoop loop_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_process_;
  std::unique_ptr<aptest::FakesClient> fakes_;
  std::string cloud_url_;
  aptest::HttpStubServer actions_;
  aptest::ChildProcess skydeed_;
};

TEST_F(SkydeedTest, ProvisionsAndRelays) {
  // The manager object is announced for callers that follow it.
  dbus::ObjectManager* object_manager = bus_->GetObjectManager(
      service::kServiceName, dbus::ObjectPath(service::kObjectManagerPath));
  dbus::ObjectManager::Interface follower;
  object_manager->RegisterInterface(service::kManagerInterface, &follower);
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    return !object_manager->GetObjectsWithInterface(service::kManagerInterface)
                .empty();
  }));
  object_manager->UnregisterInterface(service::kManagerInterface);

  Answer refused = Redirect(ActionUrl("x"), "GET", "");
  EXPECT_EQ("invalid_arguments", refused.error_code);
  EXPECT_EQ("Endpoint " + ActionUrl("x") + " not whitelisted",
            refused.error_message);

  Provision({ActionUrl("lights/")});
  EXPECT_THAT(fakes_->GetRecord(FakeCloudHttp::kName),
              Contains(HasSubstr("POST /o/oauth2/token - code=the-code")));

  Answer answer = Redirect(ActionUrl("lights/1"), "POST", R"({"on":true})");
  EXPECT_EQ("", answer.error_code) << answer.error_message;
  EXPECT_EQ(200, answer.status);
  EXPECT_EQ(R"({"served":"POST /actions/lights/1"})", answer.body);
  EXPECT_THAT(fakes_->GetRecord(FakeCloudHttp::kName),
              Contains(R"(POST /actions/lights/1 - {"on":true})"));

  // Two calls at once: each gets its own answer, the slow one last.
  ASSERT_TRUE(fakes_->Script(FakeCloudHttp::kName,
                             "action:/actions/lights/slow", "delay:500"));
  Answer slow, fast;
  StartRedirect(ActionUrl("lights/slow"), "GET", "", &slow);
  StartRedirect(ActionUrl("lights/fast"), "GET", "", &fast);
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return fast.done; }));
  EXPECT_FALSE(slow.done);
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return slow.done; }));
  EXPECT_EQ(R"({"served":"GET /actions/lights/fast"})", fast.body);
  EXPECT_EQ(R"({"served":"GET /actions/lights/slow"})", slow.body);

  // The cloud's errors are answers; what is not JSON is an error.
  ASSERT_TRUE(fakes_->Script(FakeCloudHttp::kName, "action",
                             "once:reply:500:{\"e\":1}"));
  answer = Redirect(ActionUrl("lights/1"), "GET", "");
  EXPECT_EQ(500, answer.status);
  EXPECT_EQ(R"({"e":1})", answer.body);
  ASSERT_TRUE(
      fakes_->Script(FakeCloudHttp::kName, "action", "once:reply:200:<html>"));
  answer = Redirect(ActionUrl("lights/1"), "GET", "");
  EXPECT_EQ("remote_error", answer.error_code);
  EXPECT_EQ("Invalid JSON response", answer.error_message);

  answer = Redirect(ActionUrl("lights/1"), "PUT", "{}");
  EXPECT_EQ("invalid_arguments", answer.error_code);
  EXPECT_EQ("Method PUT not supported", answer.error_message);
}

// The token goes only over TLS: a plain port, on loopback too, may be a
// listener that any local user opened. An allowed port is no other port.
TEST_F(SkydeedTest, TheTokenGoesOnlyToTheAllowedTlsEndpoint) {
  Provision({ActionUrl(""), SecureActionUrl("")});
  Answer answer = Redirect(SecureActionUrl("x"), "GET", "");
  EXPECT_EQ(200, answer.status) << answer.error_message;
  ASSERT_EQ(1u, actions_.GetRequests().size());
  EXPECT_EQ("Bearer fake-access-1",
            actions_.GetRequests()[0].headers["authorization"]);

  answer = Redirect(ActionUrl("x"), "GET", "");
  EXPECT_EQ(200, answer.status) << answer.error_message;
  EXPECT_THAT(fakes_->GetRecord(FakeCloudHttp::kName),
              Contains("GET /actions/x - "));

  // Another port of the same host is another origin.
  aptest::HttpStubServer other;
  ASSERT_TRUE(other.Start());
  const std::string elsewhere = other.GetUrl("/actions/steal");
  answer = Redirect(elsewhere, "GET", "");
  EXPECT_EQ("Endpoint " + elsewhere + " not whitelisted", answer.error_message);
  EXPECT_TRUE(other.GetRequests().empty());
}

}  // namespace
}  // namespace actions
}  // namespace quorvane
