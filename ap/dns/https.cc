#include "ap/dns/https.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "ap/dns/fail.h"
#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/stavro/http/blocking_fetch.h"
#include "platform/stavro/http/http_exchange.h"
#include "platform/stavro/http/tls_library.h"

namespace quorvane {
namespace ap {
namespace dns {

const char kDohHost[] = "dns.google";
const char kDohRootsPath[] = "/usr/share/ap/roots.pem";
const char kDefaultUserAgent[] = "TarnWell/0.0.0.0";
const char kErrorMaximumHttpsFailures[] = "Maximum HTTPS failures reached.";

namespace {

// "host:port:address:port": where to connect for the URL's host and port
// (an empty host or port matches any). False when it does not apply.
bool ConnectTarget(const std::string& connect_to, const std::string& host,
                   int port, std::string* address, uint16_t* address_port) {
  size_t first = connect_to.find(':');
  size_t second =
      first == std::string::npos ? first : connect_to.find(':', first + 1);
  size_t last = connect_to.rfind(':');
  if (second == std::string::npos || last <= second) return false;
  const std::string for_host = connect_to.substr(0, first);
  const std::string for_port = connect_to.substr(first + 1, second - first - 1);
  if (!for_host.empty() && for_host != host) return false;
  if (!for_port.empty() && for_port != std::to_string(port)) return false;
  std::string target = connect_to.substr(second + 1, last - second - 1);
  if (target.size() > 1 && target.front() == '[' && target.back() == ']') {
    target = target.substr(1, target.size() - 2);
  }
  const int number = std::atoi(connect_to.c_str() + last + 1);
  if (target.empty() || number <= 0 || number > 65535) return false;
  *address = target;
  *address_port = static_cast<uint16_t>(number);
  return true;
}

}  // namespace

bool ParsePemFile(const std::string& path, CertPool* pool, std::string* error) {
  std::string contents;
  if (!base::ReadFileToString(base::FilePath(path), &contents)) {
    return Fail(error, "open " + path + ": cannot read the file");
  }
  // Through the library loaded for TLS, so that a process which never asks
  // over HTTPS does not map libcrypto.
  const stavro::http::TlsLibrary* tls = stavro::http::Tls();
  if (!tls) return Fail(error, "TLS is not available");
  CertPool store(tls->store_new(), tls->store_free);
  std::unique_ptr<BIO, decltype(tls->bio_free)> bio(
      tls->bio_new_mem_buf(contents.data(), static_cast<int>(contents.size())),
      tls->bio_free);
  int added = 0;
  while (X509* certificate =
             tls->pem_read_bio_x509(bio.get(), nullptr, nullptr, nullptr)) {
    if (tls->store_add_cert(store.get(), certificate) == 1) ++added;
    tls->x509_free(certificate);
  }
  tls->err_clear_error();
  if (added == 0) LOG(WARNING) << "No certs were parsed.";
  *pool = std::move(store);
  return true;
}

HttpsFailures* HttpsFailures::ForProcess() {
  static HttpsFailures* const failures = new HttpsFailures();
  return failures;
}

bool HttpsFailures::Paused() {
  if (count_.load() <= kHttpsFailureLimit) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (reset_at_ && clock_->Now() >= *reset_at_) {
    reset_at_.reset();
    count_.store(0);
    return false;
  }
  return count_.load() > kHttpsFailureLimit;
}

void HttpsFailures::RecordFailure() {
  if (count_.fetch_add(1) + 1 <= kHttpsFailureLimit) return;
  // The pause runs from the latest failure.
  std::lock_guard<std::mutex> lock(mutex_);
  reset_at_ = clock_->Now() + kHttpsPause;
}

void HttpsFailures::RecordResponse() {
  count_.store(0);
  std::lock_guard<std::mutex> lock(mutex_);
  reset_at_.reset();
}

HttpsProtocol::HttpsProtocol(const HttpsOptions& options,
                             std::string roots_path)
    : options_(options),
      roots_path_(std::move(roots_path)),
      failures_(options.failures ? options.failures
                                 : HttpsFailures::ForProcess()),
      user_agent_(kDefaultUserAgent) {}

HttpsProtocol::~HttpsProtocol() = default;

void HttpsProtocol::SetUserAgent(const std::string& user_agent) {
  std::lock_guard<std::mutex> lock(user_agent_mutex_);
  user_agent_ = user_agent;
}

std::shared_ptr<stavro::http::TlsContext> HttpsProtocol::LoadTls() {
  std::lock_guard<std::mutex> lock(tls_mutex_);
  if (tls_made_) return tls_;
  tls_made_ = true;
  // Parsed, the bundle's roots take far more memory than the file; the
  // context keeps its own reference to the pool.
  CertPool pool;
  std::string error;
  if (!ParsePemFile(roots_path_, &pool, &error)) {
    LOG(ERROR) << "Failed to parse PEM file: " << error;
    return nullptr;
  }
  // Only the pool: no system roots.
  tls_ = stavro::http::TlsContext::Create("", pool.get(), &error);
  if (!tls_) LOG(ERROR) << "No TLS for DNS over HTTPS: " << error;
  return tls_;
}

std::string HttpsProtocol::UserAgent() {
  std::lock_guard<std::mutex> lock(user_agent_mutex_);
  return user_agent_;
}

std::string HttpsProtocol::RequestUrl(const Packet& query) const {
  // Wire labels may hold any byte; the name goes percent-encoded so that
  // none of them can end the field or the URL.
  const std::string escaped =
      stavro::http::PercentEncode(NameToString(query.question.name));
  std::string url = "https://" + options_.host;
  if (options_.port) url += ":" + std::to_string(options_.port);
  url += "/resolve?type=" + std::to_string(query.question.type) +
         "&dnssec=true&name=" + escaped + "&encoding=raw";
  return url;
}

bool HttpsProtocol::Get(const vix::Context& context,
                        const std::string& resolver, const Packet& query,
                        std::string* answer, std::string* error) {
  (void)context;
  (void)resolver;
  if (failures_->Paused()) return Fail(error, kErrorMaximumHttpsFailures);

  std::shared_ptr<stavro::http::TlsContext> tls = LoadTls();
  if (!tls) return Fail(error, "TLS is not available");
  const std::string url = RequestUrl(query);
  stavro::http::BlockingFetchOptions fetch;
  fetch.user_agent = UserAgent();
  fetch.timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout);
  fetch.max_response_body_size = kMaxHttpsAnswerSize;
  if (!options_.connect_to.empty()) {
    ConnectTarget(options_.connect_to, options_.host,
                  options_.port ? options_.port : 443, &fetch.connect_host,
                  &fetch.connect_port);
  }
  stavro::http::BlockingFetchResult result =
      stavro::http::BlockingFetch(url, fetch, tls);
  if (!result.answered) {
    failures_->RecordFailure();
    return Fail(error, "Get \"" + url + "\": " + result.error_message);
  }
  failures_->RecordResponse();
  if (result.error_code == stavro::http::errors::kResponseTooLarge) {
    return Fail(error, "DNS-over-HTTPS answer longer than " +
                           std::to_string(kMaxHttpsAnswerSize) + " bytes");
  }
  if (!result.response) {
    return Fail(error, "Get \"" + url + "\": " + result.error_message);
  }
  const int status = result.response->GetStatusCode();
  std::string body = result.response->ExtractDataAsString();
  if (status != 200) {
    return Fail(error,
                "DNS-over-HTTPS resolver answered " + std::to_string(status));
  }
  if (body.size() < kHeaderSize) {
    return Fail(error, "DNS-over-HTTPS answer of " +
                           std::to_string(body.size()) +
                           " bytes is shorter than a DNS header");
  }
  body[0] = static_cast<char>(query.id >> 8);
  body[1] = static_cast<char>(query.id & 0xff);
  *answer = std::move(body);
  return true;
}

bool HttpsProtocol::Dial(const vix::Context&, const std::string&,
                         Connection* connection, std::string*) {
  connection->reset();
  return true;
}

std::unique_ptr<Listener> HttpsProtocol::GetListener() { return nullptr; }

bool HttpsProtocol::Read(const vix::Context&, const Connection&,
                         std::string* message, SocketAddress* peer,
                         std::string*) {
  message->clear();
  *peer = SocketAddress();
  return true;
}

bool HttpsProtocol::Respond(const vix::Context&, const Connection&,
                            const SocketAddress&, const Packet&,
                            std::string_view, size_t* written, std::string*) {
  *written = 0;
  return true;
}

bool HttpsProtocol::Write(const vix::Context&, const Connection&,
                          const SocketAddress&, std::string_view,
                          size_t* written, std::string*) {
  *written = 0;
  return true;
}

std::unique_ptr<HttpsProtocol> GetDnsProtocol(vix::Duration timeout) {
  HttpsOptions options;
  options.timeout = timeout;
  return GetDnsProtocol(options);
}

std::unique_ptr<HttpsProtocol> GetDnsProtocol(const HttpsOptions& options) {
  std::string path = options.roots_path.empty()
                         ? base::RootedPath(kDohRootsPath).string()
                         : options.roots_path;
  // Only whether the roots can be read is settled now; they are parsed when
  // the first request needs them.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LOG(ERROR) << "Failed to parse PEM file: open " << path
               << ": cannot read the file";
    return nullptr;
  }
  close(fd);
  return std::make_unique<HttpsProtocol>(options, std::move(path));
}

}  // namespace dns
}  // namespace ap
}  // namespace quorvane
