#include "ap-daemons/portico/setup_request_handlers.h"

#include <nlohmann/json.hpp>

#include "ap-daemons/common/configuration_monitor.h"
#include "ap-daemons/common/station_mode.h"
#include "ap-daemons/common/wan_configuration.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/logging.h"
#include "platform/webserv/request.h"

namespace quorvane {
namespace ap {

namespace {

// Until the controller's first configuration arrives nothing can be read
// or changed: the service is not there yet.
constexpr int kNoConfigurationYet = 503;

const char* ConnectionTypeName(Wan::ConnectionType type) {
  switch (type) {
    case Wan::CONNECTION_TYPE_DHCP:
      return "dhcp";
    case Wan::CONNECTION_TYPE_STATIC:
      return "static";
    case Wan::CONNECTION_TYPE_PPPOE:
      return "pppoe";
  }
  LOG_LIMITED(WARNING) << "Unexpected connection type";
  return "dhcp";
}

int StatusForWanResult(WanConfigurationResult result) {
  switch (result) {
    case kWanConfigurationApplied:
      return 200;
    case kWanConfigurationUnavailable:
      return kNoConfigurationYet;
    case kWanConfigurationOnline:
      return 403;
    case kWanConfigurationMissingType:
    case kWanConfigurationUnexpectedType:
    case kWanConfigurationInvalidSettings:
      return 400;
    case kWanConfigurationApplyFailed:
      return 500;
  }
  LOG_LIMITED(WARNING) << "Unexpected WAN configuration result";
  return 500;
}

}  // namespace

WanConfigurationRequestHandler::WanConfigurationRequestHandler(
    std::shared_ptr<dbus::Bus> bus, ConfigurationMonitor* configuration_monitor)
    : bus_(std::move(bus)), configuration_monitor_(configuration_monitor) {}

int WanConfigurationRequestHandler::HandleJsonRequest(
    const webserv::Request& request, const nlohmann::json& input,
    nlohmann::json* output) {
  const std::string& method = request.GetMethod();
  if (method != "GET" && method != "POST") return 400;
  const DeviceConfiguration* configuration =
      configuration_monitor_->GetConfiguration();
  if (!configuration) {
    LOG_LIMITED(WARNING) << "Failed to retrieve configuration from controller";
    return kNoConfigurationYet;
  }
  if (method == "GET") {
    (*output)["type"] = ConnectionTypeName(configuration->wan().connection_type());
    return 200;
  }
  return StatusForWanResult(
      ApplyWanConfiguration(bus_, input, *configuration_monitor_));
}

StationModeRequestHandler::StationModeRequestHandler(
    std::shared_ptr<dbus::Bus> bus, ConfigurationMonitor* configuration_monitor)
    : bus_(std::move(bus)), configuration_monitor_(configuration_monitor) {}

int StationModeRequestHandler::HandleJsonRequest(
    const webserv::Request& /*request*/, const nlohmann::json& input,
    nlohmann::json* /*output*/) {
  if (!configuration_monitor_->GetConfiguration()) {
    LOG_LIMITED(WARNING) << "Failed to retrieve configuration from controller";
    return kNoConfigurationYet;
  }
  return ActivateStationMode(bus_.get(), input, *configuration_monitor_) ? 200
                                                                         : 400;
}

}  // namespace ap
}  // namespace quorvane
