// The steps every request of the actions HTTP API passes before its
// handler: the Host check, the CORS answer headers, and the JSON step that
// turns the request into a parameters dictionary and every answer into a
// JSON reply.

#ifndef ACTIONS_API_SERVER_REQUEST_HANDLERS_H_
#define ACTIONS_API_SERVER_REQUEST_HANDLERS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "platform/base/weak_ptr.h"
#include "platform/webserv/server.h"

namespace quorvane {
namespace actions {

// Hands a request on only when its Host header is exactly one of the
// device's own names ("localhost" or its local host name); 400 "Invalid
// Host header" otherwise.
class HostFieldCheckingRequestHandler
    : public webserv::RequestHandlerInterface {
 public:
  explicit HostFieldCheckingRequestHandler(
      std::unique_ptr<webserv::RequestHandlerInterface> handler);
  ~HostFieldCheckingRequestHandler() override;

  void HandleRequest(std::unique_ptr<webserv::Request> request,
                     std::unique_ptr<webserv::Response> response) override;

 private:
  std::unique_ptr<webserv::RequestHandlerInterface> handler_;
};

// Lets the allowed web origins read the answer (Access-Control-Allow-Origin)
// and answers a preflight's headers; the wrapped handler answers every
// request.
class CorsRequestHandler : public webserv::RequestHandlerInterface {
 public:
  CorsRequestHandler(bool developer_mode, std::string update_channel,
                     std::unique_ptr<webserv::RequestHandlerInterface> handler);
  ~CorsRequestHandler() override;

  void HandleRequest(std::unique_ptr<webserv::Request> request,
                     std::unique_ptr<webserv::Response> response) override;

 private:
  const bool developer_mode_;
  const std::string update_channel_;
  std::unique_ptr<webserv::RequestHandlerInterface> handler_;
};

// Reads the request into a parameters dictionary (the query fields of a
// non-POST request as strings; the JSON object body of a POST, which must
// carry X-XSRF-Protection) and hands it to HandleJsonRequest.
class JsonRequestHandler : public webserv::RequestHandlerInterface {
 public:
  // Sends |body| as the JSON answer with |status|; nothing once the handler
  // is gone.
  using ReplyCallback =
      std::function<void(int status, const nlohmann::json& body)>;

  JsonRequestHandler();
  ~JsonRequestHandler() override;

  void HandleRequest(std::unique_ptr<webserv::Request> request,
                     std::unique_ptr<webserv::Response> response) override;

 protected:
  virtual void HandleJsonRequest(std::unique_ptr<webserv::Request> request,
                                 const nlohmann::json& parameters,
                                 ReplyCallback reply) = 0;

 private:
  void OnRequestData(std::unique_ptr<webserv::Request> request,
                     std::unique_ptr<webserv::Response> response,
                     const std::vector<uint8_t>& data);

  base::WeakPtrFactory<JsonRequestHandler> weak_ptr_factory_{this};
};

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_API_SERVER_REQUEST_HANDLERS_H_
