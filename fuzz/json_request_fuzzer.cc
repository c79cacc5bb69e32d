// Feeds HTTP requests from LAN and guest clients, as the router hands them
// on, through the request chains of the local API, the actions API and the
// group manager: the Host check, CORS, the JSON step (a POST body or a
// query string made into a dictionary) and the decoding of the handlers
// behind them. Checks that nothing crashes, that every request is answered
// once, and that what a handler is given stays within the nesting limit
// (it is written out again).
//
// Input: one byte choosing the chain, one byte of flags, then the query
// string up to the first newline and the body after it.
//   chain 0: the actions API's Host check, CORS and JSON step in front of
//            a handler that writes back what it was given;
//         1: the same in front of the cloud devices proxy (no relay
//            daemon on the bus);
//         2: the local API's CORS and JSON step in front of a handler
//            that writes back what it was given;
//         3: the group manager's join request;
//         4: the local API's WAN configuration;
//         5: the local API's station mode;
//         6: the local API's LED state;
//         7: the smart-light endpoint's reading of a connected-devices
//            path (the query string is the path), as the handler splits
//            it.
//   flags bits 0-1: GET, POST, OPTIONS, PUT; bit 2: an X-XSRF-Protection
//         header; bit 3: an Origin header; bit 4: developer mode; bit 5:
//         a Host header that is not the device's; bit 6: the guest
//         listener; bit 7: the node knows its configuration (an empty one:
//         set-up is active).
// No other daemon is on the bus: what the handlers ask of them fails.

#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "actions/api-server/cloud_devices_request_handler.h"
#include "actions/api-server/hue_endpoint.h"
#include "actions/api-server/managed_object_watcher.h"
#include "actions/api-server/request_handlers.h"
#include "ap-daemons/common/configuration_monitor.h"
#include "ap-daemons/common/local_api_server.h"
#include "ap-daemons/flockwarden/group.h"
#include "ap-daemons/flockwarden/group_request_handlers.h"
#include "ap-daemons/portico/device_request_handlers.h"
#include "ap-daemons/portico/setup_request_handlers.h"
#include "ap-daemons/portico/welcome_mat_request_handler.h"
#include "fuzz/quiet_logging.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "platform/stavro/json_reader.h"
#include "platform/webserv/request.h"
#include "platform/webserv/response.h"

namespace {

// Every value a handler is given is written out again somewhere; a value
// nested past the reader's limit must never reach one. (Query fields are
// the client's bytes, not always UTF-8: answers write them replaced.)
void CheckDepth(const nlohmann::json& value) {
  const std::string text =
      value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (stavro::ParseJson(text, stavro::kMaxJsonDepth + 1).is_discarded()) {
    abort();
  }
}

class ActionsEcho : public quorvane::actions::JsonRequestHandler {
 protected:
  void HandleJsonRequest(std::unique_ptr<webserv::Request> /*request*/,
                         const nlohmann::json& parameters,
                         ReplyCallback reply) override {
    CheckDepth(parameters);
    reply(200, {{"parameters", parameters}});
  }
};

class LocalApiEcho : public quorvane::ap::JsonRequestHandler {
 public:
  int HandleJsonRequest(const webserv::Request& /*request*/,
                        const nlohmann::json& input,
                        nlohmann::json* output) override {
    CheckDepth(input);
    (*output)["input"] = input;
    return 200;
  }
};

// The configuration the controller told, or none yet.
class FixedConfiguration : public quorvane::ap::ConfigurationMonitor {
 public:
  explicit FixedConfiguration(std::shared_ptr<dbus::Bus> bus)
      : ConfigurationMonitor(std::move(bus)) {}
  const quorvane::ap::DeviceConfiguration* GetConfiguration() const override {
    return known ? &configuration : nullptr;
  }

  bool known = false;
  quorvane::ap::DeviceConfiguration configuration;
};

struct Fixture {
  Fixture() {
    fuzzing::QuietLogging();
    // Never connected: what the handlers ask of other daemons finds
    // nobody.
    bus = std::make_shared<dbus::Bus>();
    cloud_actions = std::make_unique<quorvane::actions::ManagedObjectWatcher>(
        bus.get(), "org.salvetto.actions.CloudActions",
        "/org/salvetto/actions/CloudActions",
        "org.salvetto.actions.CloudActions.Manager");
    monitor = std::make_unique<FixedConfiguration>(bus);
  }

  std::unique_ptr<webserv::RequestHandlerInterface> Chain(int chain,
                                                          bool developer) {
    using quorvane::actions::CorsRequestHandler;
    using quorvane::actions::HostFieldCheckingRequestHandler;
    switch (chain) {
      case 0:
        return std::make_unique<HostFieldCheckingRequestHandler>(
            std::make_unique<CorsRequestHandler>(
                developer, "stable-channel", std::make_unique<ActionsEcho>()));
      case 1:
        return std::make_unique<HostFieldCheckingRequestHandler>(
            std::make_unique<CorsRequestHandler>(
                developer, "dev-channel",
                std::make_unique<quorvane::actions::CloudDevicesRequestHandler>(
                    cloud_actions.get())));
      case 2:
        return std::make_unique<quorvane::ap::CorsRequestHandler>(
            developer, "beta-channel", std::make_unique<LocalApiEcho>());
      case 3:
        return std::make_unique<quorvane::ap::JoinGroupRequestHandler>(
            std::make_unique<quorvane::ap::Group>(bus, monitor.get(), nullptr,
                                                  nullptr, nullptr));
      case 4:
        return std::make_unique<quorvane::ap::CorsRequestHandler>(
            developer, "stable-channel",
            std::make_unique<quorvane::ap::WanConfigurationRequestHandler>(
                bus, monitor.get()));
      case 5:
        return std::make_unique<quorvane::ap::CorsRequestHandler>(
            developer, "stable-channel",
            std::make_unique<quorvane::ap::StationModeRequestHandler>(
                bus, monitor.get()));
      default:
        return std::make_unique<quorvane::ap::CorsRequestHandler>(
            developer, "stable-channel",
            std::make_unique<quorvane::ap::SetLedStateRequestHandler>(bus));
    }
  }

  base::MessageLoop loop;
  std::shared_ptr<dbus::Bus> bus;
  std::unique_ptr<quorvane::actions::ManagedObjectWatcher> cloud_actions;
  std::unique_ptr<FixedConfiguration> monitor;
};

// Splits |query| as the router does: fields at "&", a name and a value at
// the first "=".
webserv::FieldList QueryFields(std::string_view query) {
  webserv::FieldList fields;
  while (!query.empty()) {
    size_t end = query.find('&');
    std::string_view field = query.substr(0, end);
    size_t equals = field.find('=');
    fields.emplace_back(std::string(field.substr(0, equals)),
                        equals == std::string_view::npos
                            ? std::string()
                            : std::string(field.substr(equals + 1)));
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture;
  if (size < 2) return 0;
  const int chain = data[0] % 8;
  const uint8_t flags = data[1];
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t newline = rest.find('\n');
  std::string_view query = rest.substr(0, newline);
  std::string_view body = newline == std::string_view::npos
                              ? std::string_view()
                              : rest.substr(newline + 1);

  static const char* const kMethods[] = {"GET", "POST", "OPTIONS", "PUT"};
  const std::string method = kMethods[flags & 3];
  if (chain == 7) {
    const std::vector<std::string> pieces = base::SplitString(
        std::string(query), "/", base::TRIM_WHITESPACE, base::SPLIT_WANT_ALL);
    if (pieces.size() != 6 && pieces.size() != 7) return 0;
    const std::vector<std::string> device_id = base::SplitString(
        pieces[4], ":", base::TRIM_WHITESPACE, base::SPLIT_WANT_ALL);
    std::string command_name;
    stavro::VariantDictionary parameters;
    quorvane::actions::HueEndpoint endpoint;
    endpoint.ParseCommand(device_id, method, pieces[5],
                          pieces.size() == 7 ? pieces[6] : "", flags & 0x40,
                          &command_name, &parameters);
    return 0;
  }
  webserv::FieldList headers;
  headers.emplace_back("Host", flags & 0x20 ? "evil.example" : "localhost");
  if (flags & 0x04) headers.emplace_back("X-XSRF-Protection", "1");
  if (flags & 0x08) headers.emplace_back("Origin", "http://localhost");
  static const char* const kPaths[] = {"/api/v1/stable",
                                       "/api/v1/cloud-devices/proxy",
                                       "/api/v1/welcome-mat",
                                       "/api/v1/join-group",
                                       "/api/v1/wan-configuration",
                                       "/api/v1/station-mode",
                                       "/api/v1/set-led-state"};
  auto request = std::make_unique<webserv::Request>(
      flags & 0x40 ? "http-guest" : "http", method, kPaths[chain],
      std::move(headers), QueryFields(query),
      std::vector<uint8_t>(body.begin(), body.end()));

  fixture->monitor->known = flags & 0x80;
  int answers = 0;
  auto response = std::make_unique<webserv::Response>(
      [&answers](int /*status*/, const webserv::FieldList& /*headers*/,
                 const void* /*data*/, size_t /*size*/,
                 int /*fd*/) { ++answers; });
  {
    std::unique_ptr<webserv::RequestHandlerInterface> handler =
        fixture->Chain(chain, flags & 0x10);
    handler->HandleRequest(std::move(request), std::move(response));
    fixture->loop.RunUntilIdle();
  }
  fixture->loop.RunUntilIdle();
  // Each request is answered exactly once (a response that goes without a
  // reply answers 500 itself).
  if (answers != 1) abort();
  return 0;
}
