// nearhand's link to the cloud-registration daemon: runs the queued cloud
// commands of the modules, publishes the modules' state, and learns the
// LAN addresses of devices from the cloud state's station list.

#ifndef ACTIONS_LOCAL_ACTIONS_QUORVANE_CLOUD_TRANSPORT_ON_TESSALY_H_
#define ACTIONS_LOCAL_ACTIONS_QUORVANE_CLOUD_TRANSPORT_ON_TESSALY_H_

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "actions/common/action.h"
#include "actions/local-actions/cloud_transport.h"
#include "platform/base/weak_ptr.h"
#include "platform/dbus/object_path.h"

namespace dbus {
class Bus;
}  // namespace dbus

namespace org {
namespace salvetto {
namespace Tessaly {
class CommandProxyInterface;
class CommandWatcher;
class ManagerProxy;
class ObjectManagerProxy;
}  // namespace Tessaly
}  // namespace salvetto
}  // namespace org

namespace quorvane {
namespace actions {

class ActionManager;

class CloudTransportOnTessaly : public CloudTransport {
 public:
  explicit CloudTransportOnTessaly(dbus::Bus* bus);
  CloudTransportOnTessaly(const CloudTransportOnTessaly&) = delete;
  CloudTransportOnTessaly& operator=(const CloudTransportOnTessaly&) = delete;
  ~CloudTransportOnTessaly() override;

  // Until then no command runs and nothing is published.
  void SetActionManager(ActionManager* action_manager) {
    action_manager_ = action_manager;
  }

  // CloudTransport:
  void UpdateState(const nlohmann::json& state) override;

 private:
  void OnManagerAdded(org::salvetto::Tessaly::ManagerProxy* manager);
  void OnManagerPropertyChanged(org::salvetto::Tessaly::ManagerProxy* manager,
                                const std::string& name);
  void OnCommandAdded(org::salvetto::Tessaly::CommandProxyInterface* command);
  void OnCommandCompleted(const dbus::ObjectPath& command_path, bool success,
                          const ActionError& error,
                          const nlohmann::json& result);

  ActionManager* action_manager_ = nullptr;
  std::unique_ptr<org::salvetto::Tessaly::ObjectManagerProxy> object_manager_;
  std::unique_ptr<org::salvetto::Tessaly::CommandWatcher> command_watcher_;
  base::WeakPtrFactory<CloudTransportOnTessaly> weak_factory_{this};
};

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_LOCAL_ACTIONS_QUORVANE_CLOUD_TRANSPORT_ON_TESSALY_H_
