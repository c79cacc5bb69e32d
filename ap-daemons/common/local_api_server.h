// The local HTTP API under /api/v1/: the connection to the web router, the
// Host check every handler sits behind, and the base of the JSON handlers.

#ifndef AP_DAEMONS_COMMON_LOCAL_API_SERVER_H_
#define AP_DAEMONS_COMMON_LOCAL_API_SERVER_H_

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "platform/base/weak_ptr.h"
#include "platform/webserv/request.h"
#include "platform/webserv/response.h"
#include "platform/webserv/server.h"

namespace dbus {
class Bus;
}  // namespace dbus

namespace kestro {
class RTNLHandler;
}  // namespace kestro

namespace stavro {
namespace dbus_utils {
class AsyncEventSequencer;
}  // namespace dbus_utils
}  // namespace stavro

namespace quorvane {
namespace ap {

class IpAddressManager;

// Interfaces whose addresses are acceptable Host values.
extern const char* const kLocalApiInterfaces[3];

// Whether |host|, a whole Host header value, names this device: "localhost",
// one of the local host names, or an address now on a local API interface.
bool IsAllowedHost(const std::string& host,
                   const IpAddressManager& address_manager);

// Serves /api/v1/|name| for |method| ("" for every method) on
// |protocol_handler|, behind the Host check.
void RegisterHostCheckedHandler(
    webserv::ProtocolHandler* protocol_handler, const std::string& name,
    const std::string& method,
    std::unique_ptr<webserv::RequestHandlerInterface> handler,
    IpAddressManager* address_manager);

class LocalApiServer {
 public:
  // Connects to the web router under |service_name|; the connection is one
  // step of |sequencer| and its failure stops the daemon. Addresses come
  // from |rtnl_handler|, the process-wide one by default.
  LocalApiServer(std::shared_ptr<dbus::Bus> bus,
                 stavro::dbus_utils::AsyncEventSequencer* sequencer,
                 const std::string& service_name,
                 kestro::RTNLHandler* rtnl_handler = nullptr);
  LocalApiServer(const LocalApiServer&) = delete;
  LocalApiServer& operator=(const LocalApiServer&) = delete;
  ~LocalApiServer();

  // On "http", "http-guest" and "http-station-mode".
  void AddHandler(const std::string& name, const std::string& method,
                  std::unique_ptr<webserv::RequestHandlerInterface> handler);
  void AddGuestHandler(
      const std::string& name, const std::string& method,
      std::unique_ptr<webserv::RequestHandlerInterface> handler);
  void AddStationModeHandler(
      const std::string& name, const std::string& method,
      std::unique_ptr<webserv::RequestHandlerInterface> handler);

 private:
  std::unique_ptr<webserv::Server> server_;
  kestro::RTNLHandler* const rtnl_handler_;
  std::unique_ptr<IpAddressManager> address_manager_;
  // Those of the local API interfaces and of the guest bridge, for the
  // guest listener's handlers; made with the first of them.
  std::unique_ptr<IpAddressManager> guest_address_manager_;
};

// Reads the whole body of |request| and hands request, response and body to
// |on_data| of |handler|; answers 500 "Failed to read request data" when the
// body cannot be had. Nothing runs once the handler is gone.
template <typename Handler>
void ReadRequestBody(
    std::unique_ptr<webserv::Request> request,
    std::unique_ptr<webserv::Response> response, base::WeakPtr<Handler> handler,
    void (Handler::*on_data)(std::unique_ptr<webserv::Request> request,
                             std::unique_ptr<webserv::Response> response,
                             const std::vector<uint8_t>& body)) {
  webserv::Request::GetDataAsync(
      std::move(request), std::move(response),
      [handler, on_data](std::unique_ptr<webserv::Request> request,
                         std::unique_ptr<webserv::Response> response,
                         std::vector<uint8_t> data) {
        if (handler) {
          (handler.get()->*on_data)(std::move(request), std::move(response),
                                    data);
        }
      },
      [handler](std::unique_ptr<webserv::Request>,
                std::unique_ptr<webserv::Response> response,
                const stavro::Error*) {
        if (handler) {
          response->ReplyWithError(500, "Failed to read request data");
        }
      });
}

// Base of the handlers that take a JSON object and answer one. A POST must
// carry a non-empty X-XSRF-Protection header and a body that is empty or a
// JSON object; any other method takes its input from the query string.
class JsonRequestHandler : public webserv::RequestHandlerInterface {
 public:
  JsonRequestHandler();
  ~JsonRequestHandler() override;

  void HandleRequest(std::unique_ptr<webserv::Request> request,
                     std::unique_ptr<webserv::Response> response) override;

  // Fills |output| and returns the HTTP status it is sent with.
  virtual int HandleJsonRequest(const webserv::Request& request,
                                const nlohmann::json& input,
                                nlohmann::json* output) = 0;

 private:
  void OnRequestDataRead(std::unique_ptr<webserv::Request> request,
                         std::unique_ptr<webserv::Response> response,
                         const std::vector<uint8_t>& body);

  base::WeakPtrFactory<JsonRequestHandler> weak_factory_{this};
};

// The string member |key| of a request object, false when absent or not a
// string.
bool GetStringMember(const nlohmann::json& object, const std::string& key,
                     std::string* value);

// Like GetStringMember for a text the device stores and hands to its
// services (a user name, a password, an SSID): false as well when it is
// longer than |max_length| bytes or holds a control character, which would
// end a line of the settings file and add keys of its own.
bool GetTextMember(const nlohmann::json& object, const std::string& key,
                   size_t max_length, std::string* value);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_COMMON_LOCAL_API_SERVER_H_
