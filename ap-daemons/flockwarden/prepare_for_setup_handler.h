// POST prepare-for-setup: during setup, new mesh credentials for the node
// (a new key and mesh id, written into the device configuration).

#ifndef AP_DAEMONS_FLOCKWARDEN_PREPARE_FOR_SETUP_HANDLER_H_
#define AP_DAEMONS_FLOCKWARDEN_PREPARE_FOR_SETUP_HANDLER_H_

#include <memory>

#include "ap-daemons/common/local_api_server.h"

namespace dbus {
class Bus;
}  // namespace dbus

namespace quorvane {
namespace ap {

class ConfigurationMonitor;
class MeshKeyManager;

class PrepareForSetupRequestHandler : public JsonRequestHandler {
 public:
  PrepareForSetupRequestHandler(std::shared_ptr<dbus::Bus> bus,
                                ConfigurationMonitor* configuration_monitor,
                                MeshKeyManager* mesh_key_manager);
  ~PrepareForSetupRequestHandler() override;

  int HandleJsonRequest(const webserv::Request& request,
                        const nlohmann::json& input,
                        nlohmann::json* output) override;

 private:
  std::shared_ptr<dbus::Bus> bus_;
  ConfigurationMonitor* configuration_monitor_;
  MeshKeyManager* mesh_key_manager_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_FLOCKWARDEN_PREPARE_FOR_SETUP_HANDLER_H_
