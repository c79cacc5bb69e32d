// Runs the actions of nearhand: keeps the modules, routes each command
// name to the module that listed it, merges the modules' state for the
// cloud and counts every command's outcome.

#ifndef ACTIONS_LOCAL_ACTIONS_ACTION_MANAGER_H_
#define ACTIONS_LOCAL_ACTIONS_ACTION_MANAGER_H_

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "actions/common/action.h"
#include "actions/local-actions/connected_device_info.h"
#include "actions/local-actions/discovery.h"
#include "actions/local-actions/metrics.h"
#include "actions/local-actions/module.h"
#include "platform/base/file_util.h"
#include "platform/base/weak_ptr.h"

namespace quorvane {
namespace actions {

class CloudTransport;
class HttpClient;

constexpr char kCommandResultMetric[] = "Actions.LocalActions.CommandResult";

class ActionManager {
 public:
  // Builds the smart-light module on |hue_configuration_path| and adds it.
  // |cloud_transport| and |http_client| must outlive the manager.
  ActionManager(CloudTransport* cloud_transport, HttpClient* http_client,
                std::unique_ptr<Metrics> metrics,
                std::unique_ptr<NupnpClient> nupnp_client,
                std::unique_ptr<SsdpClient> ssdp_client,
                const base::FilePath& hue_configuration_path);
  ActionManager(const ActionManager&) = delete;
  ActionManager& operator=(const ActionManager&) = delete;
  ~ActionManager();

  // A command name already registered keeps its first module.
  void AddModule(std::unique_ptr<Module> module);
  // Exact comparison.
  bool HasCommand(const std::string& command) const;
  // Callers check HasCommand first.
  void ExecuteCommand(const std::string& command,
                      const nlohmann::json& parameters,
                      ActionCallback callback);
  // The modules' states merged, dictionaries key by key.
  nlohmann::json GetState() const;
  // Counts one command's outcome.
  void ReportCommandResult(bool success, const ActionError& error);

  ConnectedDeviceInfo* connected_device_info() {
    return &connected_device_info_;
  }

 private:
  void OnModuleStateChanged(const nlohmann::json& state);

  ConnectedDeviceInfo connected_device_info_;
  std::unique_ptr<Metrics> metrics_;
  std::unique_ptr<NupnpClient> nupnp_client_;
  std::unique_ptr<SsdpClient> ssdp_client_;
  CloudTransport* cloud_transport_;
  std::vector<std::unique_ptr<Module>> modules_;
  std::map<std::string, Module*> commands_;
  base::WeakPtrFactory<ActionManager> weak_factory_{this};
};

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_LOCAL_ACTIONS_ACTION_MANAGER_H_
