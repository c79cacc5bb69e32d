// A request the router handed to this process, read whole.

#ifndef PLATFORM_WEBSERV_REQUEST_H_
#define PLATFORM_WEBSERV_REQUEST_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/webserv/wire.h"

namespace stavro {
class Error;
}  // namespace stavro

namespace webserv {

class Response;

class Request {
 public:
  using DataCallback = std::function<void(std::unique_ptr<Request> request,
                                          std::unique_ptr<Response> response,
                                          std::vector<uint8_t> data)>;
  using ErrorCallback = std::function<void(std::unique_ptr<Request> request,
                                           std::unique_ptr<Response> response,
                                           const stavro::Error* error)>;

  Request(std::string protocol_handler, std::string method, std::string path,
          FieldList headers, FieldList query, std::vector<uint8_t> body);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();

  const std::string& GetProtocolHandlerName() const {
    return protocol_handler_;
  }
  const std::string& GetMethod() const { return method_; }
  // The path without the query, as the client sent it, percent-decoded.
  const std::string& GetPath() const { return path_; }

  // Header names compare without regard to case. The first value of
  // |name|, or the empty text when the request has none.
  std::string GetFirstHeader(const std::string& name) const;
  std::vector<std::string> GetHeader(const std::string& name) const;
  // Every header in the order the client sent them.
  const FieldList& GetHeaders() const { return headers_; }
  // The query fields in order, repeated names included; a field without
  // "=" has the empty value.
  const FieldList& GetQueryFields() const { return query_; }

  // Hands the whole body to |on_data| from a task of the current loop, with
  // the request and the response. |on_error| gets them instead when the
  // body cannot be had (it was already taken).
  static void GetDataAsync(std::unique_ptr<Request> request,
                           std::unique_ptr<Response> response,
                           DataCallback on_data, ErrorCallback on_error);

 private:
  std::string protocol_handler_;
  std::string method_;
  std::string path_;
  FieldList headers_;
  FieldList query_;
  std::vector<uint8_t> body_;
  bool body_taken_ = false;
};

}  // namespace webserv

#endif  // PLATFORM_WEBSERV_REQUEST_H_
