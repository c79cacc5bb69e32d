// The client side of the web router: a daemon connects under its service
// name, adds handlers for paths on the router's protocol handlers ("http",
// "http-guest", "http-station-mode") and gets every matching request on its
// own message loop.
//
//   server_ = std::make_unique<webserv::Server>();
//   server_->Connect(bus_, "org.salvetto.ap.Example", on_connected,
//                    on_online, on_offline);
//   server_->GetDefaultProtocolHandler()->AddHandler(
//       "/api/v1/status", "GET", std::make_unique<StatusHandler>());
//
// Handlers stay registered across restarts of the router: the library adds
// them again whenever the router comes onto the bus.

#ifndef PLATFORM_WEBSERV_SERVER_H_
#define PLATFORM_WEBSERV_SERVER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/base/weak_ptr.h"
#include "platform/webserv/request.h"
#include "platform/webserv/response.h"

namespace dbus {
class Bus;
class MethodCall;
}  // namespace dbus

namespace webserv {

class Channel;
class FrameReader;
class Server;

class RequestHandlerInterface {
 public:
  virtual ~RequestHandlerInterface() = default;
  virtual void HandleRequest(std::unique_ptr<Request> request,
                             std::unique_ptr<Response> response) = 0;
};

// Adapts a function to the handler interface.
class RequestHandlerCallback : public RequestHandlerInterface {
 public:
  using Callback =
      std::function<void(std::unique_ptr<Request>, std::unique_ptr<Response>)>;
  explicit RequestHandlerCallback(Callback callback)
      : callback_(std::move(callback)) {}
  void HandleRequest(std::unique_ptr<Request> request,
                     std::unique_ptr<Response> response) override {
    callback_(std::move(request), std::move(response));
  }

 private:
  Callback callback_;
};

// One protocol handler of the router, as seen from this process.
class ProtocolHandler {
 public:
  ProtocolHandler(const std::string& name, Server* server);
  ProtocolHandler(const ProtocolHandler&) = delete;
  ProtocolHandler& operator=(const ProtocolHandler&) = delete;

  const std::string& GetName() const { return name_; }

  // Serves |url| for |method| ("GET"; the empty text for every method). A
  // url ending in "/" serves every path below it. Takes ownership of
  // |handler|; returns its id for RemoveHandler.
  int AddHandler(const std::string& url, const std::string& method,
                 std::unique_ptr<RequestHandlerInterface> handler);
  int AddHandlerCallback(const std::string& url, const std::string& method,
                         RequestHandlerCallback::Callback callback);
  bool RemoveHandler(int handler_id);

 private:
  std::string name_;
  Server* server_;
};

class Server {
 public:
  using ConnectCallback = std::function<void(bool success)>;
  using StatusCallback = std::function<void(Server* server)>;

  Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Removes this process's handlers from the router.
  ~Server();

  // Makes this process reachable by the router under |service_name| and
  // follows the router. |on_connected| runs from the loop with whether that
  // worked; |on_online| and |on_offline| run as the router comes and goes
  // (at once when it is already there). One Server per bus connection.
  void Connect(std::shared_ptr<dbus::Bus> bus, const std::string& service_name,
               ConnectCallback on_connected, StatusCallback on_online,
               StatusCallback on_offline);

  bool IsOnline() const { return !router_owner_.empty(); }
  // "http".
  ProtocolHandler* GetDefaultProtocolHandler();
  ProtocolHandler* GetProtocolHandler(const std::string& name);

 private:
  friend class ProtocolHandler;
  using Sender = Response::Sender;

  struct Registration {
    std::string protocol_handler;
    std::string url;
    std::string method;
    std::unique_ptr<RequestHandlerInterface> handler;
    // The router's id, 0 until it answered.
    uint32_t remote_id = 0;
  };

  int Add(const std::string& protocol_handler, const std::string& url,
          const std::string& method,
          std::unique_ptr<RequestHandlerInterface> handler);
  bool Remove(int handler_id);
  void Register(int handler_id);
  void OnRouterOwner(const std::string& owner);
  void ProcessRequest(dbus::MethodCall* call, Sender sender);
  // Asks the router for a direct channel; requests come by ProcessRequest
  // until it is there, and again should it close.
  void OpenChannel();
  void OnChannelFrame(FrameReader* frame);
  // Hands a request to its handler; |response| answers it.
  void Dispatch(uint32_t handler_id, std::unique_ptr<Request> request,
                std::unique_ptr<Response> response);
  // A large request leaves the heap larger than the daemon needs once it
  // is handled (its body, the values parsed from it): the free part goes
  // back to the system a moment later.
  void ReleaseMemoryLater();

  std::shared_ptr<dbus::Bus> bus_;
  std::string service_name_;
  StatusCallback on_online_;
  StatusCallback on_offline_;
  int owner_listener_ = 0;
  std::string router_owner_;
  // Grows with every router instance, so late answers of an old one are
  // recognised.
  uint64_t router_generation_ = 0;
  int next_handler_id_ = 1;
  std::map<int, Registration> registrations_;
  std::map<std::string, std::unique_ptr<ProtocolHandler>> protocol_handlers_;
  std::unique_ptr<Channel> channel_;
  bool release_posted_ = false;

  base::WeakPtrFactory<Server> weak_factory_{this};
};

}  // namespace webserv

#endif  // PLATFORM_WEBSERV_SERVER_H_
