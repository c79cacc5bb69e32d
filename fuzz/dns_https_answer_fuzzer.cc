// Feeds what the DNS-over-HTTPS resolver answers, over TLS from a loopback
// server whose certificate the forwarder trusts, to the forwarder's
// upstream transport. An answer is taken only from status 200 with a body
// of a whole DNS header up to 65535 bytes, and carries the query's ID in
// place of the one sent; everything else fails with a reason, and any
// answer at all counts as the resolver being reachable.
//
// Input: the HTTP answer as the resolver sends it, before the connection
// closes.

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "ap/dns/dns.h"
#include "ap/dns/https.h"
#include "ap/dns/test_messages.h"
#include "ap/vix/clock.h"
#include "ap/vix/context.h"
#include "fuzz/exit_temp_dir.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/quiet_logging.h"
#include "platform/base/file_util.h"
#include "testing/http_stub/http_stub_server.h"
#include "testing/http_stub/test_certificates.h"

namespace {

namespace dns = quorvane::ap::dns;

constexpr char kHost[] = "resolver.test";
constexpr uint16_t kQueryId = 0xbeef;

using fuzzing::Check;

struct Fixture {
  Fixture() {
    fuzzing::QuietLogging();
    credentials = aptest::MakeTestTlsCredentials(kHost);
    Check(!credentials.key_pem.empty());
    roots = dir.path() + "/roots.pem";
    Check(base::WriteFile(base::FilePath(roots), credentials.root_pem));
    query_bytes = dns::test::Query(kQueryId, "www.example.com", dns::kTypeA);
    std::string error;
    Check(dns::Decode(query_bytes, &query, &error));
  }

  // A server and a transport that reaches it, for one input: the server's
  // connection threads are joined when it stops, so nothing an input
  // allocates outlives it.
  std::unique_ptr<dns::HttpsProtocol> Transport(
      aptest::HttpStubServer* server) {
    Check(server->StartTls(credentials.chain_pem, credentials.key_pem));
    dns::HttpsOptions options;
    options.host = kHost;
    options.roots_path = roots;
    options.timeout = std::chrono::seconds(5);
    options.connect_to =
        std::string(kHost) + ":443:127.0.0.1:" + std::to_string(server->port());
    options.failures = &failures;
    std::unique_ptr<dns::HttpsProtocol> https = dns::GetDnsProtocol(options);
    Check(https != nullptr);
    return https;
  }

  fuzzing::ExitTempDir dir;
  aptest::TestTlsCredentials credentials;
  std::string roots;
  std::string query_bytes;
  dns::Packet query;
  quorvane::ap::vix::FakeClock clock;
  dns::HttpsFailures failures{&clock};
};

std::string Lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture;
  const std::string raw(reinterpret_cast<const char*>(data), size);
  aptest::HttpStubServer server;
  std::unique_ptr<dns::HttpsProtocol> https = fixture->Transport(&server);
  aptest::HttpStubServer::Reply reply;
  // An empty answer: the connection closes without a byte.
  if (raw.empty()) {
    reply.drop = true;
  } else {
    reply.raw = raw;
  }
  server.SetReply("/resolve", reply);
  // Never paused: every input reaches the server.
  fixture->failures.RecordResponse();

  std::string answer;
  std::string error;
  const bool answered = https->Get(quorvane::ap::vix::Context::Background(),
                                   "0.0.0.0", fixture->query, &answer, &error);
  if (!answered) {
    Check(!error.empty());
    return 0;
  }
  Check(fixture->failures.count() == 0);
  Check(answer.size() >= dns::kHeaderSize &&
        answer.size() <= dns::kMaxHttpsAnswerSize);
  Check(static_cast<uint8_t>(answer[0]) == kQueryId >> 8 &&
        static_cast<uint8_t>(answer[1]) == (kQueryId & 0xff));
  // Only a 200 is an answer.
  const size_t space = raw.find(' ');
  Check(raw.compare(0, 5, "HTTP/") == 0 && space != std::string::npos &&
        raw.compare(space + 1, 3, "200") == 0);
  // A body sent as it stands is what the answer holds after its ID.
  const std::string lower = Lower(raw);
  if (lower.find("transfer-encoding") == std::string::npos &&
      lower.find("content-encoding") == std::string::npos) {
    Check(raw.find(answer.substr(2)) != std::string::npos);
  }
  return 0;
}
