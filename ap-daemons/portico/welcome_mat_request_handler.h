// GET /api/v1/welcome-mat: what the guest network's welcome page shows (its
// title, introduction, photo and the home's devices shared with guests),
// behind a handler that lets the page's own origins read the answer.

#ifndef AP_DAEMONS_PORTICO_WELCOME_MAT_REQUEST_HANDLER_H_
#define AP_DAEMONS_PORTICO_WELCOME_MAT_REQUEST_HANDLER_H_

#include <memory>
#include <set>
#include <string>

#include "ap-daemons/common/local_api_server.h"
#include "platform/webserv/server.h"

namespace quorvane {
namespace ap {

class ConfigurationMonitor;
class StationMap;

// Answers Access-Control-Allow-Origin with the request's Origin when that
// origin may read the answer: any origin in developer mode, the device's
// own origin, and the development origins on a development channel.
class CorsRequestHandler : public webserv::RequestHandlerInterface {
 public:
  CorsRequestHandler(bool developer_mode, std::string update_channel,
                     std::unique_ptr<webserv::RequestHandlerInterface> handler);
  ~CorsRequestHandler() override;

  void HandleRequest(std::unique_ptr<webserv::Request> request,
                     std::unique_ptr<webserv::Response> response) override;

 private:
  bool IsAllowedOrigin(const std::string& origin) const;

  const bool developer_mode_;
  const std::string update_channel_;
  std::unique_ptr<webserv::RequestHandlerInterface> handler_;
};

class WelcomeMatRequestHandler : public JsonRequestHandler {
 public:
  // |guest| tells the page whether the request came from the guest network.
  WelcomeMatRequestHandler(bool guest,
                           ConfigurationMonitor* configuration_monitor,
                           std::shared_ptr<StationMap> station_map);
  ~WelcomeMatRequestHandler() override;

  int HandleJsonRequest(const webserv::Request& request,
                        const nlohmann::json& input,
                        nlohmann::json* output) override;

 private:
  const bool guest_;
  ConfigurationMonitor* configuration_monitor_;
  std::shared_ptr<StationMap> station_map_;
  // Shared-station addresses already reported as invalid.
  std::set<std::string> invalid_macs_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_PORTICO_WELCOME_MAT_REQUEST_HANDLER_H_
