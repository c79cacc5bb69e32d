// The D-Bus names under which skydeed serves its relay.

#ifndef ACTIONS_CLOUD_ACTIONS_CLOUD_ACTIONS_SERVICE_H_
#define ACTIONS_CLOUD_ACTIONS_CLOUD_ACTIONS_SERVICE_H_

namespace org {
namespace salvetto {
namespace actions {
namespace CloudActions {

constexpr char kServiceName[] = "org.salvetto.actions.CloudActions";
constexpr char kObjectManagerPath[] = "/org/salvetto/actions/CloudActions";
constexpr char kManagerPath[] = "/org/salvetto/actions/CloudActions/Manager";
constexpr char kManagerInterface[] =
    "org.salvetto.actions.CloudActions.Manager";
// (s endpoint, s method, s body) -> (i status, s body)
constexpr char kRedirectRequestMethod[] = "RedirectRequest";

}  // namespace CloudActions
}  // namespace actions
}  // namespace salvetto
}  // namespace org

#endif  // ACTIONS_CLOUD_ACTIONS_CLOUD_ACTIONS_SERVICE_H_
