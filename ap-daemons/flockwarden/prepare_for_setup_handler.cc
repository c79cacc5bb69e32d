#include "ap-daemons/flockwarden/prepare_for_setup_handler.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "ap-daemons/common/configuration_monitor.h"
#include "ap-daemons/common/setup_network.h"
#include "ap-daemons/flockwarden/mesh_key_manager.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

PrepareForSetupRequestHandler::PrepareForSetupRequestHandler(
    std::shared_ptr<dbus::Bus> bus, ConfigurationMonitor* configuration_monitor,
    MeshKeyManager* mesh_key_manager)
    : bus_(std::move(bus)),
      configuration_monitor_(configuration_monitor),
      mesh_key_manager_(mesh_key_manager) {}

PrepareForSetupRequestHandler::~PrepareForSetupRequestHandler() = default;

int PrepareForSetupRequestHandler::HandleJsonRequest(
    const webserv::Request& /*request*/, const nlohmann::json& /*input*/,
    nlohmann::json* /*output*/) {
  const DeviceConfiguration* configuration =
      configuration_monitor_->GetConfiguration();
  // Whether the device is in setup is not known yet.
  if (!configuration) return 503;
  if (!IsSetupActive(*configuration)) return 403;
  if (!mesh_key_manager_->RegenerateMeshCredentials() ||
      !mesh_key_manager_->WriteMeshIdAndPsk()) {
    LOG_LIMITED(ERROR) << "Unable to generate new mesh credentials";
    return 500;
  }
  return 200;
}

}  // namespace ap
}  // namespace quorvane
