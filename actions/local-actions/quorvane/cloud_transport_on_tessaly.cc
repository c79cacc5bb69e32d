#include "actions/local-actions/quorvane/cloud_transport_on_tessaly.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "actions/common/dbus_conversion.h"
#include "actions/local-actions/action_manager.h"
#include "ap/common/cloud_state.h"
#include "ap/common/tessaly_command_proxy.h"
#include "ap/common/tessaly_proxy.h"
#include "platform/base/callback.h"
#include "platform/base/logging.h"
#include "platform/stavro/json_reader.h"

namespace quorvane {
namespace actions {

namespace {

using org::salvetto::Tessaly::CommandProxyInterface;
using org::salvetto::Tessaly::ManagerProxy;

constexpr char kStateProperty[] = "State";

}  // namespace

CloudTransportOnTessaly::CloudTransportOnTessaly(dbus::Bus* bus)
    : object_manager_(
          std::make_unique<org::salvetto::Tessaly::ObjectManagerProxy>(bus)) {
  base::WeakPtr<CloudTransportOnTessaly> weak = weak_factory_.GetWeakPtr();
  object_manager_->SetManagerAddedCallback(
      base::BindWeak(weak, &CloudTransportOnTessaly::OnManagerAdded));
  object_manager_->SetPropertyChangedCallback(
      base::BindWeak(weak, &CloudTransportOnTessaly::OnManagerPropertyChanged));
  command_watcher_ = std::make_unique<org::salvetto::Tessaly::CommandWatcher>(
      object_manager_->object_manager());
  command_watcher_->SetCommandAddedCallback(
      base::BindWeak(weak, &CloudTransportOnTessaly::OnCommandAdded));
}

CloudTransportOnTessaly::~CloudTransportOnTessaly() {
  weak_factory_.InvalidateWeakPtrs();
  command_watcher_.reset();
  object_manager_.reset();
}

void CloudTransportOnTessaly::OnManagerAdded(ManagerProxy* manager) {
  if (!action_manager_) return;
  // A change of the station list sent before we listened would otherwise
  // wait for the next one. Asked before our own state goes out, the answer
  // is in before anything a peer sends once it has seen that state.
  manager->RefreshState();
  UpdateState(action_manager_->GetState());
  OnManagerPropertyChanged(manager, kStateProperty);
}

void CloudTransportOnTessaly::OnManagerPropertyChanged(
    ManagerProxy* manager, const std::string& name) {
  if (!action_manager_ || name != kStateProperty) return;
  nlohmann::json state = stavro::ParseJson(manager->state());
  if (state.is_discarded()) {
    LOG(ERROR) << "Failed to parse state as JSON.";
    return;
  }
  const nlohmann::json* stations = nullptr;
  if (state.is_object()) {
    auto ap_state = state.find("_apState");
    if (ap_state != state.end() && ap_state->is_object()) {
      auto list = ap_state->find("_stations");
      if (list != ap_state->end() && list->is_array()) stations = &*list;
    }
  }
  if (!stations) {
    LOG(ERROR) << "Failed to get station list.";
    return;
  }
  action_manager_->connected_device_info()->UpdateFromStationList(*stations);
}

void CloudTransportOnTessaly::OnCommandAdded(CommandProxyInterface* command) {
  if (!action_manager_ ||
      command->state() != org::salvetto::Tessaly::kCommandStateQueued ||
      !action_manager_->HasCommand(command->name())) {
    return;
  }
  std::optional<nlohmann::json> parameters =
      DictionaryFromVariantDictionary(command->parameters());
  if (!parameters) {
    // A parameter of a type no module reads: the module never sees it.
    stavro::ErrorPtr error;
    if (!command->Abort(kInvalidArguments, "Unsupported parameter type",
                        &error)) {
      LOG(ERROR) << "Failed to abort command: " << error->GetMessage();
    }
    return;
  }
  action_manager_->ExecuteCommand(
      command->name(), *parameters,
      base::BindWeak(weak_factory_.GetWeakPtr(),
                     &CloudTransportOnTessaly::OnCommandCompleted,
                     command->GetObjectPath()));
}

void CloudTransportOnTessaly::OnCommandCompleted(
    const dbus::ObjectPath& command_path, bool success,
    const ActionError& error, const nlohmann::json& result) {
  // The daemon may have withdrawn the command while it ran.
  if (CommandProxyInterface* command =
          command_watcher_->GetCommand(command_path)) {
    stavro::ErrorPtr call_error;
    bool sent = success
                    ? command->Complete(VariantDictionaryFromDictionary(result),
                                        &call_error)
                    : command->Abort(error.code, error.message, &call_error);
    if (!sent) {
      LOG(ERROR) << "Failed to end command " << command_path.value() << ": "
                 << call_error->GetMessage();
    }
  }
  if (action_manager_) action_manager_->ReportCommandResult(success, error);
}

void CloudTransportOnTessaly::UpdateState(const nlohmann::json& state) {
  ManagerProxy* manager = object_manager_->GetManagerProxy();
  if (!manager) {
    LOG(INFO) << "Tessaly not up yet";
    return;
  }
  ap::CloudState cloud_state;
  for (auto& [key, value] : VariantDictionaryFromDictionary(state)) {
    cloud_state.Set(key, std::move(value));
  }
  stavro::ErrorPtr error;
  if (!manager->UpdateState(cloud_state, &error)) {
    LOG(ERROR) << "Failed to update state";
  }
}

}  // namespace actions
}  // namespace quorvane
