// /api/v1/developer-configuration: the cloud environment of the device
// configuration (changeable while the device is not registered) and the
// update server in the release-file override (changeable in developer
// mode).

#ifndef AP_DAEMONS_PORTICO_DEVELOPER_CONFIGURATION_REQUEST_HANDLER_H_
#define AP_DAEMONS_PORTICO_DEVELOPER_CONFIGURATION_REQUEST_HANDLER_H_

#include <map>
#include <memory>
#include <string>

#include "ap-daemons/common/local_api_server.h"
#include "platform/stavro/key_value_store.h"

namespace dbus {
class Bus;
}  // namespace dbus

namespace org {
namespace salvetto {
namespace Tessaly {
class ObjectManagerProxy;
}  // namespace Tessaly
}  // namespace salvetto
}  // namespace org

namespace quorvane {
namespace ap {

class ConfigurationMonitor;

// The platform's release values and the override of the stateful
// partition, whose values replace the first file's.
extern const char kReleaseOverridePath[];
// The update server the update engine uses.
extern const char kAutoUpdateServerKey[];
extern const char kUpdateEngineJob[];

// GET: {apiEnvironment, autoUpdateUrl}; POST: either or both; any other
// method 400.
class DeveloperConfigurationRequestHandler : public JsonRequestHandler {
 public:
  DeveloperConfigurationRequestHandler(
      org::salvetto::Tessaly::ObjectManagerProxy* cloud_object_manager,
      ConfigurationMonitor* configuration_monitor,
      std::shared_ptr<dbus::Bus> bus);
  ~DeveloperConfigurationRequestHandler() override;

  int HandleJsonRequest(const webserv::Request& request,
                        const nlohmann::json& input,
                        nlohmann::json* output) override;

 private:
  using Setter =
      int (DeveloperConfigurationRequestHandler::*)(const std::string& value);

  int GetDeveloperConfiguration(nlohmann::json* output);
  int SetDeveloperConfiguration(const nlohmann::json& input);
  int SetApiEnvironment(const std::string& name);
  int SetAutoUpdateUrl(const std::string& url);

  org::salvetto::Tessaly::ObjectManagerProxy* cloud_object_manager_;
  stavro::KeyValueStore release_;
  // Walked in key order: apiEnvironment before autoUpdateUrl.
  std::map<std::string, Setter> setters_;
  ConfigurationMonitor* configuration_monitor_;
  std::shared_ptr<dbus::Bus> bus_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_PORTICO_DEVELOPER_CONFIGURATION_REQUEST_HANDLER_H_
