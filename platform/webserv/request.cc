#include "platform/webserv/request.h"

#include <strings.h>

#include "platform/base/message_loop.h"
#include "platform/stavro/error.h"
#include "platform/webserv/response.h"

namespace webserv {

Request::Request(std::string protocol_handler, std::string method,
                 std::string path, FieldList headers, FieldList query,
                 std::vector<uint8_t> body)
    : protocol_handler_(std::move(protocol_handler)),
      method_(std::move(method)),
      path_(std::move(path)),
      headers_(std::move(headers)),
      query_(std::move(query)),
      body_(std::move(body)) {}

Request::~Request() = default;

std::string Request::GetFirstHeader(const std::string& name) const {
  for (const auto& [key, value] : headers_) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::string();
}

std::vector<std::string> Request::GetHeader(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers_) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) values.push_back(value);
  }
  return values;
}

void Request::GetDataAsync(std::unique_ptr<Request> request,
                           std::unique_ptr<Response> response,
                           DataCallback on_data, ErrorCallback on_error) {
  struct Pending {
    std::unique_ptr<Request> request;
    std::unique_ptr<Response> response;
  };
  auto pending = std::make_shared<Pending>();
  pending->request = std::move(request);
  pending->response = std::move(response);
  base::MessageLoop::current()->PostTask([pending, on_data, on_error] {
    Request* request = pending->request.get();
    if (request->body_taken_) {
      stavro::ErrorPtr error = stavro::Error::Create(
          "webserv", "body_taken", "The request body was already read");
      on_error(std::move(pending->request), std::move(pending->response),
               error.get());
      return;
    }
    request->body_taken_ = true;
    std::vector<uint8_t> body = std::move(request->body_);
    on_data(std::move(pending->request), std::move(pending->response),
            std::move(body));
  });
}

}  // namespace webserv
