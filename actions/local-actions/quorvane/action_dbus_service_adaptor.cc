#include "actions/local-actions/quorvane/action_dbus_service_adaptor.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "actions/common/dbus_conversion.h"
#include "actions/local-actions/action_manager.h"
#include "platform/base/callback.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace actions {

ActionDBusServiceAdaptor::ActionDBusServiceAdaptor(
    stavro::dbus_utils::ExportedObjectManager* object_manager,
    const std::shared_ptr<dbus::Bus>& bus, ActionManager* action_manager)
    : dbus_object_(object_manager, bus,
                   dbus::ObjectPath(kLocalActionsManagerPath)),
      action_manager_(action_manager) {}

ActionDBusServiceAdaptor::~ActionDBusServiceAdaptor() = default;

void ActionDBusServiceAdaptor::RegisterAsync(
    const stavro::dbus_utils::AsyncEventSequencer::CompletionAction&
        completion_callback) {
  dbus_object_.AddOrGetInterface(kLocalActionsManagerInterface)
      ->AddMethodHandler("ExecuteCommand", this,
                         &ActionDBusServiceAdaptor::ExecuteCommand);
  dbus_object_.RegisterAsync(completion_callback);
}

void ActionDBusServiceAdaptor::ExecuteCommand(
    std::unique_ptr<ExecuteCommandResponse> response,
    const std::string& command, const stavro::VariantDictionary& parameters) {
  if (!action_manager_->HasCommand(command)) {
    response->ReplyWithError(kActionsErrorDomain, kInvalidArguments,
                             "Unknown command");
    return;
  }
  stavro::ErrorPtr error;
  std::optional<nlohmann::json> dictionary =
      DictionaryFromVariantDictionary(parameters, &error);
  if (!dictionary) {
    // A module never gets a dictionary it can't read.
    response->ReplyWithError(
        kActionsErrorDomain, kInvalidArguments,
        error ? error->GetMessage() : "Unsupported parameter type");
    return;
  }
  std::shared_ptr<ExecuteCommandResponse> shared(std::move(response));
  action_manager_->ExecuteCommand(
      command, *dictionary,
      base::BindWeak(weak_factory_.GetWeakPtr(),
                     &ActionDBusServiceAdaptor::OnCommandCompleted, shared));
}

void ActionDBusServiceAdaptor::OnCommandCompleted(
    std::shared_ptr<ExecuteCommandResponse> response, bool success,
    const ActionError& error, const nlohmann::json& result) {
  if (success) {
    response->Return(VariantDictionaryFromDictionary(result));
  } else {
    response->ReplyWithError(kActionsErrorDomain, error.code, error.message);
  }
  action_manager_->ReportCommandResult(success, error);
}

}  // namespace actions
}  // namespace quorvane
