// The D-Bus names of the local actions daemon as its callers use them.

#ifndef ACTIONS_API_SERVER_LOCAL_ACTIONS_SERVICE_H_
#define ACTIONS_API_SERVER_LOCAL_ACTIONS_SERVICE_H_

namespace org {
namespace salvetto {
namespace actions {
namespace LocalActions {

constexpr char kServiceName[] = "org.salvetto.actions.LocalActions";
constexpr char kObjectManagerPath[] = "/org/salvetto/actions/LocalActions";
constexpr char kManagerInterface[] =
    "org.salvetto.actions.LocalActions.Manager";
// (s command, a{sv} parameters) -> a{sv} results
constexpr char kExecuteCommandMethod[] = "ExecuteCommand";

}  // namespace LocalActions
}  // namespace actions
}  // namespace salvetto
}  // namespace org

#endif  // ACTIONS_API_SERVER_LOCAL_ACTIONS_SERVICE_H_
