// Feeds HTTP requests from LAN and guest clients, as the router hands them
// on, through the request chains of the local API, the actions API and the
// group manager: the Host check, CORS, the JSON step (a POST body or a
// query string made into a dictionary) and the decoding of every handler
// that takes JSON. Checks that nothing crashes, that every request is
// answered once, that what a handler is given stays within the nesting
// limit (it is written out again: it must read again at the limit itself),
// and that a request whose handler needs a daemon that is not there is
// never answered as a success.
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
//            it;
//         8: the local API's status;
//         9: register-device;
//        10: get-endorsement-information;
//        11: get-attestation-information;
//        12: prove-identity;
//        13: developer-configuration;
//        14: the welcome mat (on the guest listener, the guest's);
//        15: the group manager's prepare-for-setup;
//        16: the group manager's get-group-configuration;
//        17: the actions API's connected devices past its configuration
//            check (the welcome mat enabled), at
//            /api/v1/connected-devices followed by the query string when
//            it starts with "/".
//   flags bits 0-1: GET, POST, OPTIONS, PUT; bit 2: an X-XSRF-Protection
//         header; bit 3: an Origin header; bit 4: developer mode; bit 5:
//         a Host header that is not the device's; bit 6: the guest
//         listener; bit 7: the node knows its configuration (an empty one:
//         set-up is active).
// No other daemon is on the bus: what the handlers ask of them fails. The
// files handlers read and write live under a temporary filesystem root.

#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "actions/api-server/cloud_devices_request_handler.h"
#include "actions/api-server/cloud_state_cache.h"
#include "actions/api-server/connected_devices_request_handler.h"
#include "actions/api-server/hue_endpoint.h"
#include "actions/api-server/managed_object_watcher.h"
#include "actions/api-server/request_handlers.h"
#include "ap-daemons/common/configuration_monitor.h"
#include "ap-daemons/common/local_api_server.h"
#include "ap-daemons/common/station_map.h"
#include "ap-daemons/common/update_engine_client.h"
#include "ap-daemons/common/update_manager_proxy.h"
#include "ap-daemons/flockwarden/crypto_process.h"
#include "ap-daemons/flockwarden/group.h"
#include "ap-daemons/flockwarden/group_request_handlers.h"
#include "ap-daemons/flockwarden/mesh_key_manager.h"
#include "ap-daemons/flockwarden/prepare_for_setup_handler.h"
#include "ap-daemons/flockwarden/time_provider.h"
#include "ap-daemons/portico/attestation_request_handlers.h"
#include "ap-daemons/portico/developer_configuration_request_handler.h"
#include "ap-daemons/portico/device_request_handlers.h"
#include "ap-daemons/portico/setup_request_handlers.h"
#include "ap-daemons/portico/status_request_handler.h"
#include "ap-daemons/portico/welcome_mat_request_handler.h"
#include "ap/common/cloud_device.h"
#include "ap/common/tessaly_proxy.h"
#include "ap/proto/storage.pb.h"
#include "fuzz/exit_temp_dir.h"
#include "fuzz/quiet_logging.h"
#include "platform/attestation/dbus_proxy.h"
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
  if (stavro::ParseJson(text, stavro::kMaxJsonDepth).is_discarded()) {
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

// Connected devices as the actions API serves them, behind a controller
// whose configuration has the welcome mat enabled.
class ConnectedDevicesPastConfiguration
    : public quorvane::actions::ConnectedDevicesRequestHandler {
 public:
  using ConnectedDevicesRequestHandler::ConnectedDevicesRequestHandler;

 protected:
  bool ReadDeviceConfiguration(
      quorvane::ap::DeviceConfiguration* configuration) override {
    configuration->mutable_guest_network()->mutable_welcome_mat()->set_enabled(
        true);
    return true;
  }
};

struct Fixture {
  Fixture() {
    fuzzing::QuietLogging();
    // The daemon's cryptography runs in child processes; here it stays in
    // this one.
    quorvane::ap::RunCryptoWorkInThisProcess();
    // The fixed paths handlers read and write land in the temp directory.
    setenv("AP_FILESYSTEM_ROOT", root.path().c_str(), 1);
    // Never connected: what the handlers ask of other daemons finds
    // nobody.
    bus = std::make_shared<dbus::Bus>();
    cloud_actions = std::make_unique<quorvane::actions::ManagedObjectWatcher>(
        bus.get(), "org.salvetto.actions.CloudActions",
        "/org/salvetto/actions/CloudActions",
        "org.salvetto.actions.CloudActions.Manager");
    local_actions = std::make_unique<quorvane::actions::ManagedObjectWatcher>(
        bus.get(), "org.salvetto.actions.LocalActions",
        "/org/salvetto/actions/LocalActions",
        "org.salvetto.actions.LocalActions.Manager");
    controller = std::make_unique<quorvane::actions::ManagedObjectWatcher>(
        bus.get(), "org.salvetto.ap.Controller", "/org/salvetto/ap/Controller",
        "org.salvetto.ap.Controller.Configuration");
    monitor = std::make_unique<FixedConfiguration>(bus);
    cloud_object_manager =
        std::make_unique<org::salvetto::Tessaly::ObjectManagerProxy>(bus.get());
    cloud_device =
        std::make_unique<quorvane::ap::CloudDevice>(cloud_object_manager.get());
    cloud_state_object_manager =
        std::make_unique<org::salvetto::Tessaly::ObjectManagerProxy>(bus.get());
    cloud_state = std::make_unique<quorvane::actions::CloudStateCache>(
        cloud_state_object_manager.get());
    attestation = std::make_unique<attestation::DBusProxy>(bus.get());
    update_manager =
        std::make_unique<quorvane::ap::UpdateManagerProxy>(bus.get());
    update_engine = std::make_unique<quorvane::ap::UpdateEngineClient>(bus);
    quorvane::ap::MeshKeyManagerOptions options;
    options.key_file_path = root.path() + "/mesh_key";
    mesh_key_manager = std::make_unique<quorvane::ap::MeshKeyManager>(
        bus, cloud_object_manager.get(), &station_map, &time_provider, nullptr,
        monitor.get(), nullptr, nullptr, options);
  }

  std::unique_ptr<webserv::RequestHandlerInterface> Chain(int chain,
                                                          bool developer,
                                                          bool guest) {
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
      case 6:
        return std::make_unique<quorvane::ap::CorsRequestHandler>(
            developer, "stable-channel",
            std::make_unique<quorvane::ap::SetLedStateRequestHandler>(bus));
      case 8:
        return std::make_unique<quorvane::ap::StatusRequestHandler>(
            cloud_device.get(), monitor.get(), update_manager.get(),
            update_engine.get(), bus);
      case 9:
        return std::make_unique<quorvane::ap::RegisterDeviceRequestHandler>(
            cloud_device.get());
      case 10:
        return std::make_unique<
            quorvane::ap::GetEndorsementInformationRequestHandler>(
            cloud_device.get(), attestation.get());
      case 11:
        return std::make_unique<
            quorvane::ap::GetAttestationInformationRequestHandler>(
            cloud_device.get(), attestation.get());
      case 12:
        return std::make_unique<quorvane::ap::ProveIdentityRequestHandler>(
            cloud_device.get(), attestation.get());
      case 13:
        return std::make_unique<
            quorvane::ap::DeveloperConfigurationRequestHandler>(
            cloud_object_manager.get(), monitor.get(), bus);
      case 14:
        return std::make_unique<quorvane::ap::CorsRequestHandler>(
            developer, "stable-channel",
            std::make_unique<quorvane::ap::WelcomeMatRequestHandler>(
                guest, monitor.get(),
                std::make_shared<quorvane::ap::StationMap>()));
      case 15:
        return std::make_unique<quorvane::ap::PrepareForSetupRequestHandler>(
            bus, monitor.get(), mesh_key_manager.get());
      case 16:
        return std::make_unique<quorvane::ap::GroupConfigurationRequestHandler>(
            std::make_unique<quorvane::ap::Group>(
                bus, monitor.get(), nullptr, mesh_key_manager.get(), nullptr));
      default:
        return std::make_unique<
            quorvane::actions::HostFieldCheckingRequestHandler>(
            std::make_unique<quorvane::actions::CorsRequestHandler>(
                developer, "stable-channel",
                std::make_unique<ConnectedDevicesPastConfiguration>(
                    guest, local_actions.get(), cloud_object_manager.get(),
                    cloud_state.get(), controller.get())));
    }
  }

  fuzzing::ExitTempDir root;
  base::MessageLoop loop;
  std::shared_ptr<dbus::Bus> bus;
  std::unique_ptr<quorvane::actions::ManagedObjectWatcher> cloud_actions;
  std::unique_ptr<quorvane::actions::ManagedObjectWatcher> local_actions;
  std::unique_ptr<quorvane::actions::ManagedObjectWatcher> controller;
  std::unique_ptr<FixedConfiguration> monitor;
  std::unique_ptr<org::salvetto::Tessaly::ObjectManagerProxy>
      cloud_object_manager;
  std::unique_ptr<quorvane::ap::CloudDevice> cloud_device;
  // The connected-devices handlers' view of the cloud state, on a proxy of
  // its own as in deedgate.
  std::unique_ptr<org::salvetto::Tessaly::ObjectManagerProxy>
      cloud_state_object_manager;
  std::unique_ptr<quorvane::actions::CloudStateCache> cloud_state;
  std::unique_ptr<attestation::DBusProxy> attestation;
  std::unique_ptr<quorvane::ap::UpdateManagerProxy> update_manager;
  std::unique_ptr<quorvane::ap::UpdateEngineClient> update_engine;
  quorvane::ap::StationMap station_map;
  quorvane::ap::TimeProvider time_provider;
  std::unique_ptr<quorvane::ap::MeshKeyManager> mesh_key_manager;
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
  const int chain = data[0] % 18;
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
                                       "/api/v1/set-led-state",
                                       nullptr,
                                       "/api/v1/status",
                                       "/api/v1/register-device",
                                       "/api/v1/get-endorsement-information",
                                       "/api/v1/get-attestation-information",
                                       "/api/v1/prove-identity",
                                       "/api/v1/developer-configuration",
                                       "/api/v1/welcome-mat",
                                       "/api/v1/prepare-for-setup",
                                       "/api/v1/get-group-configuration",
                                       "/api/v1/connected-devices"};
  std::string path = kPaths[chain];
  if (chain == 17 && !query.empty() && query[0] == '/') path += query;
  auto request = std::make_unique<webserv::Request>(
      flags & 0x40 ? "http-guest" : "http", method, path, std::move(headers),
      QueryFields(query), std::vector<uint8_t>(body.begin(), body.end()));

  fixture->monitor->known = flags & 0x80;
  int answers = 0;
  int status = 0;
  auto response = std::make_unique<webserv::Response>(
      [&answers, &status](int code, const webserv::FieldList& /*headers*/,
                          const void* /*data*/, size_t /*size*/, int /*fd*/) {
        ++answers;
        status = code;
      });
  {
    std::unique_ptr<webserv::RequestHandlerInterface> handler =
        fixture->Chain(chain, flags & 0x10, flags & 0x40);
    handler->HandleRequest(std::move(request), std::move(response));
    fixture->loop.RunUntilIdle();
  }
  fixture->loop.RunUntilIdle();
  // Each request is answered exactly once (a response that goes without a
  // reply answers 500 itself).
  if (answers != 1) abort();
  // What needs the cloud daemon, the attestation service or the
  // controller, none of which is there, never succeeds (a preflight is no
  // request of the handler's).
  const bool needs_absent_peer =
      chain == 9 || chain == 10 || chain == 11 || chain == 12 || chain == 15;
  if (needs_absent_peer && method != "OPTIONS" && status >= 200 &&
      status < 300) {
    abort();
  }
  return 0;
}
