// Exports ExecuteCommand of org.salvetto.actions.LocalActions.Manager: other
// programs on the device (the actions API server) run nearhand's commands
// with it and get the result dictionary back, or the action's error.

#ifndef ACTIONS_LOCAL_ACTIONS_QUORVANE_ACTION_DBUS_SERVICE_ADAPTOR_H_
#define ACTIONS_LOCAL_ACTIONS_QUORVANE_ACTION_DBUS_SERVICE_ADAPTOR_H_

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "actions/common/action.h"
#include "platform/base/weak_ptr.h"
#include "platform/stavro/dbus/async_event_sequencer.h"
#include "platform/stavro/dbus/dbus_method_response.h"
#include "platform/stavro/dbus/dbus_object.h"
#include "platform/stavro/variant_dictionary.h"

namespace quorvane {
namespace actions {

class ActionManager;

constexpr char kLocalActionsServiceName[] = "org.salvetto.actions.LocalActions";
constexpr char kLocalActionsObjectManagerPath[] =
    "/org/salvetto/actions/LocalActions";
constexpr char kLocalActionsManagerPath[] =
    "/org/salvetto/actions/LocalActions/Manager";
constexpr char kLocalActionsManagerInterface[] =
    "org.salvetto.actions.LocalActions.Manager";

class ActionDBusServiceAdaptor {
 public:
  using ExecuteCommandResponse =
      stavro::dbus_utils::DBusMethodResponse<stavro::VariantDictionary>;

  // |action_manager| must outlive the adaptor.
  ActionDBusServiceAdaptor(
      stavro::dbus_utils::ExportedObjectManager* object_manager,
      const std::shared_ptr<dbus::Bus>& bus, ActionManager* action_manager);
  ActionDBusServiceAdaptor(const ActionDBusServiceAdaptor&) = delete;
  ActionDBusServiceAdaptor& operator=(const ActionDBusServiceAdaptor&) = delete;
  ~ActionDBusServiceAdaptor();

  void RegisterAsync(
      const stavro::dbus_utils::AsyncEventSequencer::CompletionAction&
          completion_callback);

 private:
  void ExecuteCommand(std::unique_ptr<ExecuteCommandResponse> response,
                      const std::string& command,
                      const stavro::VariantDictionary& parameters);
  void OnCommandCompleted(std::shared_ptr<ExecuteCommandResponse> response,
                          bool success, const ActionError& error,
                          const nlohmann::json& result);

  stavro::dbus_utils::DBusObject dbus_object_;
  ActionManager* action_manager_;
  base::WeakPtrFactory<ActionDBusServiceAdaptor> weak_factory_{this};
};

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_LOCAL_ACTIONS_QUORVANE_ACTION_DBUS_SERVICE_ADAPTOR_H_
