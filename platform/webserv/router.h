// The web router: owns the HTTP listeners of the protocol handlers and
// forwards each request to the process that registered its path over
// D-Bus, and the answer back.

#ifndef PLATFORM_WEBSERV_ROUTER_H_
#define PLATFORM_WEBSERV_ROUTER_H_

#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/message_loop.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/time.h"
#include "platform/base/weak_ptr.h"
#include "platform/webserv/handler_table.h"
#include "platform/webserv/http_listener.h"

namespace dbus {
class Bus;
class MethodCall;
class Response;
class ErrorResponse;
}  // namespace dbus

namespace webserv {

class Channel;
class FrameReader;

struct ListenerConfig {
  std::string protocol_handler;
  std::string address;
  uint16_t port = 0;
  // The bridges whose clients it serves, besides the node itself.
  std::vector<std::string> interfaces;
};

class Router : public HttpListener::Delegate {
 public:
  Router(std::shared_ptr<dbus::Bus> bus, std::vector<ListenerConfig> listeners,
         const ListenerLimits& limits, base::TimeDelta handler_timeout);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
  ~Router() override;

  // Opens the listeners and exports the router's methods. The caller takes
  // the service name afterwards.
  bool Start();

  const std::vector<std::unique_ptr<HttpListener>>& listeners() const {
    return listeners_;
  }

  // HttpListener::Delegate:
  bool HasRoute(const std::string& protocol_handler, const std::string& path,
                const std::string& method) override;
  void HandleRequest(const std::string& protocol_handler,
                     std::unique_ptr<HttpListener::Request> request,
                     HttpListener::ReplyCallback reply) override;

 private:
  using ResponseSender = std::function<void(std::unique_ptr<dbus::Response>)>;

  void AddHandler(dbus::MethodCall* call, ResponseSender sender);
  void RemoveHandler(dbus::MethodCall* call, ResponseSender sender);
  void GetProtocolHandlers(dbus::MethodCall* call, ResponseSender sender);
  void OpenChannel(dbus::MethodCall* call, ResponseSender sender);

  // Follows |owner| so that its handlers go when it goes.
  void WatchOwner(const std::string& owner);
  void OnOwnerGone(const std::string& owner);

  // Hands the request to |owner| over its channel.
  void SendOverChannel(Channel* channel, const HandlerEntry& entry,
                       const std::string& protocol_handler,
                       HttpListener::Request* request,
                       HttpListener::ReplyCallback reply);
  void OnChannelFrame(const std::string& owner, FrameReader* frame,
                      base::ScopedFD fd);
  void OnChannelTimeout(uint64_t request_id);
  // Drops |owner|'s channel (when it is still |channel|), and fails the
  // requests that wait on it.
  void CloseChannel(const std::string& owner, const Channel* channel);

  void OnHandlerResponse(const std::string& owner,
                         const HttpListener::ReplyCallback& reply,
                         dbus::Response* response);
  void OnHandlerError(const std::string& owner,
                      const HttpListener::ReplyCallback& reply,
                      dbus::ErrorResponse* error);

  std::shared_ptr<dbus::Bus> bus_;
  std::vector<ListenerConfig> configs_;
  ListenerLimits limits_;
  base::TimeDelta handler_timeout_;
  std::vector<std::unique_ptr<HttpListener>> listeners_;
  HandlerTable table_;
  // Registering processes we follow, with their owner-listener ids.
  std::map<std::string, int> watched_owners_;
  // The direct channels of the processes that asked for one.
  std::map<std::string, std::unique_ptr<Channel>> channels_;
  // Requests handed over a channel, waiting for their answer.
  struct Pending {
    std::string owner;
    HttpListener::ReplyCallback reply;
    base::MessageLoop::TaskId timeout = base::MessageLoop::kNullTaskId;
  };
  std::unordered_map<uint64_t, Pending> pending_;
  uint64_t next_request_id_ = 1;

  base::WeakPtrFactory<Router> weak_factory_{this};
};

}  // namespace webserv

#endif  // PLATFORM_WEBSERV_ROUTER_H_
