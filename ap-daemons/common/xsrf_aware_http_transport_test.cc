#include "ap-daemons/common/xsrf_aware_http_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/stavro/http/http_request.h"
#include "testing/http_stub/http_stub_server.h"
#include "testing/http_stub/test_certificates.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::HttpStubServer;
using stavro::http::Connection;
using stavro::http::HeaderList;
using stavro::http::RequestID;
using stavro::http::Response;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::Return;

class MockTransport : public stavro::http::Transport {
 public:
  MOCK_METHOD(std::shared_ptr<Connection>, CreateConnection,
              (const std::string&, const std::string&, const HeaderList&,
               const std::string&, const std::string&, stavro::ErrorPtr*),
              (override));
  MOCK_METHOD(void, RunCallbackAsync, (base::OnceClosure), (override));
  MOCK_METHOD(RequestID, StartAsyncTransfer,
              (std::shared_ptr<Connection>, stavro::http::SuccessCallback,
               stavro::http::ErrorCallback),
              (override));
  MOCK_METHOD(bool, CancelRequest, (RequestID), (override));
  MOCK_METHOD(void, SetDefaultTimeout, (base::TimeDelta), (override));
  MOCK_METHOD(void, UseCustomCertificate, (const std::string&), (override));
  MOCK_METHOD(void, SetDefaultMaxResponseBodySize, (size_t), (override));
};

class FakeConnection : public Connection {
 public:
  void SetRequestData(std::string) override {}
};

// The headers as the server received them, names in lower case, keeping
// only those a test names (the transport adds Host, Accept and others of
// its own).
std::vector<std::pair<std::string, std::string>> HeadersNamed(
    const HttpStubServer::Request& request,
    const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> result;
  for (const auto& [name, value] : request.header_list) {
    std::string lower;
    for (char c : name) lower += static_cast<char>(tolower(c));
    for (const std::string& wanted : names) {
      if (lower == wanted) result.emplace_back(lower, value);
    }
  }
  return result;
}

// Requests through the controller's instance over the platform's transport
// to the loopback stub.
class XsrfAwareHttpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    transport_ = XsrfAwareHttpTransport::CreateDefault();
  }

  stavro::http::SuccessCallback OnSuccess() {
    return [this](RequestID, std::unique_ptr<Response> response) {
      successes_++;
      status_ = response->GetStatusCode();
      loop_.Quit();
    };
  }
  stavro::http::ErrorCallback OnError() {
    return [this](RequestID, const stavro::Error*) {
      errors_++;
      loop_.Quit();
    };
  }

  // Runs until a callback quits the loop, then a little longer so that a
  // second callback of the same request would show; a real-time guard
  // keeps a broken transport from hanging the test.
  void Run() {
    auto guard = loop_.PostDelayedTask(
        [this] {
          ADD_FAILURE() << "No callback";
          loop_.Quit();
        },
        base::TimeDelta::Seconds(10));
    loop_.Run();
    loop_.CancelTask(guard);
    loop_.PostDelayedTask([this] { loop_.Quit(); },
                          base::TimeDelta::Milliseconds(50));
    loop_.Run();
  }

  base::MessageLoop loop_;
  HttpStubServer server_;
  std::shared_ptr<stavro::http::Transport> transport_;
  int successes_ = 0;
  int errors_ = 0;
  int status_ = 0;
};

TEST_F(XsrfAwareHttpTransportTest, GetCarriesExactlyOneProtectionHeader) {
  HttpStubServer::Reply reply;
  reply.body = "{}";
  server_.SetReply("/api/v1/status", reply);

  RequestID id = stavro::http::Get(server_.GetUrl("/api/v1/status"), {},
                                   transport_, OnSuccess(), OnError());
  EXPECT_GT(id, 0);
  Run();
  EXPECT_EQ(1, successes_);
  EXPECT_EQ(0, errors_);
  EXPECT_EQ(200, status_);

  std::vector<HttpStubServer::Request> requests = server_.GetRequests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("GET", requests[0].method);
  EXPECT_THAT(HeadersNamed(requests[0], {"x-xsrf-protection"}),
              ElementsAre(Pair("x-xsrf-protection", "1")));
}

TEST_F(XsrfAwareHttpTransportTest, ExtraHeadersComeBeforeTheRequestsOwn) {
  server_.SetDefaultReply(HttpStubServer::Reply{});
  stavro::http::PostText(server_.GetUrl("/api/v1/wan-configuration"),
                         R"({"type":"dhcp"})", "application/json",
                         {{"X-XSRF-Protection", "2"}}, transport_, OnSuccess(),
                         OnError());
  Run();
  EXPECT_EQ(1, successes_);

  std::vector<HttpStubServer::Request> requests = server_.GetRequests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("POST", requests[0].method);
  EXPECT_EQ(R"({"type":"dhcp"})", requests[0].body);
  // Nothing is merged: the request's own copy follows the added one.
  EXPECT_THAT(HeadersNamed(requests[0], {"x-xsrf-protection", "content-type"}),
              ElementsAre(Pair("x-xsrf-protection", "1"),
                          Pair("x-xsrf-protection", "2"),
                          Pair("content-type", "application/json")));
}

TEST_F(XsrfAwareHttpTransportTest, FailedTransferCallsTheErrorCallbackOnce) {
  HttpStubServer::Reply reply;
  reply.drop = true;
  server_.SetDefaultReply(reply);
  stavro::http::Get(server_.GetUrl("/api/v1/status"), {}, transport_,
                    OnSuccess(), OnError());
  Run();
  EXPECT_EQ(0, successes_);
  EXPECT_EQ(1, errors_);
}

TEST_F(XsrfAwareHttpTransportTest, ErrorStatusIsAReplyNotAnError) {
  HttpStubServer::Reply reply;
  reply.status = 403;
  server_.SetDefaultReply(reply);
  stavro::http::Get(server_.GetUrl("/api/v1/diagnostic-report"), {}, transport_,
                    OnSuccess(), OnError());
  Run();
  EXPECT_EQ(1, successes_);
  EXPECT_EQ(0, errors_);
  EXPECT_EQ(403, status_);
}

// The operations other than making a connection go to the wrapped
// transport unchanged, results included.
// The custom CA reaches the platform's transport: a server whose
// certificate comes from a root of its own is trusted only once that root is
// the custom certificate.
TEST_F(XsrfAwareHttpTransportTest, CustomCertificateIsTheTrustedRoot) {
  const aptest::TestTlsCredentials credentials =
      aptest::MakeTestTlsCredentials("localhost");
  ASSERT_FALSE(credentials.root_pem.empty());
  HttpStubServer tls_server;
  ASSERT_TRUE(tls_server.StartTls(credentials.chain_pem, credentials.key_pem));
  HttpStubServer::Reply reply;
  reply.body = "{}";
  tls_server.SetReply("/api/v1/status", reply);
  const std::string url = "https://localhost:" +
                          std::to_string(tls_server.port()) + "/api/v1/status";
  std::string roots = base::GetTempDir().string() + "/aprootsXXXXXX";
  int fd = mkstemp(roots.data());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(credentials.root_pem.size()),
            write(fd, credentials.root_pem.data(), credentials.root_pem.size()));
  close(fd);

  stavro::http::Get(url, {}, transport_, OnSuccess(), OnError());
  Run();
  EXPECT_EQ(0, successes_);
  EXPECT_EQ(1, errors_);

  transport_->UseCustomCertificate(roots);
  stavro::http::Get(url, {}, transport_, OnSuccess(), OnError());
  Run();
  unlink(roots.c_str());
  EXPECT_EQ(1, successes_);
  EXPECT_EQ(1, errors_);
  EXPECT_EQ(200, status_);
}

TEST(XsrfAwareHttpTransportForwardingTest, ForwardsToTheWrappedTransport) {
  auto wrapped = std::make_shared<MockTransport>();
  XsrfAwareHttpTransport transport(wrapped,
                                   {{"X-XSRF-Protection", "1"}, {"A", "b"}});

  EXPECT_CALL(*wrapped, SetDefaultTimeout(base::TimeDelta::Seconds(5)));
  transport.SetDefaultTimeout(base::TimeDelta::Seconds(5));

  EXPECT_CALL(*wrapped, CancelRequest(7)).WillOnce(Return(true));
  EXPECT_CALL(*wrapped, CancelRequest(8)).WillOnce(Return(false));
  EXPECT_TRUE(transport.CancelRequest(7));
  EXPECT_FALSE(transport.CancelRequest(8));

  EXPECT_CALL(*wrapped, UseCustomCertificate("/etc/ssl/custom.pem"));
  transport.UseCustomCertificate("/etc/ssl/custom.pem");

  EXPECT_CALL(*wrapped, SetDefaultMaxResponseBodySize(4096u));
  transport.SetDefaultMaxResponseBodySize(4096);

  bool ran = false;
  EXPECT_CALL(*wrapped, RunCallbackAsync(_))
      .WillOnce([](base::OnceClosure callback) { callback(); });
  transport.RunCallbackAsync([&ran] { ran = true; });
  EXPECT_TRUE(ran);

  auto connection = std::make_shared<FakeConnection>();
  EXPECT_CALL(*wrapped, StartAsyncTransfer(_, _, _))
      .WillOnce([&connection](std::shared_ptr<Connection> c,
                              stavro::http::SuccessCallback,
                              stavro::http::ErrorCallback) {
        EXPECT_EQ(connection, c);
        return 42;
      });
  EXPECT_EQ(42, transport.StartAsyncTransfer(
                    connection, [](RequestID, std::unique_ptr<Response>) {},
                    [](RequestID, const stavro::Error*) {}));
}

TEST(XsrfAwareHttpTransportForwardingTest, ConnectionFailureIsPassedOn) {
  auto wrapped = std::make_shared<MockTransport>();
  XsrfAwareHttpTransport transport(wrapped, {{"X-XSRF-Protection", "1"}});
  EXPECT_CALL(*wrapped, CreateConnection("http://node/x", "GET",
                                         HeaderList{{"X-XSRF-Protection", "1"},
                                                    {"Accept", "*/*"}},
                                         "agent", "referer", _))
      .WillOnce([](const std::string&, const std::string&, const HeaderList&,
                   const std::string&, const std::string&,
                   stavro::ErrorPtr* error) {
        stavro::Error::AddTo(error, "http_transport", "request_failed",
                             "no connection");
        return nullptr;
      });
  stavro::ErrorPtr error;
  EXPECT_EQ(nullptr, transport.CreateConnection("http://node/x", "GET",
                                                {{"Accept", "*/*"}}, "agent",
                                                "referer", &error));
  ASSERT_NE(nullptr, error);
  EXPECT_EQ("no connection", error->GetMessage());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
