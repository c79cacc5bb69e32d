#include "ap/nameward/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ap/dns/dns.h"
#include "ap/dns/https.h"
#include "ap/dns/test_messages.h"
#include "ap/nameward/dhcp.h"
#include "ap/nameward/metrics.h"
#include "ap/nameward/stub_resolver_test.h"
#include "testing/http_stub/http_stub_server.h"
#include "testing/http_stub/test_certificates.h"
#include "testing/privileged.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace nameward {
namespace {

using dns::test::Query;

constexpr uint8_t kNotImplemented = 4;

struct Reply {
  bool received = false;
  uint8_t opcode = 0;
  uint8_t rcode = 0;
  std::vector<std::string> addresses;
  std::vector<uint32_t> ttls;
  std::string ptr;
};

Reply Parse(const std::string& bytes) {
  Reply reply;
  dns::Packet packet;
  std::string error;
  if (!dns::Decode(bytes, &packet, &error)) return reply;
  reply.received = true;
  reply.opcode = packet.operation_code;
  reply.rcode = packet.response_code;
  for (const dns::Record& record : packet.answers) {
    if (record.type == dns::kTypeA && record.data.size() == 4) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, record.data.data(), text, sizeof(text));
      reply.addresses.push_back(text);
      reply.ttls.push_back(record.ttl);
    }
    if (record.type == dns::kTypePtr) {
      dns::Reader reader(packet.raw, record.data.data() - packet.raw.data());
      dns::Name name;
      if (dns::DecodeName(&reader, &name, &error)) {
        reply.ptr = dns::NameToString(name);
      }
    }
  }
  return reply;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    monitor_.ModifySpecialEntry("localhost", "127.0.0.1");
  }

  void StartServer(ServerOptions options = ServerOptions(),
                   std::unique_ptr<dns::HttpsProtocol> https = nullptr) {
    options.uploader = &uploader_;
    if (options.public_resolvers.empty()) {
      options.public_resolvers = {"127.0.0.1"};
    }
    // Short, so that tests of dead resolvers run fast, unless a test
    // needs room for a slow answer.
    if (options.timeout == ServerOptions().timeout) {
      options.timeout = std::chrono::milliseconds(300);
    }
    server_ = std::make_unique<Server>(options, &monitor_, std::move(https));
    thread_ = std::thread([this] { result_ = server_->ListenAndServe(); });
  }

  void TearDown() override {
    if (server_) {
      server_->Stop();
      thread_.join();
    }
    if (guest_server_) {
      guest_server_->Stop();
      guest_thread_.join();
    }
    // Once the process has one thread again, the innermost first.
    while (!namespaces_.empty()) namespaces_.pop_back();
  }

  void Listen(std::vector<std::string> resolvers) {
    server_->Configure("127.0.0.1:0", std::move(resolvers));
    address_ = server_->UdpAddress();
  }

  Reply Ask(const std::string& name, uint16_t type, uint16_t id = 0x4242) {
    return Parse(Exchange(Query(id, name, type)));
  }

  std::string Exchange(const std::string& query, int wait_ms = 2000) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(Port(address_));
    sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to),
           sizeof(to));
    pollfd p{fd, POLLIN, 0};
    std::string out;
    if (poll(&p, 1, wait_ms) == 1) {
      out.resize(4096);
      const ssize_t n = recv(fd, out.data(), out.size(), 0);
      out.resize(n > 0 ? n : 0);
    }
    close(fd);
    return out;
  }

  static uint16_t Port(const std::string& address) {
    return static_cast<uint16_t>(
        std::stoi(address.substr(address.rfind(':') + 1)));
  }

  Monitor monitor_{"/nonexistent"};
  std::mutex sent_mu_;
  std::map<std::string, int> sent_;
  Uploader uploader_{[this](std::string_view name, int sample, int, int, int) {
    std::lock_guard<std::mutex> lock(sent_mu_);
    sent_[std::string(name)] = sample;
  }};
  std::unique_ptr<Server> server_;
  std::thread thread_;
  // A second server, for the guest network, and the namespaces of a test
  // that has a node with networks of its own.
  std::unique_ptr<Server> guest_server_;
  std::thread guest_thread_;
  std::vector<std::unique_ptr<aptest::ScopedNetworkNamespace>> namespaces_;
  vix::Error result_;
  std::string address_;
};

TEST_F(ServerTest, AnswersLocalNamesAndForwardsTheRest) {
  StubResolver upstream("10.9.9.9");
  StartServer();
  monitor_.ModifyLanEntry("laptop.lan", "192.168.86.23", "aa:bb:cc:dd:ee:01");
  Listen({upstream.entry()});

  struct Case {
    std::string name;
    uint16_t type;
    uint8_t rcode;
    std::vector<std::string> addresses;
    uint8_t opcode = 0;
  } cases[] = {
      {"laptop.lan", dns::kTypeA, 0, {"192.168.86.23"}},
      {"LAPTOP.lan", dns::kTypeA, 0, {"192.168.86.23"}},
      // A known name of another type exists, with no records.
      {"laptop.lan", dns::kTypeAaaa, 0, {}},
      {"printer.lan", dns::kTypeA, dns::kResponseNameError, {}},
      {"x.test", dns::kTypeA, dns::kResponseNameError, {}},
      {"localhost", dns::kTypeA, 0, {"127.0.0.1"}},
      // One label not in the tables, and other names: upstream.
      {"printer", dns::kTypeA, 0, {"10.9.9.9"}},
      {"www.example.com", dns::kTypeA, 0, {"10.9.9.9"}},
      // Operations other than the standard query (15 is unassigned, 4 a
      // notification, 5 an update) are not implemented: neither answered
      // from the tables nor forwarded.
      {"laptop.lan", dns::kTypeA, kNotImplemented, {}, 15},
      {"www.example.com", dns::kTypeA, kNotImplemented, {}, 4},
      {"www.example.com", dns::kTypeSoa, kNotImplemented, {}, 5},
  };
  for (const Case& c : cases) {
    std::string query = Query(0x4242, c.name, c.type);
    query[2] = static_cast<char>((query[2] & 0x87) | (c.opcode << 3));
    Reply reply = Parse(Exchange(query));
    ASSERT_TRUE(reply.received) << c.name << " opcode " << int(c.opcode);
    EXPECT_EQ(reply.rcode, c.rcode) << c.name << " opcode " << int(c.opcode);
    EXPECT_EQ(reply.addresses, c.addresses) << c.name;
    EXPECT_EQ(reply.opcode, c.opcode) << c.name;
  }
  EXPECT_EQ(Ask("laptop.lan", dns::kTypeA).ttls, std::vector<uint32_t>{0});
  EXPECT_EQ(upstream.asked(),
            (std::vector<std::string>{"printer", "www.example.com"}));
}

// Loops sharing the port each take the datagrams of some clients: every
// client is answered, local names and forwarded ones alike.
TEST_F(ServerTest, SeveralLoopsShareThePort) {
  StubResolver upstream("10.9.9.9");
  ServerOptions options;
  options.udp_loops = 3;
  StartServer(options);
  monitor_.ModifyLanEntry("laptop.lan", "192.168.86.23", "aa:bb:cc:dd:ee:01");
  Listen({upstream.entry()});
  // Each exchange comes from a socket of its own, so from its own port.
  for (uint16_t id = 1; id <= 12; ++id) {
    EXPECT_EQ(Ask("laptop.lan", dns::kTypeA, id).addresses,
              std::vector<std::string>{"192.168.86.23"});
    EXPECT_EQ(Ask("www.example.com", dns::kTypeA, id).addresses,
              std::vector<std::string>{"10.9.9.9"});
  }
  EXPECT_EQ(upstream.asked().size(), 12u);
}

// Every upstream exchange comes from a fresh random port, also when its
// socket served an earlier one, and a resolver's second copy of an earlier
// answer (same ID, another question) never stands in for a later answer.
TEST_F(ServerTest, EveryUpstreamExchangeHasAFreshPort) {
  StubResolver upstream("10.9.9.9");
  upstream.set_copies(2);
  StartServer();
  Listen({upstream.entry()});
  constexpr size_t kQueries = 40;
  for (size_t i = 0; i < kQueries; ++i) {
    const std::string name = "host" + std::to_string(i) + ".example.com";
    // The packet points into the bytes.
    const std::string bytes = Exchange(Query(0x4242, name, dns::kTypeA));
    dns::Packet answer;
    std::string error;
    ASSERT_TRUE(dns::Decode(bytes, &answer, &error)) << name << ": " << error;
    EXPECT_EQ(dns::NameToString(answer.question.name), name);
    ASSERT_EQ(answer.answers.size(), 1u) << name;
  }
  const std::vector<uint16_t> ports = upstream.ports();
  ASSERT_EQ(ports.size(), kQueries);
  // Drawn from thousands of ports: a repeat or two by chance at most,
  // where a port kept from one exchange to the next repeats every time.
  EXPECT_GE(std::set<uint16_t>(ports.begin(), ports.end()).size(),
            kQueries - 3);
}

// |query| with an EDNS record offering answers of |payload| bytes.
std::string WithEdns(std::string query, uint16_t payload) {
  query[11] = 1;  // One additional record.
  const char opt[] = {0,
                      0,
                      41,
                      static_cast<char>(payload >> 8),
                      static_cast<char>(payload & 0xff),
                      0,
                      0,
                      0,
                      0,
                      0,
                      0};
  query.append(opt, sizeof(opt));
  return query;
}

// Answers go out whole up to what the client offers (512 at least, even
// when it offers less), and an upstream answer too large to read whole is
// never passed on cut: the client is told to ask again over TCP.
TEST_F(ServerTest, AnswerSizesFollowTheClientsOfferAndAreNeverCut) {
  StubResolver upstream("10.9.9.9");
  StartServer();
  Listen({upstream.entry()});
  const uint8_t kTruncated = 0x02;  // In the third byte.

  upstream.set_answer_size(400);
  std::string answer =
      Exchange(WithEdns(Query(0x11, "small.example", dns::kTypeA), 100));
  ASSERT_EQ(400u, answer.size()) << "an offer under 512 counts as 512";
  EXPECT_EQ(0, answer[2] & kTruncated);

  upstream.set_answer_size(6000);
  answer =
      Exchange(WithEdns(Query(0x12, "large.example", dns::kTypeA), 8192), 2000);
  ASSERT_GE(answer.size(), 12u);
  EXPECT_LT(answer.size(), 512u) << "a cut upstream answer was passed on";
  EXPECT_NE(0, answer[2] & kTruncated);
  EXPECT_EQ(0x12, answer[1]);
}

TEST_F(ServerTest, ReverseLookups) {
  StubResolver pair_member("10.1.1.1");
  StubResolver learned("10.2.2.2", /*silent=*/true);
  ServerOptions options;
  options.public_resolvers = {"127.0.0.1"};
  StartServer(options);
  monitor_.ModifyLanEntry("laptop.lan", "192.168.86.23", "aa:bb:cc:dd:ee:01");
  // Every resolver is on 127.0.0.1, which this test calls public: the
  // private lookup in automatic mode asks none of them.
  Listen({pair_member.entry(), learned.entry()});

  Reply local = Ask("23.86.168.192.in-addr.arpa", dns::kTypePtr);
  EXPECT_EQ(local.rcode, 0);
  EXPECT_EQ(local.ptr, "laptop.lan");
  EXPECT_EQ(Ask("24.86.168.192.in-addr.arpa", dns::kTypePtr).rcode,
            dns::kResponseNameError);

  Reply hidden = Ask("3.2.1.10.in-addr.arpa", dns::kTypePtr);
  EXPECT_EQ(hidden.rcode, dns::kResponseNameError);
  EXPECT_TRUE(pair_member.asked().empty());
  EXPECT_TRUE(learned.asked().empty());

  // In another mode it is asked of every resolver.
  server_->SetMode(dns::kDnsModeDhcp);
  Reply forwarded = Ask("3.2.1.10.in-addr.arpa", dns::kTypePtr);
  EXPECT_EQ(pair_member.asked().size(), 1u);
  EXPECT_EQ(forwarded.rcode, 0);
}

TEST_F(ServerTest, PrivateLookupSkipsOnlyThePublicPair) {
  StubResolver silent("10.1.1.1", /*silent=*/true);
  ServerOptions options;
  options.public_resolvers = {"127.0.0.9"};
  StartServer(options);
  Listen({"127.0.0.9:53", silent.entry()});
  // The learned resolver is asked and fails: a name error, not silence.
  Reply reply = Ask("3.2.1.10.in-addr.arpa", dns::kTypePtr);
  EXPECT_EQ(reply.rcode, dns::kResponseNameError);
  EXPECT_EQ(silent.asked().size(), 1u);
}

TEST_F(ServerTest, SecondResolverAnswersAndIsCounted) {
  StubResolver dead("10.1.1.1", /*silent=*/true);
  StubResolver alive("10.2.2.2");
  StartServer();
  Listen({dead.entry(), alive.entry()});
  Reply reply = Ask("www.example.com", dns::kTypeA);
  EXPECT_EQ(reply.addresses, std::vector<std::string>{"10.2.2.2"});

  uploader_.Tick();
  std::lock_guard<std::mutex> lock(sent_mu_);
  EXPECT_EQ(sent_["AccessPoint.DNS.AggregatedTotalRequests"], 1);
  EXPECT_EQ(sent_["AccessPoint.DNS.AggregatedUsedAlternativeResolverEvents"],
            1);
  EXPECT_EQ(sent_.count("AccessPoint.DNS.SampledUpstreamLatencyMs"), 1u);
}

TEST_F(ServerTest, HttpsMarkerGoesOverHttpsWithTheVersionsUserAgent) {
  constexpr char kHost[] = "resolver.test";
  aptest::TestTlsCredentials credentials =
      aptest::MakeTestTlsCredentials(kHost);
  aptest::HttpStubServer stub;
  ASSERT_TRUE(stub.StartTls(credentials.chain_pem, credentials.key_pem));
  aptest::ScopedTempDir dir;
  const std::string roots = dir.path() + "/roots.pem";
  {
    FILE* file = fopen(roots.c_str(), "w");
    fputs(credentials.root_pem.c_str(), file);
    fclose(file);
  }
  // The resolver's answer, whatever the query's ID.
  const std::string query = Query(0x0101, "www.example.com", dns::kTypeA);
  dns::Packet packet;
  std::string error;
  ASSERT_TRUE(dns::Decode(query, &packet, &error));
  aptest::HttpStubServer::Reply reply;
  reply.content_type = "application/dns-message";
  reply.body = std::string(dns::NewResponseWithAnswer(
                               packet, std::string_view("\x0a\x07\x07\x07", 4))
                               ->raw);
  stub.SetDefaultReply(reply);

  dns::HttpsOptions options;
  options.host = kHost;
  options.roots_path = roots;
  options.connect_to =
      std::string(kHost) + ":443:127.0.0.1:" + std::to_string(stub.port());
  dns::HttpsFailures failures;
  options.failures = &failures;
  StubResolver fallback("10.2.2.2");
  StartServer(ServerOptions(), dns::GetDnsProtocol(options));
  Listen({kHttpsMarker, fallback.entry()});
  server_->SetUserAgent("TarnWell/1.2.3");

  EXPECT_EQ(Ask("www.example.com", dns::kTypeA, 0x0202).addresses,
            std::vector<std::string>{"10.7.7.7"});
  EXPECT_TRUE(fallback.asked().empty());
  std::vector<aptest::HttpStubServer::Request> requests = stub.GetRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers["user-agent"], "TarnWell/1.2.3");

  // Without an answer over HTTPS the next resolver answers.
  stub.Stop();
  EXPECT_EQ(Ask("www.example.com", dns::kTypeA, 0x0303).addresses,
            std::vector<std::string>{"10.2.2.2"});
}

int ConnectTcp(const std::string& address, const char* from = nullptr);
std::string TcpExchange(int fd, const std::string& query, int wait_ms = 2000);

TEST_F(ServerTest, HostileDatagramsGetNoAnswer) {
  StubResolver upstream("10.9.9.9");
  StartServer();
  Listen({upstream.entry()});
  // An answer sent to the server port is never forwarded.
  std::string response = Query(1, "www.example.com", dns::kTypeA);
  response[2] = static_cast<char>(response[2] | 0x80);
  EXPECT_EQ(Exchange(response, 300), "");
  // Two questions do not decode.
  std::string two = Query(2, "a.example", dns::kTypeA);
  two[5] = 2;
  EXPECT_EQ(Exchange(two, 300), "");
  EXPECT_EQ(Exchange("\x01", 300), "");
  // Nor over TCP; the connection still serves the next question.
  const int tcp = ConnectTcp(server_->TcpAddress());
  EXPECT_EQ(TcpExchange(tcp, response, 300), "");
  EXPECT_TRUE(
      Parse(TcpExchange(tcp, Query(3, "localhost", dns::kTypeA))).received);
  close(tcp);
  EXPECT_TRUE(upstream.asked().empty());
  // The server still serves.
  EXPECT_TRUE(Ask("www.example.com", dns::kTypeA).received);

  uploader_.Tick();
  std::lock_guard<std::mutex> lock(sent_mu_);
  EXPECT_EQ(sent_["AccessPoint.DNS.AggregatedFailedToDecodeRequestEvents"], 2);
}

// Without a resolver that answers, the client learns it at once from a
// server failure instead of waiting for its own time-out.
TEST_F(ServerTest, NoResolverThatAnswersGivesServerFailure) {
  StartServer();
  monitor_.ModifyLanEntry("laptop.lan", "192.168.86.23", "aa:bb:cc:dd:ee:01");
  Listen({});
  EXPECT_TRUE(Ask("laptop.lan", dns::kTypeA).received);
  Reply reply = Parse(Exchange(Query(9, "www.example.com", dns::kTypeA), 500));
  EXPECT_TRUE(reply.received);
  EXPECT_EQ(reply.rcode, dns::kResponseServerFailure);

  StubResolver silent("10.9.9.9", /*silent=*/true);
  Listen({silent.entry(), "not an address"});
  reply = Parse(Exchange(Query(10, "www.example.com", dns::kTypeA)));
  EXPECT_TRUE(reply.received);
  EXPECT_EQ(reply.rcode, dns::kResponseServerFailure);
  // A private reverse lookup nobody answered stays a name error.
  reply = Parse(Exchange(Query(11, "5.0.0.10.in-addr.arpa", dns::kTypePtr)));
  EXPECT_EQ(reply.rcode, dns::kResponseNameError);
}

// The listen address may not be up yet (the guest bridge): the server keeps
// running and binds it once it can.
TEST_F(ServerTest, AnAddressThatCannotBeBoundIsTriedAgain) {
  const int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &bound.sin_addr);
  ASSERT_EQ(0,
            bind(holder, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)));
  socklen_t length = sizeof(bound);
  getsockname(holder, reinterpret_cast<sockaddr*>(&bound), &length);
  const std::string address =
      "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));

  ServerOptions options;
  options.listen_retry = std::chrono::milliseconds(100);
  StartServer(options);
  monitor_.ModifyLanEntry("laptop.lan", "192.168.86.23", "aa:bb:cc:dd:ee:01");
  server_->Configure(address, {});
  EXPECT_EQ(server_->UdpAddress(), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  close(holder);
  for (int i = 0; i < 200 && server_->UdpAddress().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server_->UdpAddress(), address);
  address_ = address;
  EXPECT_EQ(Ask("laptop.lan", dns::kTypeA).addresses,
            std::vector<std::string>{"192.168.86.23"});
}

// A listener that cannot learn on which interface datagrams arrive would
// drop every one: it does not start, and is tried again.
TEST_F(ServerTest, AListenerThatCannotTellTheArrivingInterfaceIsTriedAgain) {
  std::atomic<int> asked{0};
  ServerOptions options;
  options.listen_retry = std::chrono::milliseconds(100);
  options.request_arrival_interface = [&](int fd) {
    if (asked++ == 0) return EPERM;
    const int on = 1;
    return setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) == 0 ? 0
                                                                        : errno;
  };
  StartServer(options);
  server_->Configure("127.0.0.1:0", {});
  EXPECT_EQ(server_->UdpAddress(), "");
  EXPECT_EQ(server_->TcpAddress(), "");
  for (int i = 0; i < 200 && server_->UdpAddress().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(server_->UdpAddress(), "");
  EXPECT_EQ(asked.load(), 2);
  address_ = server_->UdpAddress();
  EXPECT_TRUE(Ask("localhost", dns::kTypeA).received);
}

// What the server does not serve, other operations and standard queries
// that ask nothing, is refused with the message's own header fields and
// question (none is made up) and the authority bit clear, and nothing else;
// the next query is answered.
TEST_F(ServerTest, RefusalsCarryTheQuestionSectionAsItCame) {
  using dns::test::Header;
  using dns::test::WireName;
  StubResolver upstream("10.9.9.9");
  StartServer();
  Listen({upstream.entry()});
  const std::string question =
      WireName("www.example.com") + std::string("\0\x01\0\x01", 4);
  const std::string opt =
      std::string("\0\0\x29\x10\0", 5) + std::string(6, '\0');
  struct Case {
    const char* what;
    std::string message;
    std::string answer;
  } cases[] = {
      {"a query without a question: format error",
       Header(0x1111, 0x0100, 0, 0, 0, 1) + opt,
       Header(0x1111, 0x8180, 0, 0, 0, 0)},
      {"a query behind the truncation flag: format error",
       Header(0x2222, 0x0300, 1, 0, 0, 0) + question,
       Header(0x2222, 0x8180, 1, 0, 0, 0) + question},
      {"an authoritative notification: not implemented",
       Header(0x3333, 0x2400, 1, 0, 0, 1) + question + opt,
       Header(0x3333, 0xa080, 1, 0, 0, 0) + question},
      {"an update without a zone: not implemented",
       Header(0x4444, 0x2800, 0, 0, 0, 0), Header(0x4444, 0xa880, 0, 0, 0, 0)},
      // Its name points into the record after it, which the answer does
      // not carry: the name is written out whole.
      {"a notification whose question points past itself",
       Header(0x5555, 0x2000, 1, 0, 0, 1) +
           std::string("\xc0\x12\0\x01\0\x01", 6) + question +
           std::string(6, '\0'),
       Header(0x5555, 0xa080, 1, 0, 0, 0) + question},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Format error is 1 and not implemented 4, in the low bits.
    std::string expected = c.answer;
    expected[3] =
        static_cast<char>(expected[3] | (((c.message[2] >> 3) & 0x0f) ? 4 : 1));
    EXPECT_EQ(Exchange(c.message), expected);
  }
  EXPECT_TRUE(upstream.asked().empty());
  EXPECT_EQ(Ask("www.example.com", dns::kTypeA).addresses,
            std::vector<std::string>{"10.9.9.9"});
}

// A connection to |address| from the loopback address |from|.
int ConnectTcp(const std::string& address, const char* from) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(
      static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  return fd;
}

// One length-prefixed exchange; "" when nothing came within the wait.
std::string TcpExchange(int fd, const std::string& query, int wait_ms) {
  std::string message;
  message.push_back(static_cast<char>(query.size() >> 8));
  message.push_back(static_cast<char>(query.size() & 0xff));
  message += query;
  if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) < 0) return "";
  std::string in;
  while (in.size() < 2 ||
         in.size() < 2u + ((uint8_t(in[0]) << 8) | uint8_t(in[1]))) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1) return "";
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return "";
    in.append(buffer, n);
  }
  return in.substr(2);
}

TEST_F(ServerTest, TcpServesLocalNamesAndIdleClientsLoseTheirSlot) {
  ServerOptions options;
  options.tcp_idle_timeout = std::chrono::milliseconds(300);
  StartServer(options);
  monitor_.ModifyLanEntry("laptop.lan", "192.168.86.23", "aa:bb:cc:dd:ee:01");
  Listen({});
  const std::string tcp = server_->TcpAddress();

  // Ten clients that connect and say nothing fill every slot.
  std::vector<int> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(
        ConnectTcp(tcp, ("127.0.1." + std::to_string(i + 1)).c_str()));
  }
  const int eleventh = ConnectTcp(tcp);
  // Served once an idle one has timed out.
  Reply reply =
      Parse(TcpExchange(eleventh, Query(7, "laptop.lan", dns::kTypeA)));
  EXPECT_EQ(reply.addresses, std::vector<std::string>{"192.168.86.23"});
  // The connection stays open for the next query.
  EXPECT_TRUE(Parse(TcpExchange(eleventh, Query(8, "Laptop.lan", dns::kTypeA)))
                  .received);
  for (int fd : idle) close(fd);
  close(eleventh);
}

// A client that trickles a message a byte at a time loses its slot once the
// message is late, however often a byte arrives; one address holds at most
// three of the ten slots.
TEST_F(ServerTest, TcpTricklersAndGreedyAddressesLoseTheirSlots) {
  ServerOptions options;
  options.tcp_message_timeout = std::chrono::milliseconds(500);
  StartServer(options);
  monitor_.ModifyLanEntry("laptop.lan", "192.168.86.23", "aa:bb:cc:dd:ee:01");
  Listen({});
  const std::string tcp = server_->TcpAddress();

  const int trickler = ConnectTcp(tcp, "127.0.2.1");
  const std::string query = Query(7, "laptop.lan", dns::kTypeA);
  std::string message{0, static_cast<char>(query.size())};
  message += query;
  bool closed = false;
  for (size_t i = 0; i + 1 < message.size() && !closed; ++i) {
    send(trickler, &message[i], 1, MSG_NOSIGNAL);
    pollfd p{trickler, POLLIN, 0};
    char byte;
    closed = poll(&p, 1, 100) == 1 && recv(trickler, &byte, 1, 0) <= 0;
  }
  EXPECT_TRUE(closed) << "a trickling client kept its slot";
  close(trickler);

  std::vector<int> greedy;
  for (int i = 0; i < 5; ++i) greedy.push_back(ConnectTcp(tcp, "127.0.2.2"));
  int served = 0;
  for (int fd : greedy) {
    served += Parse(TcpExchange(fd, query, 1000)).received;
  }
  EXPECT_EQ(3, served);
  const int other = ConnectTcp(tcp, "127.0.2.3");
  EXPECT_TRUE(Parse(TcpExchange(other, query)).received);
  for (int fd : greedy) close(fd);
  close(other);
}

// Five addresses that each hold two slots with a byte of a message and
// reconnect when closed fill the table for as long as a message may take:
// a client of another address takes the slot of the oldest unfinished
// message and is answered at once, round after round.
TEST_F(ServerTest, TcpHoldersOfUnfinishedMessagesGiveWayToANewAddress) {
  ServerOptions options;
  options.tcp_message_timeout = std::chrono::seconds(60);
  StartServer(options);
  monitor_.ModifyLanEntry("laptop.lan", "192.168.86.23", "aa:bb:cc:dd:ee:01");
  Listen({});
  const std::string tcp = server_->TcpAddress();
  std::vector<int> holders(10, -1);
  auto from = [](size_t i) { return "127.0.3." + std::to_string(1 + i / 2); };
  auto closed = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    return poll(&p, 1, 0) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (size_t i = 0; i < holders.size(); ++i) {
      if (holders[i] >= 0 && !closed(holders[i])) continue;
      if (holders[i] >= 0) close(holders[i]);
      holders[i] = ConnectTcp(tcp, from(i).c_str());
      ASSERT_EQ(1, send(holders[i], "\0", 1, MSG_NOSIGNAL));
    }
    const int client =
        ConnectTcp(tcp, ("127.0.4." + std::to_string(round + 1)).c_str());
    const Reply reply =
        Parse(TcpExchange(client, Query(7, "laptop.lan", dns::kTypeA), 10000));
    EXPECT_EQ(reply.addresses, std::vector<std::string>{"192.168.86.23"});
    close(client);
  }
  for (int fd : holders) close(fd);
}

TEST_F(ServerTest, SameConfigurationKeepsSocketsNewOrderRestartsThem) {
  StubResolver a("10.1.1.1");
  StubResolver b("10.2.2.2");
  StartServer();
  monitor_.ModifyLanEntry("laptop.lan", "192.168.86.23", "aa:bb:cc:dd:ee:01");
  server_->Configure("127.0.0.1:0", {a.entry(), b.entry()});
  const std::string tcp = server_->TcpAddress();
  const int client = ConnectTcp(tcp);
  ASSERT_TRUE(
      Parse(TcpExchange(client, Query(1, "laptop.lan", dns::kTypeA))).received);

  server_->Configure("127.0.0.1:0", {a.entry(), b.entry()});
  EXPECT_EQ(server_->TcpAddress(), tcp);
  EXPECT_TRUE(
      Parse(TcpExchange(client, Query(2, "laptop.lan", dns::kTypeA))).received);

  server_->Configure("127.0.0.1:0", {b.entry(), a.entry()});
  EXPECT_NE(server_->TcpAddress(), tcp);
  EXPECT_EQ(TcpExchange(client, Query(3, "laptop.lan", dns::kTypeA), 500), "");
  close(client);

  // An empty address stops listening.
  server_->Configure("", {});
  EXPECT_EQ(server_->UdpAddress(), "");
}

// Sends |queries| in one write and reads |count| answers, in the order
// they come; fewer when the wait for one runs out.
std::vector<std::string> TcpPipeline(int fd,
                                     const std::vector<std::string>& queries,
                                     size_t count, int wait_ms = 2000) {
  std::string message;
  for (const std::string& query : queries) {
    message.push_back(static_cast<char>(query.size() >> 8));
    message.push_back(static_cast<char>(query.size() & 0xff));
    message += query;
  }
  std::vector<std::string> answers;
  if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) < 0) {
    return answers;
  }
  std::string in;
  while (answers.size() < count) {
    while (in.size() >= 2 &&
           in.size() >= 2u + ((uint8_t(in[0]) << 8) | uint8_t(in[1]))) {
      const size_t length = (uint8_t(in[0]) << 8) | uint8_t(in[1]);
      answers.push_back(in.substr(2, length));
      in.erase(0, 2 + length);
    }
    if (answers.size() >= count) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1) break;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    in.append(buffer, n);
  }
  return answers;
}

uint16_t IdOf(const std::string& answer) {
  return answer.size() < 2 ? 0 : (uint8_t(answer[0]) << 8) | uint8_t(answer[1]);
}

// Queries that come over TCP go upstream over TCP, all of one client's on
// one connection to the resolver, and every answer reaches the query it
// answers whatever the order the resolver sends them in.
TEST_F(ServerTest, TcpQueriesArePipelinedOnOneUpstreamConnection) {
  TcpStubResolver::Options slow;
  slow.slow_delay = std::chrono::milliseconds(500);
  TcpStubResolver upstream("10.9.9.9", slow);
  ServerOptions options;
  options.timeout = std::chrono::seconds(5);
  StartServer(options);
  Listen({upstream.entry()});
  const int client = ConnectTcp(server_->TcpAddress());

  std::vector<std::string> queries;
  for (uint16_t id = 1; id <= 6; ++id) {
    // The slow one is answered last, though asked first.
    const std::string name =
        id == 1 ? "slow.example" : "q" + std::to_string(id) + ".example";
    queries.push_back(Query(id, name, dns::kTypeA));
  }
  std::vector<std::string> answers = TcpPipeline(client, queries, 6);
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(IdOf(answers.back()), 1);
  for (const std::string& answer : answers) {
    dns::Packet packet;
    std::string error;
    ASSERT_TRUE(dns::Decode(answer, &packet, &error)) << error;
    const uint16_t id = IdOf(answer);
    EXPECT_EQ(dns::NameToString(packet.question.name),
              id == 1 ? "slow.example" : "q" + std::to_string(id) + ".example");
    EXPECT_EQ(Parse(answer).addresses, std::vector<std::string>{"10.9.9.9"});
  }
  // More queries later reuse the connection.
  answers = TcpPipeline(client, {Query(7, "q7.example", dns::kTypeA)}, 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(IdOf(answers[0]), 7);
  EXPECT_EQ(upstream.accepted(), 1);
  EXPECT_EQ(upstream.asked().size(), 7u);
  close(client);
}

// A resolver that closes its connection with queries on it: after it had
// answered (an idle close crossing a query) they are sent once more on a
// new connection; otherwise, and the second time, they go to the next
// resolver at once, as do queries to a resolver that never answers once
// their time-out passes.
TEST_F(ServerTest, TcpUpstreamThatClosesOrStallsMidStream) {
  struct Case {
    std::string what;
    TcpStubResolver::Options first;
    std::vector<std::string> from;  // Who answers q1, q2, q3.
  } cases[] = {
      {"closes after one answer",
       {1, false},
       {"10.1.1.1", "10.1.1.1", "10.2.2.2"}},
      {"closes at once", {0, false}, {"10.2.2.2", "10.2.2.2", "10.2.2.2"}},
      {"never answers", {-1, true}, {"10.2.2.2", "10.2.2.2", "10.2.2.2"}},
  };
  StartServer();
  for (const Case& c : cases) {
    TcpStubResolver first("10.1.1.1", c.first);
    TcpStubResolver second("10.2.2.2");
    Listen({first.entry(), second.entry()});
    const int client = ConnectTcp(server_->TcpAddress());
    std::vector<std::string> answers =
        TcpPipeline(client,
                    {Query(1, "q1.example", dns::kTypeA),
                     Query(2, "q2.example", dns::kTypeA),
                     Query(3, "q3.example", dns::kTypeA)},
                    3);
    ASSERT_EQ(answers.size(), 3u) << c.what;
    std::map<uint16_t, std::vector<std::string>> by_id;
    for (const std::string& answer : answers) {
      by_id[IdOf(answer)] = Parse(answer).addresses;
    }
    for (uint16_t id = 1; id <= 3; ++id) {
      EXPECT_EQ(by_id[id], std::vector<std::string>{c.from[id - 1]})
          << c.what << ": q" << id;
    }
    close(client);
  }
}

// A resolver slow to answer holds only the queries waiting for it: the
// client's other queries and other clients are answered meanwhile.
TEST_F(ServerTest, TcpSlowAnswerHoldsOnlyItsOwnQuery) {
  TcpStubResolver::Options stub;
  stub.slow_delay = std::chrono::seconds(1);
  TcpStubResolver upstream("10.9.9.9", stub);
  ServerOptions options;
  options.timeout = std::chrono::seconds(5);
  StartServer(options);
  monitor_.ModifyLanEntry("laptop.lan", "192.168.86.23", "aa:bb:cc:dd:ee:01");
  Listen({upstream.entry()});
  const int slow_client = ConnectTcp(server_->TcpAddress());
  const std::string slow = Query(1, "slow.example", dns::kTypeA);
  std::string message{0, static_cast<char>(slow.size())};
  message += slow;
  ASSERT_GT(send(slow_client, message.data(), message.size(), MSG_NOSIGNAL), 0);

  const int other = ConnectTcp(server_->TcpAddress());
  for (uint16_t id = 2; id < 6; ++id) {
    EXPECT_EQ(Parse(TcpExchange(other, Query(id, "fast.example", dns::kTypeA)))
                  .addresses,
              std::vector<std::string>{"10.9.9.9"});
  }
  EXPECT_TRUE(Ask("laptop.lan", dns::kTypeA).received);
  // Only now does the slow answer come.
  pollfd p{slow_client, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the slow answer came first";
  std::vector<std::string> answers = TcpPipeline(slow_client, {}, 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(Parse(answers[0]).addresses, std::vector<std::string>{"10.9.9.9"});
  close(slow_client);
  close(other);
}

// Clients that keep a query in flight against a resolver that does not
// answer fill every slot: a client of a new address takes the slot of one
// of them and is answered long before the slow answer comes, while a client
// of an address that holds fewer slots keeps its own, though it has waited
// longest, and gets its answer.
TEST_F(ServerTest, TcpHoldersWaitingForASlowResolverGiveWayToANewAddress) {
  TcpStubResolver::Options stub;
  stub.slow_delay = std::chrono::seconds(4);
  TcpStubResolver upstream("10.9.9.9", stub);
  ServerOptions options;
  options.timeout = std::chrono::seconds(60);
  StartServer(options);
  monitor_.ModifyLanEntry("laptop.lan", "192.168.86.23", "aa:bb:cc:dd:ee:01");
  Listen({upstream.entry()});
  const std::string tcp = server_->TcpAddress();
  auto send_query = [](int fd, const std::string& query) {
    std::string message{0, static_cast<char>(query.size())};
    message += query;
    return send(fd, message.data(), message.size(), MSG_NOSIGNAL) > 0;
  };
  // Waits until the resolver has been asked |count| questions in all.
  auto asked = [&](size_t count) {
    for (int i = 0; i < 1000 && upstream.asked().size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return upstream.asked().size() >= count;
  };

  const int legitimate = ConnectTcp(tcp, "127.0.5.10");
  ASSERT_TRUE(send_query(legitimate, Query(1, "slow.example", dns::kTypeA)));
  ASSERT_TRUE(asked(1));
  std::vector<int> holders;
  for (int i = 0; i < 9; ++i) {
    holders.push_back(
        ConnectTcp(tcp, ("127.0.5." + std::to_string(1 + i / 3)).c_str()));
    ASSERT_TRUE(send_query(
        holders.back(),
        Query(static_cast<uint16_t>(10 + i), "never.example", dns::kTypeA)));
  }
  ASSERT_TRUE(asked(10));

  const int newcomer = ConnectTcp(tcp, "127.0.5.20");
  EXPECT_EQ(
      Parse(TcpExchange(newcomer, Query(7, "laptop.lan", dns::kTypeA), 2000))
          .addresses,
      std::vector<std::string>{"192.168.86.23"});
  std::vector<std::string> answers = TcpPipeline(legitimate, {}, 1, 10000);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(Parse(answers[0]).addresses, std::vector<std::string>{"10.9.9.9"});
  close(newcomer);
  close(legitimate);
  for (int fd : holders) close(fd);
}

// Clients of many addresses that each hold a connection with a query the
// resolver never answers, ask it again every 200 ms and connect again as
// soon as they are closed.
class ReconnectingHolders {
 public:
  ReconnectingHolders(std::string server, int count)
      : server_(std::move(server)), holders_(count) {
    thread_ = std::thread([this] { Run(); });
  }
  ~ReconnectingHolders() {
    stop_ = true;
    thread_.join();
    for (Holder& holder : holders_) {
      if (holder.fd >= 0) close(holder.fd);
    }
  }
  static std::string Name(size_t i) {
    return "never" + std::to_string(i) + ".example";
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Holder {
    int fd = -1;
    bool connected = false;
    Clock::time_point sent;
  };

  void Run() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(
        std::stoi(server_.substr(server_.rfind(':') + 1))));
    while (!stop_) {
      std::vector<pollfd> polls;
      for (size_t i = 0; i < holders_.size(); ++i) {
        Holder& holder = holders_[i];
        if (holder.fd < 0) {
          holder.fd =
              socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
          sockaddr_in local{};
          local.sin_family = AF_INET;
          local.sin_addr.s_addr = htonl(0x7f000a00 + 1 + i);  // 127.0.10.x
          bind(holder.fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
          connect(holder.fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
          holder.connected = false;
        }
        if (holder.connected &&
            Clock::now() - holder.sent >= std::chrono::milliseconds(200)) {
          Send(i);
        }
        polls.push_back(
            {holder.fd, static_cast<short>(holder.connected ? POLLIN : POLLOUT),
             0});
      }
      poll(polls.data(), polls.size(), 10);
      for (size_t i = 0; i < holders_.size(); ++i) {
        Holder& holder = holders_[i];
        if (!polls[i].revents) continue;
        char buffer[512];
        int error = 0;
        socklen_t length = sizeof(error);
        const bool gone =
            holder.connected
                ? recv(holder.fd, buffer, sizeof(buffer), MSG_DONTWAIT) <= 0
                : (getsockopt(holder.fd, SOL_SOCKET, SO_ERROR, &error,
                              &length) != 0 ||
                   error != 0);
        if (gone) {
          close(holder.fd);
          holder.fd = -1;
        } else if (!holder.connected) {
          holder.connected = true;
          Send(i);
        }
      }
    }
  }

  void Send(size_t i) {
    Holder& holder = holders_[i];
    const std::string query =
        Query(static_cast<uint16_t>(1000 + i), Name(i), dns::kTypeA);
    std::string message{0, static_cast<char>(query.size())};
    message += query;
    send(holder.fd, message.data(), message.size(), MSG_NOSIGNAL);
    holder.sent = Clock::now();
  }

  const std::string server_;
  std::vector<Holder> holders_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sixty addresses hold every slot and reconnect as soon as they are closed:
// once each has held a slot, a client of a fresh address is answered each
// time it asks, as is a burst of the owner's own clients beside them.
TEST_F(ServerTest, TcpFreshClientsAreServedBesideReconnectingHolders) {
  TcpStubResolver upstream("10.9.9.9");
  ServerOptions options;
  options.timeout = std::chrono::seconds(60);
  StartServer(options);
  monitor_.ModifyLanEntry("laptop.lan", "192.168.86.23", "aa:bb:cc:dd:ee:01");
  Listen({upstream.entry()});
  const std::string tcp = server_->TcpAddress();
  const std::string query = Query(7, "laptop.lan", dns::kTypeA);
  const std::vector<std::string> laptop{"192.168.86.23"};

  // The owner's burst: 30 clients of 10 addresses ask at once.
  std::vector<int> burst;
  for (int i = 0; i < 30; ++i) {
    burst.push_back(
        ConnectTcp(tcp, ("127.0.11." + std::to_string(1 + i / 3)).c_str()));
    TcpPipeline(burst.back(), {query}, 0);
  }
  int answered = 0;
  for (int fd : burst) {
    const std::vector<std::string> answers = TcpPipeline(fd, {}, 1, 5000);
    answered += answers.size() == 1 && Parse(answers[0]).addresses == laptop;
    close(fd);
  }
  EXPECT_EQ(answered, 30);

  ReconnectingHolders holders(tcp, 60);
  // Every holder has had its slot once.
  auto all_asked = [&] {
    std::set<std::string> asked;
    for (const std::string& name : upstream.asked()) asked.insert(name);
    for (size_t i = 0; i < 60; ++i) {
      if (!asked.count(ReconnectingHolders::Name(i))) return false;
    }
    return true;
  };
  for (int i = 0; i < 3000 && !all_asked(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(all_asked());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const int fresh =
        ConnectTcp(tcp, ("127.0.12." + std::to_string(round + 1)).c_str());
    EXPECT_EQ(Parse(TcpExchange(fresh, query, 5000)).addresses, laptop);
    close(fresh);
  }
}

// Sends |query| on |fd| to |address| ("ip:port") and waits up to |wait_ms|
// for the answer; "" when none came.
std::string ExchangeWith(int fd, const std::string& address,
                         const std::string& query, int wait_ms) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, address.substr(0, address.rfind(':')).c_str(),
            &to.sin_addr);
  to.sin_port = htons(
      static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  if (sendto(fd, query.data(), query.size(), 0,
             reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
    return "";
  }
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, wait_ms) != 1) return "";
  std::string out(4096, '\0');
  const ssize_t n = recv(fd, out.data(), out.size(), 0);
  out.resize(n > 0 ? n : 0);
  return out;
}

// A connection from a socket made in another namespace.
int ConnectFrom(int fd, const std::string& address) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, address.substr(0, address.rfind(':')).c_str(),
            &to.sin_addr);
  to.sin_port = htons(
      static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  return fd;
}

// A node with a LAN bridge and a guest bridge, a LAN client and a guest that
// routes the LAN's subnet through the node. Each listener serves its own
// network and the node itself: the guest gets nothing from the LAN's
// address, over UDP or TCP, cannot have its own listener answer the LAN
// client in its name, and is served on its own, also once its bridge has
// been made again. What a listener drops is counted.
TEST_F(ServerTest, EachListenerServesOnlyItsOwnNetwork) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  // ThreadSanitizer's own thread shares the process's filesystem context,
  // so the thread cannot go back into a mount namespace; the build without
  // it runs this test.
  GTEST_SKIP() << "a mount namespace cannot be entered again under "
                  "ThreadSanitizer";
#endif
#endif
  if (geteuid() != 0) AP_SKIP_WITHOUT_PRIVILEGE("needs root");
  // The namespaces first, while the process has one thread: the node, and
  // in it the LAN client's and the guest's.
  for (int i = 0; i < 3; ++i) {
    namespaces_.push_back(std::make_unique<aptest::ScopedNetworkNamespace>());
    if (!namespaces_.back()->entered()) {
      AP_SKIP_WITHOUT_PRIVILEGE(
          "no network namespace: " << namespaces_.back()->error());
    }
  }
  aptest::ScopedNetworkNamespace& node = *namespaces_[0];
  aptest::ScopedNetworkNamespace& lan = *namespaces_[1];
  aptest::ScopedNetworkNamespace& guest = *namespaces_[2];
  ASSERT_TRUE(node.IpLine("link set lo up"));
  for (const auto& [bridge, address, port, peer, peer_ns] :
       {std::make_tuple("br-lan", "192.168.86.1/24", "lan-port", "lan-client",
                        &lan),
        std::make_tuple("br-guest", "192.168.87.1/24", "guest-port",
                        "guest-client", &guest)}) {
    ASSERT_TRUE(node.Ip({"link", "add", bridge, "type", "bridge"}));
    ASSERT_TRUE(node.Ip({"addr", "add", address, "dev", bridge}));
    ASSERT_TRUE(node.Ip({"link", "set", bridge, "up"}));
    ASSERT_TRUE(
        node.Ip({"link", "add", port, "type", "veth", "peer", "name", peer}));
    ASSERT_TRUE(node.Ip({"link", "set", port, "master", bridge, "up"}));
    ASSERT_TRUE(node.Ip({"link", "set", peer, "netns", peer_ns->path()}));
    ASSERT_TRUE(peer_ns->Ip({"link", "set", peer, "up"}));
    ASSERT_TRUE(peer_ns->IpLine("link set lo up"));
  }
  ASSERT_TRUE(lan.IpLine("addr add 192.168.86.50/24 dev lan-client"));
  ASSERT_TRUE(guest.IpLine("addr add 192.168.87.50/24 dev guest-client"));
  ASSERT_TRUE(guest.IpLine("route add 192.168.86.0/24 via 192.168.87.1"));
  ASSERT_TRUE(lan.IpLine("route add 192.168.87.0/24 via 192.168.86.1"));
  // The guest also sends from the LAN client's address.
  ASSERT_TRUE(guest.IpLine("addr add 192.168.86.50/32 dev guest-client"));

  // Each client's sockets are made in its namespace.
  ASSERT_TRUE(aptest::WaitForLinkRunning("guest-client"));
  const int guest_udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int guest_to_lan = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int guest_tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int forged = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in lan_client{};
  lan_client.sin_family = AF_INET;
  lan_client.sin_addr.s_addr = htonl(0xc0a85632);  // 192.168.86.50
  ASSERT_EQ(bind(forged, reinterpret_cast<sockaddr*>(&lan_client),
                 sizeof(lan_client)),
            0);
  socklen_t length = sizeof(lan_client);
  getsockname(forged, reinterpret_cast<sockaddr*>(&lan_client), &length);
  ASSERT_TRUE(lan.Enter());
  ASSERT_TRUE(aptest::WaitForLinkRunning("lan-client"));
  const int lan_udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int lan_tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Where answers to the forged address would go.
  const int victim = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(bind(victim, reinterpret_cast<sockaddr*>(&lan_client),
                 sizeof(lan_client)),
            0);
  ASSERT_TRUE(node.Enter());
  ASSERT_TRUE(aptest::WaitForLinkRunning("lan-port"));
  ASSERT_TRUE(aptest::WaitForLinkRunning("guest-port"));
  const int node_udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);

  ServerOptions options;
  options.uploader = &uploader_;
  options.timeout = std::chrono::milliseconds(300);
  StartServer(options);
  guest_server_ = std::make_unique<Server>(options, &monitor_, nullptr);
  guest_thread_ = std::thread([this] { guest_server_->ListenAndServe(); });
  monitor_.ModifyLanEntry("laptop.lan", "192.168.86.23", "aa:bb:cc:dd:ee:01");
  server_->Configure("192.168.86.1:0", {});
  guest_server_->Configure("192.168.87.1:0", {});
  const std::string lan_udp_address = server_->UdpAddress();
  const std::string guest_udp_address = guest_server_->UdpAddress();
  ASSERT_FALSE(lan_udp_address.empty());
  ASSERT_FALSE(guest_udp_address.empty());
  const std::string query = Query(7, "laptop.lan", dns::kTypeA);
  const std::vector<std::string> laptop{"192.168.86.23"};

  // Over UDP: the guest asks the LAN's address first; the LAN client's
  // answer from the same socket comes after the guest's would have.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, "192.168.86.1", &to.sin_addr);
  to.sin_port = htons(Port(lan_udp_address));
  ASSERT_GT(sendto(guest_udp, query.data(), query.size(), 0,
                   reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            0);
  EXPECT_EQ(
      Parse(ExchangeWith(lan_udp, lan_udp_address, query, 5000)).addresses,
      laptop);
  EXPECT_EQ(
      Parse(ExchangeWith(node_udp, lan_udp_address, query, 5000)).addresses,
      laptop);
  EXPECT_EQ(
      Parse(ExchangeWith(guest_udp, guest_udp_address, query, 5000)).addresses,
      laptop)
      << "the guest's listener does not serve the guest";
  // Only the answer of the guest's own listener came.
  pollfd p{guest_udp, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 300), 0) << "the LAN's listener answered the guest";

  // Over TCP: the guest's connection to the LAN's address is closed at once.
  ConnectFrom(guest_to_lan, server_->TcpAddress());
  EXPECT_EQ(TcpExchange(guest_to_lan, query, 5000), "");
  ConnectFrom(lan_tcp, server_->TcpAddress());
  EXPECT_EQ(Parse(TcpExchange(lan_tcp, query)).addresses, laptop);
  const int node_tcp = ConnectFrom(
      socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), server_->TcpAddress());
  EXPECT_EQ(Parse(TcpExchange(node_tcp, query)).addresses, laptop);
  ConnectFrom(guest_tcp, guest_server_->TcpAddress());
  EXPECT_EQ(Parse(TcpExchange(guest_tcp, query)).addresses, laptop);

  // The LAN client asks the guest's listener, which drops it: the guest's
  // listener has just looked for its interface.
  EXPECT_EQ(guest_server_->refused(), 0u);
  to.sin_addr.s_addr = htonl(0xc0a85701);  // 192.168.87.1
  to.sin_port = htons(Port(guest_udp_address));
  ASSERT_GT(sendto(lan_udp, query.data(), query.size(), 0,
                   reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            0);
  for (int i = 0; i < 500 && guest_server_->refused() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(guest_server_->refused(), 1u);

  // The guest's bridge made anew under the listener, which stays bound: the
  // guest's first query on the new interface is served.
  ASSERT_TRUE(node.IpLine("link del br-guest"));
  ASSERT_TRUE(node.IpLine("link add br-guest type bridge"));
  ASSERT_TRUE(node.IpLine("addr add 192.168.87.1/24 dev br-guest"));
  ASSERT_TRUE(node.IpLine("link set br-guest up"));
  ASSERT_TRUE(node.IpLine("link set guest-port master br-guest"));
  ASSERT_TRUE(guest.IpLine("neigh flush dev guest-client"));
  ASSERT_TRUE(aptest::WaitForLinkRunning("br-guest"));
  EXPECT_EQ(
      Parse(ExchangeWith(guest_udp, guest_udp_address, query, 5000)).addresses,
      laptop);

  // The guest asks its own listener from the LAN client's address: the
  // answer would go to the LAN client, and is never sent.
  ASSERT_GT(sendto(forged, query.data(), query.size(), 0,
                   reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            0);
  for (int i = 0; i < 500 && guest_server_->refused() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(guest_server_->refused(), 2u);
  pollfd answer{victim, POLLIN, 0};
  EXPECT_EQ(poll(&answer, 1, 0), 0) << "the LAN client got the answer";
  EXPECT_EQ(
      Parse(ExchangeWith(guest_udp, guest_udp_address, query, 5000)).addresses,
      laptop);

  // What each listener dropped is counted: the guest's datagram and
  // connection to the LAN's listener, the LAN client's datagram to the
  // guest's and the guest's forged one.
  EXPECT_EQ(server_->refused(), 2u);
  EXPECT_EQ(guest_server_->refused(), 2u);
  uploader_.Tick();
  {
    std::lock_guard<std::mutex> lock(sent_mu_);
    EXPECT_EQ(sent_["AccessPoint.DNS.AggregatedRefusedOtherNetworkEvents"], 4);
  }
  for (int fd : {guest_udp, guest_to_lan, guest_tcp, forged, lan_udp, lan_tcp,
                 victim, node_udp, node_tcp}) {
    close(fd);
  }
}

// What a burst of queries took goes back to the system once every query of
// it has ended, a while after the burst; ordinary traffic never reaches the
// mark, so its memory stays.
TEST_F(ServerTest, MemoryOfABurstGoesBackOnceItIsOver) {
  std::atomic<int> released{0};
  ServerOptions options;
  options.release_mark = 20;
  // Quiet for less than a time-out, so that memory given back while the
  // queries are in flight would show before their answers.
  options.timeout = std::chrono::milliseconds(800);
  options.release_after = std::chrono::milliseconds(300);
  options.release_memory = [&] { ++released; };
  StartServer(options);
  StubResolver silent("10.9.9.9", /*silent=*/true);
  Listen({silent.entry()});

  // One query at a time, local or forwarded, is no burst.
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(
        Ask("localhost", dns::kTypeA, static_cast<uint16_t>(i)).received);
  }
  EXPECT_TRUE(Ask("www.example.com", dns::kTypeA).received);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(released.load(), 0);

  // 30 queries at once wait for the silent resolver until their time-out.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(Port(address_));
  for (int i = 0; i < 30; ++i) {
    const std::string query =
        Query(static_cast<uint16_t>(100 + i),
              "host" + std::to_string(i) + ".example.com", dns::kTypeA);
    sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to),
           sizeof(to));
  }
  // Nothing goes back while they are in flight, though the burst is older
  // than `release_after` by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(550));
  EXPECT_EQ(released.load(), 0);
  int answered = 0;
  pollfd p{fd, POLLIN, 0};
  char buffer[512];
  while (answered < 30 && poll(&p, 1, 3000) == 1) {
    if (recv(fd, buffer, sizeof(buffer), 0) > 0) ++answered;
  }
  close(fd);
  EXPECT_EQ(answered, 30);
  for (int i = 0; i < 50 && released.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(released.load(), 1);

  // Once given back, quiet time and ordinary traffic give nothing more.
  EXPECT_TRUE(Ask("localhost", dns::kTypeA).received);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(released.load(), 1);
}

TEST(UploaderTest, PeriodsWithAndWithoutQueries) {
  std::map<std::string, int> sent;
  Uploader uploader([&](std::string_view name, int sample, int, int, int) {
    sent[std::string(name)] = sample;
  });
  uploader.Tick();
  EXPECT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent["AccessPoint.DNS.AggregatedTotalRequests"], 0);
  EXPECT_EQ(sent["AccessPoint.DNS.AggregatedDroppedSamples"], 0);

  sent.clear();
  for (int i = 0; i < 5000; ++i) {
    QueryRecord record;
    record.started = vix::TimePoint();
    record.finished = record.started + std::chrono::milliseconds(7);
    uploader.Add(record);
  }
  uploader.Tick();
  EXPECT_EQ(sent["AccessPoint.DNS.AggregatedTotalRequests"], 5000);
  EXPECT_EQ(sent["AccessPoint.DNS.AggregatedDroppedSamples"], 904);
  // A locally answered query has only its response latency.
  EXPECT_EQ(sent["AccessPoint.DNS.SampledResponseLatencyMs"], 7);
  EXPECT_EQ(sent.count("AccessPoint.DNS.SampledLocalLatencyMs"), 0u);

  // The next period samples only its own queries.
  sent.clear();
  for (int i = 0; i < 10; ++i) {
    QueryRecord record;
    record.finished = record.started + std::chrono::milliseconds(3);
    record.RecordTimeSince(Timer::kUpstreamLatency, record.started,
                           record.started + std::chrono::milliseconds(2));
    uploader.Add(record);
  }
  uploader.Tick();
  EXPECT_EQ(sent["AccessPoint.DNS.AggregatedTotalRequests"], 10);
  EXPECT_EQ(sent["AccessPoint.DNS.AggregatedDroppedSamples"], 0);
  EXPECT_EQ(sent["AccessPoint.DNS.SampledResponseLatencyMs"], 3);
  EXPECT_EQ(sent["AccessPoint.DNS.SampledUpstreamLatencyMs"], 2);
}

TEST(UploaderTest, TicksEveryThirtySecondsOnItsClock) {
  std::atomic<int> ticks{0};
  auto* uploader = new Uploader([&](std::string_view name, int, int, int, int) {
    if (name == "AccessPoint.DNS.AggregatedTotalRequests") ++ticks;
  });
  vix::FakeClock clock;
  std::thread runner([&] { uploader->Run(&clock); });
  runner.detach();
  while (clock.PendingTimers() == 0) std::this_thread::yield();
  clock.Advance(std::chrono::seconds(29));
  EXPECT_EQ(ticks.load(), 0);
  clock.Advance(std::chrono::seconds(1));
  while (ticks.load() < 1) std::this_thread::yield();
  EXPECT_EQ(ticks.load(), 1);
}

}  // namespace
}  // namespace nameward
}  // namespace ap
}  // namespace quorvane
