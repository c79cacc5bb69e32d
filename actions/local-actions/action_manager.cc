#include "actions/local-actions/action_manager.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "actions/local-actions/cloud_transport.h"
#include "actions/local-actions/hue/hue_module.h"
#include "platform/base/callback.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace actions {

namespace {

// Samples of kCommandResultMetric.
enum CommandResult {
  kResultOtherError = 0,
  kResultSuccess = 1,
  kResultInvalidArguments = 2,
  kResultInternalError = 3,
  kResultParsingError = 4,
  kResultRemoteError = 5,
  kResultBound = 6,
};

// Dictionaries on both sides merge key by key; anything else is replaced.
void MergeInto(nlohmann::json* target, const nlohmann::json& source) {
  for (const auto& [key, value] : source.items()) {
    auto it = target->find(key);
    if (it != target->end() && it->is_object() && value.is_object()) {
      MergeInto(&*it, value);
    } else {
      (*target)[key] = value;
    }
  }
}

}  // namespace

ActionManager::ActionManager(CloudTransport* cloud_transport,
                             HttpClient* http_client,
                             std::unique_ptr<Metrics> metrics,
                             std::unique_ptr<NupnpClient> nupnp_client,
                             std::unique_ptr<SsdpClient> ssdp_client,
                             const base::FilePath& hue_configuration_path)
    : metrics_(std::move(metrics)),
      nupnp_client_(std::move(nupnp_client)),
      ssdp_client_(std::move(ssdp_client)),
      cloud_transport_(cloud_transport) {
  AddModule(std::make_unique<HueModule>(
      http_client, &connected_device_info_, metrics_.get(), nupnp_client_.get(),
      ssdp_client_.get(), hue_configuration_path));
}

ActionManager::~ActionManager() {
  weak_factory_.InvalidateWeakPtrs();
  commands_.clear();
  modules_.clear();
}

void ActionManager::AddModule(std::unique_ptr<Module> module) {
  module->SetStateChangedCallback(base::BindWeak(
      weak_factory_.GetWeakPtr(), &ActionManager::OnModuleStateChanged));
  for (const std::string& command : module->GetCommands()) {
    commands_.emplace(command, module.get());
  }
  modules_.push_back(std::move(module));
}

bool ActionManager::HasCommand(const std::string& command) const {
  return commands_.count(command) > 0;
}

void ActionManager::ExecuteCommand(const std::string& command,
                                   const nlohmann::json& parameters,
                                   ActionCallback callback) {
  auto it = commands_.find(command);
  if (it == commands_.end()) {
    LOG(ERROR) << "Unreachable: no module for the command " << command;
    return;
  }
  it->second->ExecuteCommand(command, parameters, std::move(callback));
}

nlohmann::json ActionManager::GetState() const {
  nlohmann::json state = nlohmann::json::object();
  for (const auto& module : modules_) MergeInto(&state, module->GetState());
  return state;
}

void ActionManager::ReportCommandResult(bool success,
                                        const ActionError& error) {
  int sample = kResultOtherError;
  if (success) {
    sample = kResultSuccess;
  } else if (error.code == kInvalidArguments) {
    sample = kResultInvalidArguments;
  } else if (error.code == kInternalError) {
    sample = kResultInternalError;
  } else if (error.code == kParsingError) {
    sample = kResultParsingError;
  } else if (error.code == kRemoteError) {
    sample = kResultRemoteError;
  }
  metrics_->SendEnumToVix(kCommandResultMetric, sample, kResultBound);
}

void ActionManager::OnModuleStateChanged(const nlohmann::json& state) {
  cloud_transport_->UpdateState(state);
}

}  // namespace actions
}  // namespace quorvane
