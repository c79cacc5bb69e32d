#include "platform/stavro/http/http_transport.h"

#include <utility>

#include "platform/base/string_util.h"

namespace stavro {
namespace http {

namespace request_type {
const char kGet[] = "GET";
const char kPost[] = "POST";
const char kPut[] = "PUT";
const char kPatch[] = "PATCH";
const char kDelete[] = "DELETE";
const char kHead[] = "HEAD";
}  // namespace request_type

namespace request_header {
const char kAccept[] = "Accept";
const char kContentType[] = "Content-Type";
const char kUserAgent[] = "User-Agent";
const char kReferer[] = "Referer";
}  // namespace request_header

namespace mime {
const char kApplicationJson[] = "application/json";
const char kApplicationWwwFormUrlEncoded[] =
    "application/x-www-form-urlencoded";
const char kApplicationOctetStream[] = "application/octet-stream";
const char kApplicationProtobuf[] = "application/x-protobuf";
const char kTextPlain[] = "text/plain";
}  // namespace mime

namespace errors {
const char kTransferDomain[] = "http_transfer";
const char kUnsupportedUrl[] = "unsupported_url";
const char kResolveFailed[] = "resolve_failed";
const char kConnectFailed[] = "connect_failed";
const char kTlsFailed[] = "tls_failed";
const char kCertificateRejected[] = "certificate_rejected";
const char kSendFailed[] = "send_failed";
const char kReceiveFailed[] = "receive_failed";
const char kBadResponse[] = "bad_response";
const char kConnectionClosed[] = "connection_closed";
const char kTimedOut[] = "timed_out";
const char kDomain[] = "http_transport";
const char kRequestFailed[] = "request_failed";
const char kResponseTooLarge[] = "response_too_large";
const char kResponseBudgetExceeded[] = "response_budget_exceeded";
}  // namespace errors

Response::Response(int status_code, std::string status_text, HeaderList headers,
                   std::string data)
    : status_code_(status_code),
      status_text_(std::move(status_text)),
      headers_(std::move(headers)),
      data_(std::move(data)) {}

bool Response::IsSuccessful() const {
  return status_code_ >= 200 && status_code_ < 300;
}

std::string Response::GetContentType() const {
  return GetHeader(request_header::kContentType);
}

std::string Response::GetHeader(const std::string& name) const {
  for (const auto& header : headers_) {
    if (base::EqualsCaseInsensitiveASCII(header.first, name)) {
      return header.second;
    }
  }
  return "";
}

}  // namespace http
}  // namespace stavro
