// GET /api/v1/status: software, system, WAN and set-up network sections.

#ifndef AP_DAEMONS_PORTICO_STATUS_REQUEST_HANDLER_H_
#define AP_DAEMONS_PORTICO_STATUS_REQUEST_HANDLER_H_

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "ap-daemons/common/local_api_server.h"
#include "platform/stavro/key_value_store.h"

namespace dbus {
class Bus;
}  // namespace dbus

namespace quorvane {
namespace ap {

class CloudDevice;
class ConfigurationMonitor;
class ConnectionManagerCache;
class UpdateEngineStatusCache;
struct UpdateEngineStatus;
class UpdateEngineClient;
class UpdateManagerProxy;

class StatusRequestHandler : public JsonRequestHandler {
 public:
  StatusRequestHandler(CloudDevice* cloud_device,
                       ConfigurationMonitor* configuration_monitor,
                       UpdateManagerProxy* update_manager,
                       UpdateEngineClient* update_engine,
                       std::shared_ptr<dbus::Bus> bus);
  ~StatusRequestHandler() override;

  int HandleJsonRequest(const webserv::Request& request,
                        const nlohmann::json& input,
                        nlohmann::json* output) override;

 private:
  // What one request read from its peers, so that nothing is asked twice.
  struct Reads;

  // Sends the calls the requested sections make whatever the others
  // answer: the update engine's status, the registration check and the WAN
  // device's and the manager's properties.
  void SendIndependentCalls(bool software, bool registration, bool wan,
                            Reads* reads);
  // The update engine's status as kept, or null.
  const UpdateEngineStatus* KeptUpdateStatus(const Reads& reads) const;
  bool GetSoftwareStatus(Reads* reads, nlohmann::json* section);
  bool GetSystemStatus(Reads* reads, nlohmann::json* section);
  bool GetWanStatus(Reads* reads, nlohmann::json* section);
  bool GetWanCredentialStatus(Reads* reads, nlohmann::json* section);
  bool GetSetupNetworkStatus(Reads* reads, nlohmann::json* section);
  bool GetDeviceId(Reads* reads, std::string* device_id);
  std::string GetReleaseValue(const std::string& key) const;

  CloudDevice* cloud_device_;
  ConfigurationMonitor* configuration_monitor_;
  UpdateManagerProxy* update_manager_;
  UpdateEngineClient* update_engine_;
  std::shared_ptr<dbus::Bus> bus_;
  // What the connection manager's and the update engine's signals keep
  // fresh is read once and then kept.
  std::unique_ptr<ConnectionManagerCache> connection_manager_;
  std::unique_ptr<UpdateEngineStatusCache> update_engine_status_;
  stavro::KeyValueStore lsb_release_;
  std::string hardware_id_;
  std::string country_code_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_PORTICO_STATUS_REQUEST_HANDLER_H_
