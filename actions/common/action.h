// The model every action program shares: a command name ("_trait._command"),
// a dictionary of parameters, and an answer that is either a result
// dictionary or an error with a code and a message. Dictionaries are JSON
// objects whose keys begin with "_".

#ifndef ACTIONS_COMMON_ACTION_H_
#define ACTIONS_COMMON_ACTION_H_

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace quorvane {
namespace actions {

// The error domain under which an action's error travels over D-Bus and to
// the cloud.
inline constexpr char kActionsErrorDomain[] = "actions";

// The codes the action programs produce. A transport failure passes its own
// code through instead.
inline constexpr char kInvalidArguments[] = "invalid_arguments";
inline constexpr char kInternalError[] = "internal_error";
inline constexpr char kParsingError[] = "parsing_error";
inline constexpr char kRemoteError[] = "remote_error";

struct ActionError {
  std::string code;
  std::string message;
};

// Runs exactly once per command: (success, error, result). The error is
// empty on success and the result an empty dictionary on failure.
using ActionCallback = std::function<void(bool success, const ActionError&,
                                          const nlohmann::json& result)>;

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_COMMON_ACTION_H_
