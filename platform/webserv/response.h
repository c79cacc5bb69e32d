// The answer to one request. Exactly one Reply* call sends it; a response
// dropped without one answers 500, so a client never waits on a handler
// that lost its request.

#ifndef PLATFORM_WEBSERV_RESPONSE_H_
#define PLATFORM_WEBSERV_RESPONSE_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "platform/webserv/wire.h"

namespace dbus {
class MethodCall;
class Response;
}  // namespace dbus

namespace stavro {
class Stream;
}  // namespace stavro

namespace webserv {

class Response {
 public:
  using Sender = std::function<void(std::unique_ptr<dbus::Response>)>;
  // Sends the answer: |size| bytes at |data| as its body, or what can be
  // read from |fd| when that is valid (the sender takes a copy).
  using AnswerSender =
      std::function<void(int status_code, const FieldList& headers,
                         const void* data, size_t size, int fd)>;

  // |call| is the router's request; it lives as long as |sender|.
  Response(dbus::MethodCall* call, Sender sender);
  explicit Response(AnswerSender sender);
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  // Headers to send with the answer (Content-Type comes from the reply).
  void AddHeader(const std::string& name, const std::string& value);
  void AddHeaders(const FieldList& headers);

  void Reply(int status_code, const void* data, size_t size,
             const std::string& mime_type);
  void ReplyWithText(int status_code, const std::string& text,
                     const std::string& mime_type);
  void ReplyWithJson(int status_code, const nlohmann::json& json);
  // A plain-text error answer.
  void ReplyWithError(int status_code, const std::string& error_text);
  // Sends |stream| to its end as the body. A stream over a descriptor is
  // read by the router itself; any other is pumped through a pipe from this
  // process's loop.
  void ReplyWithStream(int status_code, std::unique_ptr<stavro::Stream> stream,
                       const std::string& mime_type);

  bool replied() const { return replied_; }

 private:
  // Sends the answer with |size| bytes at |data| as its body, or with what
  // can be read from |fd| when that is valid.
  void Send(int status_code, const std::string& mime_type, const void* data,
            size_t size, int fd);

  AnswerSender sender_;
  FieldList headers_;
  bool replied_ = false;
};

}  // namespace webserv

#endif  // PLATFORM_WEBSERV_RESPONSE_H_
