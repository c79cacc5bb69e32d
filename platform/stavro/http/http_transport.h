// The HTTP client's transport interface: a transport makes connections and
// runs their transfers asynchronously on the message loop, calling back
// exactly once per request (success or error) unless the request is
// cancelled, in which case nothing is called.

#ifndef PLATFORM_STAVRO_HTTP_HTTP_TRANSPORT_H_
#define PLATFORM_STAVRO_HTTP_HTTP_TRANSPORT_H_

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/callback.h"
#include "platform/base/time.h"
#include "platform/stavro/error.h"

namespace stavro {
namespace http {

namespace request_type {
extern const char kGet[];
extern const char kPost[];
extern const char kPut[];
extern const char kPatch[];
extern const char kDelete[];
extern const char kHead[];
}  // namespace request_type

namespace request_header {
extern const char kAccept[];
extern const char kContentType[];
extern const char kUserAgent[];
extern const char kReferer[];
}  // namespace request_header

namespace mime {
extern const char kApplicationJson[];
extern const char kApplicationWwwFormUrlEncoded[];
extern const char kApplicationOctetStream[];
extern const char kApplicationProtobuf[];
extern const char kTextPlain[];
}  // namespace mime

namespace status_code {
enum {
  kContinue = 100,
  kOk = 200,
  kCreated = 201,
  kNoContent = 204,
  kBadRequest = 400,
  kUnauthorized = 401,
  kForbidden = 403,
  kNotFound = 404,
  kInternalServerError = 500,
  kServiceUnavailable = 503,
};
}  // namespace status_code

namespace errors {
// Failures of the transfer itself, with one of the codes below.
extern const char kTransferDomain[];
extern const char kUnsupportedUrl[];
extern const char kResolveFailed[];
extern const char kConnectFailed[];
// The handshake failed for another reason than the peer's certificate.
extern const char kTlsFailed[];
// The peer's certificate is not trusted or does not name the host.
extern const char kCertificateRejected[];
extern const char kSendFailed[];
extern const char kReceiveFailed[];
extern const char kBadResponse[];
// The peer ended the connection before the whole answer.
extern const char kConnectionClosed[];
extern const char kTimedOut[];
// Failures of the transport around it.
extern const char kDomain[];
extern const char kRequestFailed[];
// The response body passed the request's size limit.
extern const char kResponseTooLarge[];
// A body that would pass the budget it shares with other requests.
extern const char kResponseBudgetExceeded[];
}  // namespace errors

// The largest response body a request accepts unless its transport or the
// request itself says otherwise: a server can't make a daemon buffer more
// than this before the time-out ends the request.
constexpr size_t kDefaultMaxResponseBodySize = 8 * 1024 * 1024;

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using FormFieldList = std::vector<std::pair<std::string, std::string>>;
// Positive for every request started; 0 when none could be started.
using RequestID = int;

// A complete reply.
class Response {
 public:
  Response(int status_code, std::string status_text, HeaderList headers,
           std::string data);

  int GetStatusCode() const { return status_code_; }
  const std::string& GetStatusText() const { return status_text_; }
  // True for 2xx status codes.
  bool IsSuccessful() const;
  // The Content-Type header, empty when absent.
  std::string GetContentType() const;
  // The value of the header |name| (case-insensitive), empty when absent.
  std::string GetHeader(const std::string& name) const;
  const HeaderList& GetHeaders() const { return headers_; }
  const std::string& GetData() const { return data_; }
  std::string ExtractDataAsString() { return std::move(data_); }

 private:
  int status_code_;
  std::string status_text_;
  HeaderList headers_;
  std::string data_;
};

using SuccessCallback =
    std::function<void(RequestID, std::unique_ptr<Response>)>;
using ErrorCallback = std::function<void(RequestID, const Error*)>;

// Response bytes that several requests may hold together: each body counts
// against it as it arrives, and a request whose body would pass what is
// left ends with errors::kResponseBudgetExceeded. The body of a request that
// fails is given back; a delivered one stays counted. A user that shares
// the bytes out in its own way (a request its own room within them)
// overrides the three operations.
class ResponseBodyBudget {
 public:
  explicit ResponseBodyBudget(size_t bytes) : size_(bytes), left_(bytes) {}
  virtual ~ResponseBodyBudget() = default;

  virtual bool Take(size_t bytes) {
    if (!Fits(bytes)) return false;
    left_ -= bytes;
    return true;
  }
  virtual bool Fits(size_t bytes) const { return bytes <= left_; }
  // Never more than it started with: a body that a transport did not
  // count may be given back too.
  virtual void GiveBack(size_t bytes) {
    left_ += std::min(bytes, size_ - left_);
  }
  size_t left() const { return left_; }

 private:
  const size_t size_;
  size_t left_;
};

// One request prepared by a transport, waiting for its body and its start.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void SetRequestData(std::string data) = 0;
  // The largest response body accepted for this request; a larger one ends
  // it with errors::kResponseTooLarge. Defaults to the transport's limit.
  virtual void SetMaxResponseBodySize(size_t /*bytes*/) {}
  // A limit this request shares with others, beside its own.
  virtual void SetResponseBodyBudget(
      std::shared_ptr<ResponseBodyBudget> /*budget*/) {}
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  virtual ~Transport() = default;

  // Prepares a request. Null with |error| set when it can't be made.
  virtual std::shared_ptr<Connection> CreateConnection(
      const std::string& url, const std::string& method,
      const HeaderList& headers, const std::string& user_agent,
      const std::string& referer, ErrorPtr* error) = 0;
  // Runs |callback| later on the transport's message loop.
  virtual void RunCallbackAsync(base::OnceClosure callback) = 0;
  // Starts the transfer of a connection made by this transport. Returns the
  // request's id; exactly one of the callbacks runs later, on the loop.
  virtual RequestID StartAsyncTransfer(std::shared_ptr<Connection> connection,
                                       SuccessCallback success_callback,
                                       ErrorCallback error_callback) = 0;
  // Stops a request; its callbacks never run. False when the id is unknown
  // or the request has finished.
  virtual bool CancelRequest(RequestID request_id) = 0;
  // Applies to every request started afterwards; zero means no limit.
  virtual void SetDefaultTimeout(base::TimeDelta timeout) = 0;
  // Trusted roots (a PEM file) for HTTPS instead of the system's.
  virtual void UseCustomCertificate(const std::string& ca_file) = 0;
  // The response body limit of every request started afterwards
  // (kDefaultMaxResponseBodySize until set).
  virtual void SetDefaultMaxResponseBodySize(size_t /*bytes*/) {}

  // The socket transport on the current thread's message loop.
  static std::shared_ptr<Transport> CreateDefault();
};

}  // namespace http
}  // namespace stavro

#endif  // PLATFORM_STAVRO_HTTP_HTTP_TRANSPORT_H_
