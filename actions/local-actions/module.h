// An action module of nearhand: owns a set of command names, runs those
// commands and keeps a state that the cloud sees.

#ifndef ACTIONS_LOCAL_ACTIONS_MODULE_H_
#define ACTIONS_LOCAL_ACTIONS_MODULE_H_

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "actions/common/action.h"

namespace quorvane {
namespace actions {

class Module {
 public:
  // Takes the module's whole state.
  using StateChangedCallback = std::function<void(const nlohmann::json& state)>;

  Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  virtual ~Module() = default;

  // Runs one command whose name GetCommands() listed; |callback| runs
  // exactly once, now or later.
  virtual void ExecuteCommand(const std::string& command,
                              const nlohmann::json& parameters,
                              ActionCallback callback) = 0;
  // The module's current state, keyed by "_trait._key" paths expanded into
  // nested dictionaries.
  virtual nlohmann::json GetState() const = 0;
  // Hands the current state to the state-changed callback.
  virtual void NotifyStateChanged() = 0;
  virtual std::vector<std::string> GetCommands() const = 0;

  void SetStateChangedCallback(StateChangedCallback callback) {
    state_changed_callback_ = std::move(callback);
  }

 protected:
  // Nothing while no callback is set.
  void RunStateChangedCallback(const nlohmann::json& state) const {
    if (state_changed_callback_) state_changed_callback_(state);
  }

 private:
  StateChangedCallback state_changed_callback_;
};

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_LOCAL_ACTIONS_MODULE_H_
