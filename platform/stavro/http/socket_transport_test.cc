#include "platform/stavro/http/socket_transport.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/stavro/http/http_exchange.h"
#include "platform/stavro/http/http_request.h"
#include "testing/http_stub/http_stub_server.h"
#include "testing/http_stub/test_certificates.h"

namespace stavro {
namespace http {
namespace {

using aptest::HttpStubServer;
using aptest::MakeTestTlsCredentials;
using aptest::TestTlsCredentials;

// Feeds |answer| whole and again byte by byte: both must end alike, so
// that no answer depends on where the network splits it.
struct Parsed {
  ResponseParser::State state = ResponseParser::State::kMore;
  int status = 0;
  std::string body;
  std::string header;  // of X-Test
  std::string code;
};

Parsed Parse(const std::string& answer, bool split, size_t limit, bool head,
             bool close_at_end) {
  ResponseParser parser(head, limit);
  ResponseParser::State state = ResponseParser::State::kMore;
  if (split) {
    for (size_t i = 0;
         i < answer.size() && state == ResponseParser::State::kMore; ++i) {
      state = parser.Feed(answer.data() + i, 1);
    }
  } else {
    state = parser.Feed(answer.data(), answer.size());
  }
  if (state == ResponseParser::State::kMore && close_at_end) {
    state = parser.Finish();
  }
  Parsed parsed;
  parsed.state = state;
  if (state == ResponseParser::State::kDone) {
    auto response = parser.TakeResponse();
    parsed.status = response->GetStatusCode();
    parsed.body = response->GetData();
    parsed.header = response->GetHeader("x-test");
  } else if (state == ResponseParser::State::kError) {
    parsed.code = parser.error_code();
  }
  return parsed;
}

TEST(ResponseParserTest, FramesAnswersHoweverTheyAreSplit) {
  using State = ResponseParser::State;
  struct Case {
    const char* name;
    std::string answer;
    State state;
    std::string body;
    bool close_at_end = true;
    size_t limit = 1000;
    bool head = false;
    int status = 200;
  };
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Test: a\r\n\r\n";
  const Case cases[] = {
      {"length",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Test: a\r\n\r\nhello",
       State::kDone, "hello", false},
      {"length, bytes after it ignored",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", State::kDone, "he",
       false},
      {"bare line feeds", "HTTP/1.0 200 OK\nContent-Length: 2\n\nhi",
       State::kDone, "hi", false},
      {"chunked with extension and trailer",
       chunked +
           "5;name=x\r\nhello\r\nA\r\n, world..!\r\n0\r\nX-Trailer: 1\r\n\r\n",
       State::kDone, "hello, world..!", false},
      {"chunked in the final coding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, "
       "chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
       State::kDone, "x", false},
      {"to the end of the connection", "HTTP/1.1 200 OK\r\n\r\nuntil close",
       State::kDone, "until close"},
      {"interim answer first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: "
       "1\r\n\r\nk",
       State::kDone, "k", false, 1000, false, 201},
      {"no body for 204 however framed",
       "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", State::kDone,
       "", false, 1000, false, 204},
      {"no body for HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
       State::kDone, "", false, 1000, true},
      {"folded header",
       "HTTP/1.1 200 OK\r\nX-Test: a\r\n  b\r\nContent-Length: 0\r\n\r\n",
       State::kDone, "", false},
      {"empty reason", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n",
       State::kDone, "", false, 1000, false, 404},
      {"truncated length", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort",
       State::kError, ""},
      {"truncated chunks", chunked + "10\r\nonly part", State::kError, ""},
      {"chunks without their end", chunked + "1\r\nx\r\n", State::kError, ""},
      {"truncated head", "HTTP/1.1 200 OK\r\nContent-Le", State::kError, ""},
      {"nothing at all", "", State::kError, ""},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", State::kError, "", false},
      {"malformed status", "HTTP/1.1 2x0 OK\r\n\r\n", State::kError, "", false},
      {"malformed header", "HTTP/1.1 200 OK\r\nno colon\r\n\r\n", State::kError,
       "", false},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       State::kError, "", false},
      {"conflicting lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       State::kError, "", false},
      {"malformed chunk size", chunked + "zz\r\n", State::kError, "", false},
      {"chunk longer than its size", chunked + "1\r\nxy\r\n", State::kError, "",
       false},
      {"endless head", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'a'),
       State::kError, "", false},
      {"length above the limit",
       "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n", State::kTooLarge, "",
       false},
      {"chunks above the limit",
       chunked + "3E8\r\n" + std::string(1000, 'a') + "\r\n1\r\nb\r\n",
       State::kTooLarge, "", false},
      {"to the close above the limit",
       "HTTP/1.1 200 OK\r\n\r\n" + std::string(1001, 'a'), State::kTooLarge,
       ""},
      {"exactly the limit", "HTTP/1.1 200 OK\r\n\r\n" + std::string(1000, 'a'),
       State::kDone, std::string(1000, 'a')},
  };
  for (const Case& c : cases) {
    for (bool split : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (split ? ", byte by byte" : ""));
      Parsed parsed = Parse(c.answer, split, c.limit, c.head, c.close_at_end);
      ASSERT_EQ(static_cast<int>(c.state), static_cast<int>(parsed.state))
          << parsed.code;
      if (c.state == State::kDone) {
        EXPECT_EQ(c.status, parsed.status);
        EXPECT_EQ(c.body, parsed.body);
      }
    }
  }
  EXPECT_EQ("a b", Parse("HTTP/1.1 200 OK\r\nX-Test: a\r\n  b\r\n\r\n", false,
                         10, false, true)
                       .header);
}

// Bodies that share a budget count against it as they arrive; one that
// fails gives its bytes back, one delivered keeps them.
TEST(ResponseParserTest, BodiesShareABudget) {
  using State = ResponseParser::State;
  ResponseBodyBudget budget(1000);
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  auto feed = [&](ResponseParser* parser, size_t bytes) {
    parser->Feed(head.data(), head.size());
    const std::string body(bytes, 'b');
    return parser->Feed(body.data(), body.size());
  };
  ResponseParser kept(false, 1000, &budget);
  EXPECT_EQ(State::kMore, feed(&kept, 600));
  {
    ResponseParser failed(false, 1000, &budget);
    EXPECT_EQ(State::kMore, feed(&failed, 300));
    EXPECT_EQ(100u, budget.left());
  }
  EXPECT_EQ(400u, budget.left());
  ResponseParser refused(false, 1000, &budget);
  EXPECT_EQ(State::kOverBudget, feed(&refused, 500));
  ResponseParser announced(false, 1000, &budget);
  const std::string long_head =
      "HTTP/1.1 200 OK\r\nContent-Length: 401\r\n\r\n";
  EXPECT_EQ(State::kOverBudget,
            announced.Feed(long_head.data(), long_head.size()));
  ASSERT_EQ(State::kDone, kept.Finish());
  EXPECT_EQ(600u, kept.TakeResponse()->GetData().size());
  EXPECT_EQ(400u, budget.left());
}

// A peer that announces a large body holds only a little of our memory
// until its bytes arrive; the body's room then grows to its length, no
// further.
TEST(ResponseParserTest, HoldsRoomForAnAnnouncedBodyAsItArrives) {
  using State = ResponseParser::State;
  constexpr size_t kLength = 4 * 1024 * 1024;
  ResponseParser parser(false, kLength);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLength) +
      "\r\n\r\nx";
  ASSERT_EQ(State::kMore, parser.Feed(head.data(), head.size()));
  EXPECT_LE(parser.body_capacity(), 64u * 1024);
  const std::string piece(16 * 1024, 'b');
  State state = State::kMore;
  size_t fed = 1;
  while (state == State::kMore) {
    const size_t size = std::min(piece.size(), kLength - fed);
    state = parser.Feed(piece.data(), size);
    fed += size;
  }
  ASSERT_EQ(State::kDone, state);
  EXPECT_LE(parser.body_capacity(), kLength + 64);
  EXPECT_EQ(kLength, parser.TakeResponse()->GetData().size());
}

TEST(BuildRequestTest, WritesTheHeadAndRefusesLineBreaks) {
  Url url;
  std::string error;
  ASSERT_TRUE(ParseUrl("http://[::1]:8080/a/b?c=d#fragment", &url, &error));
  EXPECT_EQ("::1", url.host);
  EXPECT_EQ(8080, url.port);
  EXPECT_EQ("/a/b?c=d", url.target);

  ASSERT_TRUE(ParseUrl("https://example.com?q=1", &url, &error));
  EXPECT_TRUE(url.tls);
  EXPECT_EQ(443, url.port);
  EXPECT_EQ("/?q=1", url.target);

  std::string request;
  const std::string body = "{}";
  ASSERT_TRUE(BuildRequest(
      "POST", url,
      {{"Authorization", "Bearer t"}, {"Accept", ""}, {"Content-Length", "99"}},
      "agent/1", "", &body, &request, &error));
  EXPECT_EQ(
      "POST /?q=1 HTTP/1.1\r\nHost: example.com\r\nUser-Agent: agent/1\r\n"
      "Authorization: Bearer t\r\nContent-Length: 2\r\nConnection: close\r\n"
      "\r\n{}",
      request);

  ASSERT_TRUE(BuildRequest("PUT", url, {{"Host", "other"}}, "", "", nullptr,
                           &request, &error));
  EXPECT_EQ(
      "PUT /?q=1 HTTP/1.1\r\nAccept: */*\r\nHost: other\r\n"
      "Content-Length: 0\r\nConnection: close\r\n\r\n",
      request);

  // A value from elsewhere must not smuggle a header or a request.
  const HeaderList refused[] = {
      {{"X-Token", "a\r\nX-Admin: 1"}},
      {{"X-Token", "a\nb"}},
      {{"X Bad", "1"}},
      {{"", "1"}},
  };
  for (const HeaderList& headers : refused) {
    EXPECT_FALSE(
        BuildRequest("GET", url, headers, "", "", nullptr, &request, &error))
        << headers[0].first;
  }
  EXPECT_FALSE(BuildRequest("GET /x HTTP/1.1\r\n", url, {}, "", "", nullptr,
                            &request, &error));
}

// The transport against a loopback server in the clear and over TLS.
class SocketTransportTest : public ::testing::Test {
 protected:
  struct Outcome {
    bool called = false;
    std::unique_ptr<Response> response;
    ErrorPtr error;
  };

  static void SetUpTestSuite() {
    // As the daemon skeleton does: a peer that goes away mid-write must
    // not end the process.
    signal(SIGPIPE, SIG_IGN);
  }

  void SetUp() override {
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
    transport_ = SocketTransport::Create(&loop_);
  }

  // A file trusting the root of |credentials|.
  std::string RootsFile(const TestTlsCredentials& credentials) {
    base::FilePath path =
        temp_dir_.GetPath() / ("roots" + std::to_string(++files_) + ".pem");
    EXPECT_TRUE(base::WriteFile(path, credentials.root_pem));
    return path.string();
  }

  Outcome Fetch(const std::string& url, const std::string& method = "GET") {
    Outcome outcome;
    Request request(url, method, transport_);
    request.Send(
        [&](RequestID, std::unique_ptr<Response> response) {
          outcome.called = true;
          outcome.response = std::move(response);
          loop_.Quit();
        },
        [&](RequestID, const Error* error) {
          outcome.called = true;
          outcome.error = error->Clone();
          loop_.Quit();
        });
    auto guard = loop_.PostDelayedTask(
        [this] {
          ADD_FAILURE() << "No callback";
          loop_.Quit();
        },
        base::TimeDelta::Seconds(10));
    loop_.Run();
    loop_.CancelTask(guard);
    return outcome;
  }

  base::MessageLoop loop_;
  base::ScopedTempDir temp_dir_;
  int files_ = 0;
  std::shared_ptr<SocketTransport> transport_;
};

TEST_F(SocketTransportTest, ChecksTheServerAndReadsEveryFraming) {
  const TestTlsCredentials good = MakeTestTlsCredentials("localhost");
  const TestTlsCredentials other_name = MakeTestTlsCredentials("example.com");
  const TestTlsCredentials expired = MakeTestTlsCredentials("localhost", true);
  ASSERT_FALSE(good.key_pem.empty());
  ASSERT_FALSE(expired.key_pem.empty());

  HttpStubServer::Reply ok;
  ok.body = R"({"ok": true})";
  HttpStubServer::Reply chunked;
  chunked.raw =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\n{\"a\"\r\n4\r\n: 1}\r\n0\r\n\r\n";
  HttpStubServer::Reply truncated;
  truncated.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\": ";
  HttpStubServer::Reply oversized;
  oversized.raw = "HTTP/1.1 200 OK\r\n\r\n" + std::string(5000, 'x');
  HttpStubServer::Reply to_close;
  to_close.raw = "HTTP/1.1 200 OK\r\n\r\nuntil the end";
  HttpStubServer::Reply hang;
  hang.hang = true;
  HttpStubServer::Reply drop;
  drop.drop = true;

  enum Trust { kSystem, kTestRoot };
  struct Case {
    const char* name;
    const TestTlsCredentials* server;  // null: in the clear
    HttpStubServer::Reply reply;
    std::string scheme;
    Trust trust;
    // Empty: success with |body|.
    std::string error_code;
    std::string body = "";
  };
  const Case cases[] = {
      {"good certificate", &good, ok, "https", kTestRoot, "", ok.body},
      {"plain HTTP", nullptr, ok, "http", kSystem, "", ok.body},
      {"name not in the certificate", &other_name, ok, "https", kTestRoot,
       errors::kCertificateRejected},
      {"expired certificate", &expired, ok, "https", kTestRoot,
       errors::kCertificateRejected},
      {"root not trusted", &good, ok, "https", kSystem,
       errors::kCertificateRejected},
      {"chunked over TLS", &good, chunked, "https", kTestRoot, "",
       R"({"a": 1})"},
      {"chunked in the clear", nullptr, chunked, "http", kSystem, "",
       R"({"a": 1})"},
      {"to the close over TLS", &good, to_close, "https", kTestRoot, "",
       "until the end"},
      {"truncated answer", &good, truncated, "https", kTestRoot,
       errors::kConnectionClosed},
      {"oversized answer", &good, oversized, "https", kTestRoot,
       errors::kResponseTooLarge},
      {"slow server", &good, hang, "https", kTestRoot, errors::kTimedOut},
      {"server closing early", &good, drop, "https", kTestRoot,
       errors::kConnectionClosed},
  };
  transport_->SetDefaultMaxResponseBodySize(4096);
  transport_->SetDefaultTimeout(base::TimeDelta::Milliseconds(500));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpStubServer server;
    if (c.server) {
      ASSERT_TRUE(server.StartTls(c.server->chain_pem, c.server->key_pem));
    } else {
      ASSERT_TRUE(server.Start());
    }
    server.SetReply("/path", c.reply);
    transport_->UseCustomCertificate(
        c.trust == kTestRoot ? RootsFile(c.server ? *c.server : good) : "");
    // The certificate names localhost, the server listens on 127.0.0.1.
    Outcome outcome =
        Fetch(c.scheme + "://localhost:" + std::to_string(server.port()) +
              "/path?q=1");
    ASSERT_TRUE(outcome.called);
    if (c.error_code.empty()) {
      ASSERT_TRUE(outcome.response) << outcome.error->GetMessage();
      EXPECT_EQ(200, outcome.response->GetStatusCode());
      EXPECT_EQ(c.body, outcome.response->GetData());
      auto requests = server.GetRequests();
      ASSERT_EQ(1u, requests.size());
      EXPECT_EQ("/path", requests[0].path);
      EXPECT_EQ("q=1", requests[0].query);
      // The name goes in the handshake for the server to pick its
      // certificate.
      EXPECT_EQ(c.server ? "localhost" : "", requests[0].server_name);
    } else {
      ASSERT_TRUE(outcome.error) << outcome.response->GetData();
      EXPECT_EQ(c.error_code, outcome.error->GetCode())
          << outcome.error->GetMessage();
    }
    server.Stop();
    EXPECT_EQ(0u, transport_->PendingRequestCountForTesting());
  }
}

// An address in the URL is checked against the certificate's addresses,
// not its names.
TEST_F(SocketTransportTest, AddressUrlNeedsTheAddressInTheCertificate) {
  const TestTlsCredentials credentials = MakeTestTlsCredentials("localhost");
  HttpStubServer server;
  ASSERT_TRUE(server.StartTls(credentials.chain_pem, credentials.key_pem));
  server.SetDefaultReply(HttpStubServer::Reply());
  transport_->UseCustomCertificate(RootsFile(credentials));
  Outcome outcome = Fetch(server.GetUrl("/"));
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(errors::kCertificateRejected, outcome.error->GetCode());
}

TEST_F(SocketTransportTest, HeadReadsNoBodyAndKeepsTheHeaders) {
  HttpStubServer server;
  ASSERT_TRUE(server.Start());
  HttpStubServer::Reply reply;
  reply.body = "not sent for HEAD";
  reply.headers = {{"ETag", "\"v1\""}};
  server.SetReply("/file", reply);
  Outcome outcome = Fetch(server.GetUrl("/file"), request_type::kHead);
  ASSERT_TRUE(outcome.response);
  EXPECT_EQ("", outcome.response->GetData());
  EXPECT_EQ("\"v1\"", outcome.response->GetHeader("etag"));
  ASSERT_EQ(1u, server.GetRequests().size());
  EXPECT_EQ("HEAD", server.GetRequests()[0].method);
}

}  // namespace
}  // namespace http
}  // namespace stavro
