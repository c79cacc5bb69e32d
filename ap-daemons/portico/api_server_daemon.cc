#include "ap-daemons/portico/api_server_daemon.h"

#include "ap-daemons/common/configuration_monitor.h"
#include "ap-daemons/common/local_api_server.h"
#include "ap-daemons/common/station_map.h"
#include "ap-daemons/common/update_engine_client.h"
#include "ap-daemons/common/update_manager_proxy.h"
#include "ap-daemons/portico/attestation_request_handlers.h"
#include "ap-daemons/portico/developer_configuration_request_handler.h"
#include "ap-daemons/portico/device_request_handlers.h"
#include "ap-daemons/portico/diagnostic_report_request_handler.h"
#include "ap-daemons/portico/setup_request_handlers.h"
#include "ap-daemons/portico/status_request_handler.h"
#include "ap-daemons/portico/welcome_mat_request_handler.h"
#include "ap/common/cloud_device.h"
#include "ap/common/developer_mode.h"
#include "ap/common/tessaly_proxy.h"
#include "ap/common/web_origins.h"
#include "platform/attestation/dbus_proxy.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

void SendLocalApiEvent(metrics::MetricsLibraryInterface* metrics,
                       LocalApiEvent sample) {
  metrics->SendEnumToVIX(kLocalApiEventMetric, sample, kLocalApiEventMax);
}

namespace {

// The welcome mat behind its CORS rule; developer mode and the update
// channel are read now, once per registration.
std::unique_ptr<webserv::RequestHandlerInterface> MakeWelcomeMatHandler(
    bool guest, ConfigurationMonitor* configuration_monitor) {
  return std::make_unique<CorsRequestHandler>(
      IsDeveloperMode(), GetUpdateChannel(),
      std::make_unique<WelcomeMatRequestHandler>(
          guest, configuration_monitor, std::make_shared<StationMap>()));
}

}  // namespace

ApiServerDaemon::ApiServerDaemon()
    : stavro::DBusServiceDaemon(kApiServerServiceName) {}

ApiServerDaemon::~ApiServerDaemon() = default;

void ApiServerDaemon::RegisterDBusObjectsAsync(
    stavro::dbus_utils::AsyncEventSequencer* sequencer) {
  local_api_server_ =
      std::make_unique<LocalApiServer>(bus_, sequencer, kApiServerServiceName);
  attestation_ = std::make_unique<attestation::DBusProxy>(bus_.get());
  attestation_->Initialize();
  configuration_monitor_ = std::make_unique<ConfigurationMonitor>(bus_);
  cloud_object_manager_ =
      std::make_unique<org::salvetto::Tessaly::ObjectManagerProxy>(bus_.get());
  cloud_device_ = std::make_unique<CloudDevice>(cloud_object_manager_.get());
  diagnostics_object_manager_ =
      std::make_unique<org::salvetto::ap::Diagnostics::ObjectManagerProxy>(
          bus_.get());
  update_manager_ = std::make_unique<UpdateManagerProxy>(bus_.get());
  update_engine_ = std::make_unique<UpdateEngineClient>(bus_);

  // Each registration has a handler object of its own.
  local_api_server_->AddHandler(
      "status", "GET",
      std::make_unique<StatusRequestHandler>(
          cloud_device_.get(), configuration_monitor_.get(),
          update_manager_.get(), update_engine_.get(), bus_));
  local_api_server_->AddHandler(
      "register-device", "POST",
      std::make_unique<RegisterDeviceRequestHandler>(cloud_device_.get()));
  local_api_server_->AddHandler(
      "wan-configuration", "",
      std::make_unique<WanConfigurationRequestHandler>(
          bus_, configuration_monitor_.get()));
  local_api_server_->AddHandler(
      "set-led-state", "POST",
      std::make_unique<SetLedStateRequestHandler>(bus_));
  local_api_server_->AddHandler(
      "diagnostic-report", "GET",
      std::make_unique<DiagnosticReportRequestHandler>(
          diagnostics_object_manager_.get(), &metrics_));
  local_api_server_->AddHandler(
      "get-endorsement-information", "GET",
      std::make_unique<GetEndorsementInformationRequestHandler>(
          cloud_device_.get(), attestation_.get()));
  local_api_server_->AddHandler(
      "get-attestation-information", "GET",
      std::make_unique<GetAttestationInformationRequestHandler>(
          cloud_device_.get(), attestation_.get()));
  local_api_server_->AddHandler("prove-identity", "POST",
                                std::make_unique<ProveIdentityRequestHandler>(
                                    cloud_device_.get(), attestation_.get()));
  local_api_server_->AddHandler(
      "developer-configuration", "",
      std::make_unique<DeveloperConfigurationRequestHandler>(
          cloud_object_manager_.get(), configuration_monitor_.get(), bus_));
  local_api_server_->AddHandler(
      "welcome-mat", "GET",
      MakeWelcomeMatHandler(false, configuration_monitor_.get()));
  local_api_server_->AddHandler("station-mode", "POST",
                                std::make_unique<StationModeRequestHandler>(
                                    bus_, configuration_monitor_.get()));
  local_api_server_->AddGuestHandler(
      "welcome-mat", "GET",
      MakeWelcomeMatHandler(true, configuration_monitor_.get()));
  local_api_server_->AddStationModeHandler(
      "status", "GET",
      std::make_unique<StatusRequestHandler>(
          cloud_device_.get(), configuration_monitor_.get(),
          update_manager_.get(), update_engine_.get(), bus_));
  local_api_server_->AddStationModeHandler(
      "diagnostic-report", "GET",
      std::make_unique<DiagnosticReportRequestHandler>(
          diagnostics_object_manager_.get(), &metrics_));
}

void ApiServerDaemon::OnShutdown(int* exit_code) {
  local_api_server_.reset();
  stavro::DBusServiceDaemon::OnShutdown(exit_code);
}

}  // namespace ap
}  // namespace quorvane
