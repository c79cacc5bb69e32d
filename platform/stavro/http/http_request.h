// Building and sending requests through a transport, and reading replies.
// Callers of the JSON helpers include <nlohmann/json.hpp> themselves: this
// header stays light for everyone else.

#ifndef PLATFORM_STAVRO_HTTP_HTTP_REQUEST_H_
#define PLATFORM_STAVRO_HTTP_HTTP_REQUEST_H_

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "platform/stavro/http/http_transport.h"

namespace stavro {
namespace http {

class Request {
 public:
  Request(const std::string& url, const std::string& method,
          std::shared_ptr<Transport> transport);

  void AddHeader(const std::string& name, const std::string& value);
  void AddHeaders(const HeaderList& headers);
  void SetContentType(const std::string& content_type);
  void SetAccept(const std::string& accept);
  void SetUserAgent(const std::string& user_agent) { user_agent_ = user_agent; }
  void SetReferer(const std::string& referer) { referer_ = referer; }
  void SetBody(std::string data) { body_ = std::move(data); }
  // The largest response body this request accepts (default: the
  // transport's limit).
  void SetMaxResponseBodySize(size_t bytes) { max_response_body_size_ = bytes; }
  // A limit on the bodies of this and other requests together.
  void SetResponseBodyBudget(std::shared_ptr<ResponseBodyBudget> budget) {
    budget_ = std::move(budget);
  }

  // Starts the request. Exactly one callback runs later on the loop, also
  // when the request can't be made at all (then the id is 0 and the request
  // can't be cancelled).
  RequestID Send(SuccessCallback success_callback,
                 ErrorCallback error_callback);

 private:
  std::string url_;
  std::string method_;
  std::shared_ptr<Transport> transport_;
  HeaderList headers_;
  std::string user_agent_;
  std::string referer_;
  std::optional<std::string> body_;
  std::optional<size_t> max_response_body_size_;
  std::shared_ptr<ResponseBodyBudget> budget_;
};

// A request with |method|, an optional body of |mime_type| and extra
// headers.
RequestID SendRequest(const std::string& method, const std::string& url,
                      const std::string& data, const std::string& mime_type,
                      const HeaderList& headers,
                      std::shared_ptr<Transport> transport,
                      SuccessCallback success_callback,
                      ErrorCallback error_callback);
// The same without a body.
RequestID SendRequestWithNoData(const std::string& method,
                                const std::string& url,
                                const HeaderList& headers,
                                std::shared_ptr<Transport> transport,
                                SuccessCallback success_callback,
                                ErrorCallback error_callback);

RequestID Get(const std::string& url, const HeaderList& headers,
              std::shared_ptr<Transport> transport,
              SuccessCallback success_callback, ErrorCallback error_callback);

RequestID PostText(const std::string& url, const std::string& data,
                   const std::string& mime_type, const HeaderList& headers,
                   std::shared_ptr<Transport> transport,
                   SuccessCallback success_callback,
                   ErrorCallback error_callback);

// Fields are URL-encoded ("a=1&b=x%20y").
RequestID PostFormData(const std::string& url, const FormFieldList& fields,
                       const HeaderList& headers,
                       std::shared_ptr<Transport> transport,
                       SuccessCallback success_callback,
                       ErrorCallback error_callback);

// |json| may be null: an empty body with the JSON content type.
RequestID PostJson(const std::string& url, const nlohmann::json* json,
                   const HeaderList& headers,
                   std::shared_ptr<Transport> transport,
                   SuccessCallback success_callback,
                   ErrorCallback error_callback);
RequestID PutJson(const std::string& url, const nlohmann::json* json,
                  const HeaderList& headers,
                  std::shared_ptr<Transport> transport,
                  SuccessCallback success_callback,
                  ErrorCallback error_callback);

// "a=1&b=x%20y".
std::string EncodeFormData(const FormFieldList& fields);

// Parses a reply whose content type is application/json or text/plain as a
// JSON object. Sets |status_code| (when given) in every case where there is
// a response. Returns nothing, with |error| set, for another content type, a
// body that isn't JSON, or JSON that isn't an object.
std::optional<nlohmann::json> ParseJsonResponse(const Response* response,
                                                int* status_code,
                                                ErrorPtr* error);

}  // namespace http
}  // namespace stavro

#endif  // PLATFORM_STAVRO_HTTP_HTTP_REQUEST_H_
