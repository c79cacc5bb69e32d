#include "ap-daemons/portico/welcome_mat_request_handler.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "ap-daemons/common/configuration_monitor.h"
#include "ap-daemons/common/station_map.h"
#include "ap/common/mac_address.h"
#include "ap/common/web_origins.h"
#include "platform/base/logging.h"
#include "platform/webserv/request.h"
#include "platform/webserv/response.h"

namespace quorvane {
namespace ap {

namespace {

// |text| with every byte outside printable ASCII as '?', for the log.
std::string Printable(std::string text) {
  for (char& c : text) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return text;
}

}  // namespace

CorsRequestHandler::CorsRequestHandler(
    bool developer_mode, std::string update_channel,
    std::unique_ptr<webserv::RequestHandlerInterface> handler)
    : developer_mode_(developer_mode),
      update_channel_(std::move(update_channel)),
      handler_(std::move(handler)) {}

CorsRequestHandler::~CorsRequestHandler() = default;

bool CorsRequestHandler::IsAllowedOrigin(const std::string& origin) const {
  return IsAllowedWebOrigin(developer_mode_, update_channel_, origin);
}

void CorsRequestHandler::HandleRequest(
    std::unique_ptr<webserv::Request> request,
    std::unique_ptr<webserv::Response> response) {
  const std::string origin = request->GetFirstHeader("Origin");
  if (IsAllowedOrigin(origin)) {
    response->AddHeader("Access-Control-Allow-Origin", origin);
  }
  handler_->HandleRequest(std::move(request), std::move(response));
}

WelcomeMatRequestHandler::WelcomeMatRequestHandler(
    bool guest, ConfigurationMonitor* configuration_monitor,
    std::shared_ptr<StationMap> station_map)
    : guest_(guest),
      configuration_monitor_(configuration_monitor),
      station_map_(std::move(station_map)) {}

WelcomeMatRequestHandler::~WelcomeMatRequestHandler() = default;

int WelcomeMatRequestHandler::HandleJsonRequest(
    const webserv::Request& /*request*/, const nlohmann::json& /*input*/,
    nlohmann::json* output) {
  const DeviceConfiguration* configuration =
      configuration_monitor_->GetConfiguration();
  if (!configuration) {
    LOG_LIMITED(WARNING) << "Unable to get device configuration";
    return 500;
  }
  const GuestNetwork& guest_network = configuration->guest_network();
  const GuestNetwork::WelcomeMat& welcome_mat = guest_network.welcome_mat();
  (*output)["enabled"] = welcome_mat.enabled();
  if (!welcome_mat.enabled()) return 200;
  (*output)["title"] = welcome_mat.title();
  (*output)["introductionText"] = welcome_mat.introduction_text();
  (*output)["photoUrl"] = welcome_mat.photo_url();
  nlohmann::json stations = nlohmann::json::array();
  for (const GuestNetwork::SharedStation& station :
       guest_network.shared_station()) {
    // The configuration comes from the cloud: a bad address is left out
    // rather than trusted, and said once, not on every guest's request.
    MacAddress mac_address;
    if (!MacAddress::ParseFromString(station.mac_address(), &mac_address)) {
      if (invalid_macs_.insert(station.mac_address()).second) {
        LOG_LIMITED(WARNING)
            << "Skipping shared station with invalid MAC address \""
            << Printable(station.mac_address()) << "\"";
      }
      continue;
    }
    std::string id;
    if (!station_map_->GetStationId(mac_address, &id)) {
      LOG_LIMITED(WARNING) << "Unable to retrieve station id";
      continue;
    }
    stations.push_back(
        {{"id", id}, {"properties", station.welcome_mat_properties()}});
  }
  (*output)["sharedStations"] = std::move(stations);
  (*output)["requesterInfo"] = {{"onGuestNetwork", guest_}};
  return 200;
}

}  // namespace ap
}  // namespace quorvane
