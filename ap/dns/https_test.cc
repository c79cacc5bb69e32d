// DNS over HTTPS against a loopback TLS stub whose certificate chains to a
// root made for the test.

#include "ap/dns/https.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "ap/dns/test_messages.h"
#include "ap/vix/clock.h"
#include "platform/base/file_util.h"
#include "testing/http_stub/http_stub_server.h"
#include "testing/http_stub/test_certificates.h"

namespace quorvane {
namespace ap {
namespace dns {
namespace {

constexpr char kHost[] = "resolver.test";

using test::Query;

using aptest::HttpStubServer;

Packet MakeQuery(const std::string& bytes) {
  Packet packet;
  std::string error;
  EXPECT_TRUE(Decode(bytes, &packet, &error)) << error;
  return packet;
}

// A port on loopback where nothing listens.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

class HttpsTransportTest : public testing::Test {
 protected:
  void SetUp() override {
    credentials_ = aptest::MakeTestTlsCredentials(kHost);
    ASSERT_FALSE(credentials_.key_pem.empty());
    ASSERT_TRUE(server_.StartTls(credentials_.chain_pem, credentials_.key_pem));
    ASSERT_TRUE(dir_.CreateUniqueTempDir());
    roots_ = (dir_.GetPath() / "roots.pem").string();
    ASSERT_TRUE(WriteRoots(credentials_.root_pem));
  }

  bool WriteRoots(const std::string& pem) {
    return base::WriteFile(base::FilePath(roots_), pem);
  }

  // A transport that reaches the stub (or `port`) for the resolver's name.
  std::unique_ptr<HttpsProtocol> MakeProtocol(int port = 0) {
    HttpsOptions options;
    options.host = kHost;
    options.roots_path = roots_;
    options.timeout = std::chrono::seconds(5);
    options.connect_to = std::string(kHost) + ":443:127.0.0.1:" +
                         std::to_string(port ? port : server_.port());
    options.failures = &failures_;
    return GetDnsProtocol(options);
  }

  void Reply(int status, const std::string& body) {
    HttpStubServer::Reply reply;
    reply.status = status;
    reply.content_type = "application/dns-message";
    reply.body = body;
    server_.SetReply("/resolve", reply);
  }

  bool Get(HttpsProtocol* https, const Packet& query, std::string* answer,
           std::string* error) {
    return https->Get(vix::Context::Background(), "0.0.0.0", query, answer,
                      error);
  }

  aptest::TestTlsCredentials credentials_;
  HttpStubServer server_;
  base::ScopedTempDir dir_;
  std::string roots_;
  vix::FakeClock clock_;
  HttpsFailures failures_{&clock_};
};

TEST_F(HttpsTransportTest, AsksByPathAndQueryAndTakesTheQueryId) {
  const std::string query_bytes = Query(0xabcd, "www.example.com", 28);
  const std::string upstream =
      test::Answer(test::Query(0x0000, "www.example.com", 28), 1);
  Reply(200, upstream);
  std::unique_ptr<HttpsProtocol> https = MakeProtocol();
  ASSERT_TRUE(https);

  std::string answer;
  std::string error;
  ASSERT_TRUE(Get(https.get(), MakeQuery(query_bytes), &answer, &error))
      << error;
  EXPECT_EQ(answer.substr(0, 2), "\xab\xcd");
  EXPECT_EQ(answer.substr(2), upstream.substr(2));

  https->SetUserAgent("TarnWell/1.2.3");
  ASSERT_TRUE(Get(https.get(), MakeQuery(query_bytes), &answer, &error));

  const auto requests = server_.GetRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/resolve");
  EXPECT_EQ(requests[0].query,
            "type=28&dnssec=true&name=www.example.com&encoding=raw");
  EXPECT_EQ(requests[0].headers.at("host"), kHost);
  EXPECT_EQ(requests[0].headers.at("user-agent"), "TarnWell/0.0.0.0");
  EXPECT_EQ(requests[1].headers.at("user-agent"), "TarnWell/1.2.3");
}

TEST_F(HttpsTransportTest, NameBytesArriveEncoded) {
  // Labels on the wire may hold any byte, these among them.
  std::string label = "a&b#c?d%e f=g/h";
  std::string query_bytes = test::Header(1, 0x0100, 1, 0, 0, 0);
  query_bytes.push_back(static_cast<char>(label.size()));
  query_bytes += label + test::WireName("lan");
  query_bytes += std::string("\x00\x01\x00\x01", 4);
  Reply(200, test::Answer(test::Query(1, "x", 1), 0));
  std::unique_ptr<HttpsProtocol> https = MakeProtocol();
  ASSERT_TRUE(https);
  std::string answer;
  std::string error;
  ASSERT_TRUE(Get(https.get(), MakeQuery(query_bytes), &answer, &error))
      << error;
  const auto requests = server_.GetRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/resolve");
  EXPECT_EQ(requests[0].query,
            "type=1&dnssec=true&name=a%26b%23c%3Fd%25e%20f%3Dg%2Fh.lan&"
            "encoding=raw");
}

TEST_F(HttpsTransportTest, OnlyWholeAnswersWithStatus200Count) {
  std::unique_ptr<HttpsProtocol> https = MakeProtocol();
  ASSERT_TRUE(https);
  const std::string query_bytes = Query(7, "a.com", 1);
  const Packet query = MakeQuery(query_bytes);
  struct Case {
    const char* what;
    int status;
    std::string body;
  } cases[] = {
      {"server error", 500, test::Answer(test::Query(7, "a.com", 1), 1)},
      {"not found", 404, ""},
      {"three bytes", 200, "abc"},
      {"empty", 200, ""},
      {"one byte short of a header", 200, std::string(11, '\0')},
      {"longer than any DNS message", 200, std::string(70000, 'x')},
  };
  for (const Case& c : cases) {
    // Each of them is an HTTP response: the failure count starts again.
    failures_.RecordFailure();
    Reply(c.status, c.body);
    std::string answer = "untouched";
    std::string error;
    EXPECT_FALSE(Get(https.get(), query, &answer, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
    EXPECT_EQ(answer, "untouched") << c.what;
    EXPECT_EQ(failures_.count(), 0) << c.what;
  }

  // Twelve bytes are a DNS header: taken.
  Reply(200, std::string(12, '\0'));
  std::string answer;
  std::string error;
  ASSERT_TRUE(Get(https.get(), query, &answer, &error)) << error;
  EXPECT_EQ(answer, std::string("\x00\x07", 2) + std::string(10, '\0'));
}

TEST_F(HttpsTransportTest, SixFailuresPauseForAnHour) {
  std::unique_ptr<HttpsProtocol> unreachable = MakeProtocol(ClosedPort());
  std::unique_ptr<HttpsProtocol> reachable = MakeProtocol();
  ASSERT_TRUE(unreachable && reachable);
  Reply(200, test::Answer(test::Query(1, "a.com", 1), 1));
  const std::string query_bytes = Query(1, "a.com", 1);
  const Packet query = MakeQuery(query_bytes);
  std::string answer;
  std::string error;
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(Get(unreachable.get(), query, &answer, &error));
    EXPECT_NE(error, kErrorMaximumHttpsFailures);
  }
  // Five failures still let requests through; the sixth pauses them.
  EXPECT_FALSE(Get(unreachable.get(), query, &answer, &error));
  EXPECT_NE(error, kErrorMaximumHttpsFailures);
  EXPECT_EQ(failures_.count(), 6);

  for (auto delay : {std::chrono::seconds(0), std::chrono::seconds(3599)}) {
    clock_.Advance(delay);
    EXPECT_FALSE(Get(reachable.get(), query, &answer, &error));
    EXPECT_EQ(error, kErrorMaximumHttpsFailures);
  }
  EXPECT_TRUE(server_.GetRequests().empty());

  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(Get(reachable.get(), query, &answer, &error)) << error;
  EXPECT_EQ(server_.GetRequests().size(), 1u);
  EXPECT_EQ(failures_.count(), 0);
}

TEST_F(HttpsTransportTest, TrustsOnlyItsRoots) {
  Reply(200, test::Answer(test::Query(1, "a.com", 1), 1));
  const std::string query_bytes = Query(1, "a.com", 1);
  const Packet query = MakeQuery(query_bytes);
  std::string answer;
  std::string error;

  // A root that did not sign the server's certificate.
  ASSERT_TRUE(WriteRoots(aptest::MakeTestTlsCredentials(kHost).root_pem));
  std::unique_ptr<HttpsProtocol> https = MakeProtocol();
  ASSERT_TRUE(https);
  EXPECT_FALSE(Get(https.get(), query, &answer, &error));
  EXPECT_EQ(failures_.count(), 1);

  // A file without certificates trusts nothing.
  ASSERT_TRUE(WriteRoots("not a certificate\n"));
  https = MakeProtocol();
  ASSERT_TRUE(https);
  EXPECT_FALSE(Get(https.get(), query, &answer, &error));
  EXPECT_EQ(failures_.count(), 2);
  EXPECT_TRUE(server_.GetRequests().empty());

  // No file at all: no transport.
  ASSERT_TRUE(base::DeleteFile(base::FilePath(roots_)));
  EXPECT_FALSE(MakeProtocol());

  // The right root, but a server that names another host.
  ASSERT_TRUE(WriteRoots(credentials_.root_pem));
  HttpsOptions options;
  options.host = "other.test";
  options.roots_path = roots_;
  options.connect_to =
      "other.test:443:127.0.0.1:" + std::to_string(server_.port());
  options.failures = &failures_;
  https = GetDnsProtocol(options);
  ASSERT_TRUE(https);
  EXPECT_FALSE(Get(https.get(), query, &answer, &error));
  EXPECT_TRUE(server_.GetRequests().empty());

  options.host = kHost;
  options.connect_to =
      std::string(kHost) + ":443:127.0.0.1:" + std::to_string(server_.port());
  https = GetDnsProtocol(options);
  EXPECT_TRUE(Get(https.get(), query, &answer, &error)) << error;
}

}  // namespace
}  // namespace dns
}  // namespace ap
}  // namespace quorvane
