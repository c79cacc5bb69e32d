#include "actions/api-server/api_server_daemon.h"

#include <utility>

#include "actions/api-server/cloud_devices_request_handler.h"
#include "actions/api-server/cloud_state_cache.h"
#include "actions/api-server/connected_devices_request_handler.h"
#include "actions/api-server/local_actions_service.h"
#include "actions/api-server/managed_object_watcher.h"
#include "actions/api-server/request_handlers.h"
#include "actions/cloud-actions/cloud_actions_service.h"
#include "ap-daemons/common/controller_configuration_proxy.h"
#include "ap/common/developer_mode.h"
#include "ap/common/tessaly_proxy.h"
#include "ap/common/web_origins.h"
#include "platform/base/logging.h"
#include "platform/webserv/server.h"

namespace quorvane {
namespace actions {

namespace local = org::salvetto::actions::LocalActions;
namespace cloud = org::salvetto::actions::CloudActions;
namespace controller = org::salvetto::ap::Controller;

namespace {

constexpr char kControllerObjectManagerPath[] = "/org/salvetto/ap/Controller";

}  // namespace

ApiServerDaemon::ApiServerDaemon()
    : stavro::DBusServiceDaemon(kApiServerServiceName) {}

ApiServerDaemon::~ApiServerDaemon() = default;

int ApiServerDaemon::OnInit() {
  int result = stavro::DBusServiceDaemon::OnInit();
  if (result != 0) return result;

  web_server_ = std::make_unique<webserv::Server>();
  web_server_->Connect(
      bus_, kApiServerServiceName,
      [](bool success) {
        CHECK(success) << "Failed to connect to the web server via D-Bus";
      },
      nullptr, nullptr);

  local_actions_object_manager_ = std::make_unique<ManagedObjectWatcher>(
      bus_.get(), local::kServiceName, local::kObjectManagerPath,
      local::kManagerInterface);
  cloud_actions_object_manager_ = std::make_unique<ManagedObjectWatcher>(
      bus_.get(), cloud::kServiceName, cloud::kObjectManagerPath,
      cloud::kManagerInterface);
  tessaly_object_manager_ =
      std::make_unique<org::salvetto::Tessaly::ObjectManagerProxy>(bus_.get());
  cloud_state_ =
      std::make_unique<CloudStateCache>(tessaly_object_manager_.get());
  controller_object_manager_ = std::make_unique<ManagedObjectWatcher>(
      bus_.get(), controller::kServiceName, kControllerObjectManagerPath,
      controller::kConfigurationInterface);

  developer_mode_ = ap::IsDeveloperMode();
  update_channel_ = ap::GetUpdateChannel();
  RegisterHandlers();
  return 0;
}

void ApiServerDaemon::RegisterHandlers() {
  for (const char* protocol_handler : {"http", "http-guest"}) {
    const bool guest = std::string(protocol_handler) == "http-guest";
    for (const char* name :
         {"connected-devices", "connected-devices/", "cloud-devices/proxy"}) {
      std::unique_ptr<JsonRequestHandler> handler;
      if (std::string(name) == "cloud-devices/proxy") {
        // The relay spends the device's own cloud credential: it is not
        // for the guest network.
        if (guest) continue;
        handler = std::make_unique<CloudDevicesRequestHandler>(
            cloud_actions_object_manager_.get());
      } else {
        handler = std::make_unique<ConnectedDevicesRequestHandler>(
            guest, local_actions_object_manager_.get(),
            tessaly_object_manager_.get(), cloud_state_.get(),
            controller_object_manager_.get());
      }
      web_server_->GetProtocolHandler(protocol_handler)
          ->AddHandler(
              std::string("/api/v1/") + name, "",
              std::make_unique<HostFieldCheckingRequestHandler>(
                  std::make_unique<CorsRequestHandler>(
                      developer_mode_, update_channel_, std::move(handler))));
    }
  }
}

void ApiServerDaemon::OnShutdown(int* exit_code) {
  controller_object_manager_.reset();
  cloud_state_.reset();
  tessaly_object_manager_.reset();
  cloud_actions_object_manager_.reset();
  local_actions_object_manager_.reset();
  web_server_.reset();
  stavro::DBusServiceDaemon::OnShutdown(exit_code);
}

}  // namespace actions
}  // namespace quorvane
