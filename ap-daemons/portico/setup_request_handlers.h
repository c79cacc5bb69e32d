// /api/v1/wan-configuration and /api/v1/station-mode.

#ifndef AP_DAEMONS_PORTICO_SETUP_REQUEST_HANDLERS_H_
#define AP_DAEMONS_PORTICO_SETUP_REQUEST_HANDLERS_H_

#include <memory>

#include "ap-daemons/common/local_api_server.h"

namespace dbus {
class Bus;
}  // namespace dbus

namespace quorvane {
namespace ap {

class ConfigurationMonitor;

// GET: the WAN connection type; POST: a new WAN configuration; registered
// for every method.
class WanConfigurationRequestHandler : public JsonRequestHandler {
 public:
  WanConfigurationRequestHandler(std::shared_ptr<dbus::Bus> bus,
                                 ConfigurationMonitor* configuration_monitor);

  int HandleJsonRequest(const webserv::Request& request,
                        const nlohmann::json& input,
                        nlohmann::json* output) override;

 private:
  std::shared_ptr<dbus::Bus> bus_;
  ConfigurationMonitor* configuration_monitor_;
};

// POST: the network to join in station mode during set-up.
class StationModeRequestHandler : public JsonRequestHandler {
 public:
  StationModeRequestHandler(std::shared_ptr<dbus::Bus> bus,
                            ConfigurationMonitor* configuration_monitor);

  int HandleJsonRequest(const webserv::Request& request,
                        const nlohmann::json& input,
                        nlohmann::json* output) override;

 private:
  std::shared_ptr<dbus::Bus> bus_;
  ConfigurationMonitor* configuration_monitor_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_PORTICO_SETUP_REQUEST_HANDLERS_H_
