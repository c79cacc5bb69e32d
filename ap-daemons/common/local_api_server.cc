#include "ap-daemons/common/local_api_server.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "ap-daemons/common/ip_address_manager.h"
#include "ap/common/interface_names.h"
#include "ap/common/local_host_names.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "platform/stavro/dbus/async_event_sequencer.h"
#include "platform/stavro/error.h"
#include "platform/stavro/json_reader.h"
#include "platform/webserv/request.h"
#include "platform/webserv/response.h"

namespace quorvane {
namespace ap {

const char* const kLocalApiInterfaces[3] = {"br-lan", "br-station-mode", "lo"};

namespace {

constexpr char kApiPrefix[] = "/api/v1/";
constexpr char kGuestProtocolHandler[] = "http-guest";
constexpr char kStationModeProtocolHandler[] = "http-station-mode";

class HostFieldCheckingRequestHandler
    : public webserv::RequestHandlerInterface {
 public:
  HostFieldCheckingRequestHandler(
      std::unique_ptr<webserv::RequestHandlerInterface> handler,
      IpAddressManager* address_manager)
      : handler_(std::move(handler)), address_manager_(address_manager) {}

  void HandleRequest(std::unique_ptr<webserv::Request> request,
                     std::unique_ptr<webserv::Response> response) override {
    const std::string host = request->GetFirstHeader("Host");
    if (!IsAllowedHost(host, *address_manager_)) {
      LOG_LIMITED(WARNING) << "Refused a request for Host "
                           << base::Quoted(host);
      response->ReplyWithError(400, "Invalid Host header");
      return;
    }
    handler_->HandleRequest(std::move(request), std::move(response));
  }

 private:
  std::unique_ptr<webserv::RequestHandlerInterface> handler_;
  IpAddressManager* address_manager_;
};

}  // namespace

bool IsAllowedHost(const std::string& host,
                   const IpAddressManager& address_manager) {
  if (host == "localhost") return true;
  for (const char* name : kLocalHostNames) {
    if (host == name) return true;
  }
  return address_manager.IsLocalAddress(host);
}

void RegisterHostCheckedHandler(
    webserv::ProtocolHandler* protocol_handler, const std::string& name,
    const std::string& method,
    std::unique_ptr<webserv::RequestHandlerInterface> handler,
    IpAddressManager* address_manager) {
  protocol_handler->AddHandler(
      kApiPrefix + name, method,
      std::make_unique<HostFieldCheckingRequestHandler>(std::move(handler),
                                                        address_manager));
}

LocalApiServer::LocalApiServer(
    std::shared_ptr<dbus::Bus> bus,
    stavro::dbus_utils::AsyncEventSequencer* sequencer,
    const std::string& service_name, kestro::RTNLHandler* rtnl_handler)
    : server_(std::make_unique<webserv::Server>()),
      rtnl_handler_(rtnl_handler) {
  server_->Connect(
      std::move(bus), service_name,
      sequencer->GetHandler("Server::Connect failed.", true),
      [](webserv::Server*) {}, [](webserv::Server*) {});
  address_manager_ = std::make_unique<IpAddressManager>(
      std::vector<std::string>(std::begin(kLocalApiInterfaces),
                               std::end(kLocalApiInterfaces)),
      rtnl_handler);
}

LocalApiServer::~LocalApiServer() = default;

void LocalApiServer::AddHandler(
    const std::string& name, const std::string& method,
    std::unique_ptr<webserv::RequestHandlerInterface> handler) {
  RegisterHostCheckedHandler(server_->GetDefaultProtocolHandler(), name, method,
                             std::move(handler), address_manager_.get());
}

void LocalApiServer::AddGuestHandler(
    const std::string& name, const std::string& method,
    std::unique_ptr<webserv::RequestHandlerInterface> handler) {
  // Made with the first guest handler: a daemon that serves none asks the
  // kernel for its addresses once.
  if (!guest_address_manager_) {
    // The guest listener's clients name the guest bridge's address, the one
    // it listens on.
    std::vector<std::string> guest_interfaces(std::begin(kLocalApiInterfaces),
                                              std::end(kLocalApiInterfaces));
    guest_interfaces.push_back(interface_names::kGuestBridge);
    guest_address_manager_ =
        std::make_unique<IpAddressManager>(guest_interfaces, rtnl_handler_);
  }
  RegisterHostCheckedHandler(server_->GetProtocolHandler(kGuestProtocolHandler),
                             name, method, std::move(handler),
                             guest_address_manager_.get());
}

void LocalApiServer::AddStationModeHandler(
    const std::string& name, const std::string& method,
    std::unique_ptr<webserv::RequestHandlerInterface> handler) {
  RegisterHostCheckedHandler(
      server_->GetProtocolHandler(kStationModeProtocolHandler), name, method,
      std::move(handler), address_manager_.get());
}

JsonRequestHandler::JsonRequestHandler() = default;
JsonRequestHandler::~JsonRequestHandler() = default;

void JsonRequestHandler::HandleRequest(
    std::unique_ptr<webserv::Request> request,
    std::unique_ptr<webserv::Response> response) {
  ReadRequestBody(std::move(request), std::move(response),
                  weak_factory_.GetWeakPtr(),
                  &JsonRequestHandler::OnRequestDataRead);
}

void JsonRequestHandler::OnRequestDataRead(
    std::unique_ptr<webserv::Request> request,
    std::unique_ptr<webserv::Response> response,
    const std::vector<uint8_t>& body) {
  nlohmann::json input = nlohmann::json::object();
  if (request->GetMethod() == "POST") {
    if (request->GetFirstHeader("X-XSRF-Protection").empty()) {
      response->ReplyWithError(403, "Missing XSRF protection header");
      return;
    }
    if (!body.empty()) {
      input = stavro::ParseJson(body);
      if (!input.is_object()) {
        response->ReplyWithError(400, "Invalid request body content");
        return;
      }
    }
  } else {
    for (const auto& [name, value] : request->GetQueryFields()) {
      input[name] = value;
    }
  }
  nlohmann::json output = nlohmann::json::object();
  int status = HandleJsonRequest(*request, input, &output);
  response->ReplyWithJson(status, output);
}

bool GetStringMember(const nlohmann::json& object, const std::string& key,
                     std::string* value) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  *value = it->get<std::string>();
  return true;
}

bool GetTextMember(const nlohmann::json& object, const std::string& key,
                   size_t max_length, std::string* value) {
  std::string text;
  if (!GetStringMember(object, key, &text) || text.size() > max_length) {
    return false;
  }
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  *value = std::move(text);
  return true;
}

}  // namespace ap
}  // namespace quorvane
