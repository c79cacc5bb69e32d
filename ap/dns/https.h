// DNS over HTTPS: each query is one GET to the resolver's JSON-API path
// asking for the answer in wire form, over TLS that trusts only the roots
// the device ships.

#ifndef AP_DNS_HTTPS_H_
#define AP_DNS_HTTPS_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ap/dns/protocol.h"
#include "ap/vix/clock.h"

struct x509_store_st;

namespace stavro {
namespace http {
class TlsContext;
}  // namespace http
}  // namespace stavro

namespace quorvane {
namespace ap {
namespace dns {

// The resolver asked over HTTPS; also the name its certificate must carry.
extern const char kDohHost[];
// The roots trusted for it.
extern const char kDohRootsPath[];      // "/usr/share/ap/roots.pem"
extern const char kDefaultUserAgent[];  // "TarnWell/0.0.0.0"
extern const char kErrorMaximumHttpsFailures[];

// Consecutive failed requests after which every query fails at once, and
// for how long.
constexpr int kHttpsFailureLimit = 5;
constexpr std::chrono::seconds kHttpsPause{3600};
// The largest answer a resolver may send; anything longer is not DNS.
constexpr size_t kMaxHttpsAnswerSize = 65535;

// Trusted root certificates.
using CertPool = std::shared_ptr<x509_store_st>;

// Every PEM certificate of the file; a file without any gives an empty pool
// (and a log line), which no server can satisfy.
bool ParsePemFile(const std::string& path, CertPool* pool, std::string* error);

// Requests that failed without any HTTP response, in a row. Past the limit
// every query fails without a request for an hour from the last failure;
// any response starts the count again.
class HttpsFailures {
 public:
  explicit HttpsFailures(vix::Clock* clock = vix::Clock::Real())
      : clock_(clock) {}

  // Shared by every HTTPS transport of the process.
  static HttpsFailures* ForProcess();

  // True while queries must fail without a request.
  bool Paused();
  void RecordFailure();
  void RecordResponse();
  int count() const { return count_.load(); }

 private:
  vix::Clock* const clock_;
  std::atomic<int> count_{0};
  std::mutex mutex_;
  std::optional<vix::TimePoint> reset_at_;
};

struct HttpsOptions {
  std::string host = kDohHost;
  // Port in the URL; 0 for the scheme's own.
  int port = 0;
  std::string roots_path;  // Empty: kDohRootsPath under the filesystem root.
  vix::Duration timeout = std::chrono::seconds(1);
  // "host:port:address:port", where to connect in place of the URL's host
  // (tests reach a loopback server this way).
  std::string connect_to;
  HttpsFailures* failures = nullptr;  // Null: the process's.
};

class HttpsProtocol : public Protocol {
 public:
  // The roots at |roots_path| are read at the first request: a forwarder
  // that never asks over HTTPS holds neither them nor a TLS context.
  HttpsProtocol(const HttpsOptions& options, std::string roots_path);
  ~HttpsProtocol() override;

  void SetUserAgent(const std::string& user_agent);

  // Asks for the question's name and type; the resolver address and the
  // context are not used, the timeout bounds the request. Only status 200
  // with a body of a whole DNS header up to 65535 bytes is an answer; its ID
  // becomes the query's.
  bool Get(const vix::Context& context, const std::string& resolver,
           const Packet& query, std::string* answer,
           std::string* error) override;

  // The URL asked for `query`.
  std::string RequestUrl(const Packet& query) const;

  // HTTPS serves no clients: these do nothing.
  bool Dial(const vix::Context& context, const std::string& address,
            Connection* connection, std::string* error) override;
  std::unique_ptr<Listener> GetListener() override;
  bool Read(const vix::Context& context, const Connection& connection,
            std::string* message, SocketAddress* peer,
            std::string* error) override;
  bool Respond(const vix::Context& context, const Connection& connection,
               const SocketAddress& peer, const Packet& query,
               std::string_view answer, size_t* written,
               std::string* error) override;
  bool Write(const vix::Context& context, const Connection& connection,
             const SocketAddress& peer, std::string_view bytes, size_t* written,
             std::string* error) override;

 private:
  std::string UserAgent();
  std::shared_ptr<stavro::http::TlsContext> LoadTls();

  const HttpsOptions options_;
  const std::string roots_path_;
  std::mutex tls_mutex_;
  bool tls_made_ = false;
  std::shared_ptr<stavro::http::TlsContext> tls_;
  HttpsFailures* const failures_;
  std::mutex user_agent_mutex_;
  std::string user_agent_;
};

// The transport for the forwarder's upstream timeout; none (with a log
// line) when the trusted roots cannot be read.
std::unique_ptr<HttpsProtocol> GetDnsProtocol(vix::Duration timeout);
std::unique_ptr<HttpsProtocol> GetDnsProtocol(const HttpsOptions& options);

}  // namespace dns
}  // namespace ap
}  // namespace quorvane

#endif  // AP_DNS_HTTPS_H_
