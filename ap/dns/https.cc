#include "ap/dns/https.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <utility>

#include "ap/dns/fail.h"
#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/stavro/http/curl_library.h"

namespace quorvane {
namespace ap {
namespace dns {

const char kDohHost[] = "dns.google";
const char kDohRootsPath[] = "/usr/share/ap/roots.pem";
const char kDefaultUserAgent[] = "TarnWell/0.0.0.0";
const char kErrorMaximumHttpsFailures[] = "Maximum HTTPS failures reached.";

namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const {
    stavro::http::Curl()->easy_cleanup(curl);
  }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const {
    stavro::http::Curl()->slist_free_all(list);
  }
};

// Collects the body, refusing more than any DNS message can be.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t length = size * count;
  if (body->size() + length > kMaxHttpsAnswerSize) return 0;
  body->append(data, length);
  return length;
}

// Makes the handshake trust the pool and nothing else.
CURLcode OnSslContext(CURL* curl, void* ssl_context, void* user) {
  (void)curl;
  auto* pool = static_cast<x509_store_st*>(user);
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), pool);
  return CURLE_OK;
}

}  // namespace

bool ParsePemFile(const std::string& path, CertPool* pool, std::string* error) {
  std::string contents;
  if (!base::ReadFileToString(base::FilePath(path), &contents)) {
    return Fail(error, "open " + path + ": cannot read the file");
  }
  CertPool store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(contents.data(), static_cast<int>(contents.size())),
      BIO_free);
  int added = 0;
  while (X509* certificate =
             PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store.get(), certificate) == 1) ++added;
    X509_free(certificate);
  }
  ERR_clear_error();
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

HttpsProtocol::HttpsProtocol(const HttpsOptions& options, CertPool pool)
    : options_(options),
      pool_(std::move(pool)),
      failures_(options.failures ? options.failures
                                 : HttpsFailures::ForProcess()),
      user_agent_(kDefaultUserAgent) {}

HttpsProtocol::~HttpsProtocol() = default;

void HttpsProtocol::SetUserAgent(const std::string& user_agent) {
  std::lock_guard<std::mutex> lock(user_agent_mutex_);
  user_agent_ = user_agent;
}

std::string HttpsProtocol::UserAgent() {
  std::lock_guard<std::mutex> lock(user_agent_mutex_);
  return user_agent_;
}

std::string HttpsProtocol::RequestUrl(const Packet& query) const {
  // Wire labels may hold any byte; the name goes percent-encoded so that
  // none of them can end the field or the URL.
  const std::string name = NameToString(query.question.name);
  const stavro::http::CurlLibrary* curl = stavro::http::Curl();
  std::string escaped;
  if (char* text = curl ? curl->easy_escape(nullptr, name.data(),
                                            static_cast<int>(name.size()))
                        : nullptr) {
    escaped = text;
    curl->free(text);
  }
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

  const stavro::http::CurlLibrary* lib = stavro::http::Curl();
  if (!lib) return Fail(error, "libcurl is not available");
  std::unique_ptr<CURL, CurlDeleter> curl(lib->easy_init());
  if (!curl) return Fail(error, "cannot create an HTTP request");
  const std::string url = RequestUrl(query);
  const std::string user_agent = UserAgent();
  std::unique_ptr<curl_slist, SlistDeleter> connect_to;
  if (!options_.connect_to.empty()) {
    connect_to.reset(lib->slist_append(nullptr, options_.connect_to.c_str()));
  }
  std::string body;
  char curl_error[CURL_ERROR_SIZE] = "";
  CURL* h = curl.get();
  lib->easy_setopt(h, CURLOPT_URL, url.c_str());
  lib->easy_setopt(h, CURLOPT_HTTPGET, 1L);
  lib->easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  lib->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  lib->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  lib->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  lib->easy_setopt(
      h, CURLOPT_TIMEOUT_MS,
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                            options_.timeout)
                            .count()));
  lib->easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  lib->easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  lib->easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // No system roots: only the pool, installed on each handshake's context.
  lib->easy_setopt(h, CURLOPT_CAINFO, nullptr);
  lib->easy_setopt(h, CURLOPT_CAPATH, nullptr);
  lib->easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
  lib->easy_setopt(h, CURLOPT_SSL_CTX_DATA, pool_.get());
  lib->easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  lib->easy_setopt(h, CURLOPT_WRITEDATA, &body);
  lib->easy_setopt(h, CURLOPT_ERRORBUFFER, curl_error);
  if (connect_to) lib->easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());

  const CURLcode result = lib->easy_perform(h);
  long status = 0;
  lib->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const std::string failure =
      "Get \"" + url +
      "\": " + (curl_error[0] ? curl_error : lib->easy_strerror(result));
  if (status == 0) {
    failures_->RecordFailure();
    return Fail(error, failure);
  }
  failures_->RecordResponse();
  if (result == CURLE_WRITE_ERROR) {
    return Fail(error, "DNS-over-HTTPS answer longer than " +
                           std::to_string(kMaxHttpsAnswerSize) + " bytes");
  }
  if (result != CURLE_OK) return Fail(error, failure);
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
  const std::string path = options.roots_path.empty()
                               ? base::RootedPath(kDohRootsPath).string()
                               : options.roots_path;
  CertPool pool;
  std::string error;
  if (!ParsePemFile(path, &pool, &error)) {
    LOG(ERROR) << "Failed to parse PEM file: " << error;
    return nullptr;
  }
  return std::make_unique<HttpsProtocol>(options, std::move(pool));
}

}  // namespace dns
}  // namespace ap
}  // namespace quorvane
