#include "ap-daemons/portico/api_server_daemon.h"

#include "ap-daemons/common/configuration_monitor.h"
#include "ap-daemons/common/local_api_server.h"
#include "ap-daemons/portico/setup_request_handlers.h"
#include "ap-daemons/portico/status_request_handler.h"
#include "ap-daemons/portico/update_manager_proxy.h"
#include "ap/common/cloud_device.h"
#include "ap/common/tessaly_proxy.h"

namespace quorvane {
namespace ap {

void SendLocalApiEvent(metrics::MetricsLibraryInterface* metrics,
                       LocalApiEvent sample) {
  metrics->SendEnumToVIX(kLocalApiEventMetric, sample, kLocalApiEventMax);
}

ApiServerDaemon::ApiServerDaemon()
    : stavro::DBusServiceDaemon(kApiServerServiceName) {}

ApiServerDaemon::~ApiServerDaemon() = default;

void ApiServerDaemon::RegisterDBusObjectsAsync(
    stavro::dbus_utils::AsyncEventSequencer* sequencer) {
  local_api_server_ =
      std::make_unique<LocalApiServer>(bus_, sequencer, kApiServerServiceName);
  configuration_monitor_ = std::make_unique<ConfigurationMonitor>(bus_);
  cloud_object_manager_ =
      std::make_unique<org::salvetto::Tessaly::ObjectManagerProxy>(bus_.get());
  cloud_device_ = std::make_unique<CloudDevice>(cloud_object_manager_.get());
  update_manager_ = std::make_unique<UpdateManagerProxy>(bus_.get());

  // Each registration has a handler object of its own.
  local_api_server_->AddHandler(
      "status", "GET",
      std::make_unique<StatusRequestHandler>(
          cloud_device_.get(), configuration_monitor_.get(),
          update_manager_.get(), bus_));
  local_api_server_->AddHandler(
      "wan-configuration", "",
      std::make_unique<WanConfigurationRequestHandler>(
          bus_, configuration_monitor_.get()));
  local_api_server_->AddHandler(
      "station-mode", "POST",
      std::make_unique<StationModeRequestHandler>(
          bus_, configuration_monitor_.get()));
  local_api_server_->AddStationModeHandler(
      "status", "GET",
      std::make_unique<StatusRequestHandler>(
          cloud_device_.get(), configuration_monitor_.get(),
          update_manager_.get(), bus_));
}

void ApiServerDaemon::OnShutdown(int* exit_code) {
  local_api_server_.reset();
  stavro::DBusServiceDaemon::OnShutdown(exit_code);
}

}  // namespace ap
}  // namespace quorvane
