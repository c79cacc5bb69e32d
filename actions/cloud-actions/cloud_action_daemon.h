// skydeed: relays HTTP requests that programs of the device hand it over
// D-Bus (org.salvetto.actions.CloudActions.Manager.RedirectRequest) to the
// cloud endpoints the cloud allowed, with an OAuth2 access token of its own.

#ifndef ACTIONS_CLOUD_ACTIONS_CLOUD_ACTION_DAEMON_H_
#define ACTIONS_CLOUD_ACTIONS_CLOUD_ACTION_DAEMON_H_

#include <memory>
#include <string>

#include "platform/base/weak_ptr.h"
#include "platform/stavro/daemons/dbus_daemon.h"
#include "platform/stavro/dbus/dbus_method_response.h"
#include "platform/stavro/dbus/dbus_object.h"

namespace org {
namespace salvetto {
namespace Tessaly {
class ObjectManagerProxy;
}  // namespace Tessaly
}  // namespace salvetto
}  // namespace org

namespace quorvane {
namespace actions {

class CloudActionManager;

// Serves RedirectRequest on the manager object.
class CloudActionManagerDBusAdaptor {
 public:
  using RedirectResponse =
      stavro::dbus_utils::DBusMethodResponse<int32_t, std::string>;

  CloudActionManagerDBusAdaptor(
      stavro::dbus_utils::ExportedObjectManager* object_manager,
      const std::shared_ptr<dbus::Bus>& bus, CloudActionManager* manager);
  CloudActionManagerDBusAdaptor(const CloudActionManagerDBusAdaptor&) = delete;
  CloudActionManagerDBusAdaptor& operator=(
      const CloudActionManagerDBusAdaptor&) = delete;
  ~CloudActionManagerDBusAdaptor();

  void RegisterAsync(stavro::dbus_utils::AsyncEventSequencer* sequencer);

 private:
  void RedirectRequest(std::unique_ptr<RedirectResponse> response,
                       const std::string& endpoint, const std::string& method,
                       const std::string& body);

  stavro::dbus_utils::DBusObject dbus_object_;
  CloudActionManager* cloud_action_manager_;
  base::WeakPtrFactory<CloudActionManagerDBusAdaptor> weak_ptr_factory_{this};
};

class CloudActionDaemon : public stavro::DBusServiceDaemon {
 public:
  CloudActionDaemon();
  CloudActionDaemon(const CloudActionDaemon&) = delete;
  CloudActionDaemon& operator=(const CloudActionDaemon&) = delete;
  ~CloudActionDaemon() override;

 protected:
  void RegisterDBusObjectsAsync(
      stavro::dbus_utils::AsyncEventSequencer* sequencer) override;
  void OnShutdown(int* exit_code) override;

 private:
  std::unique_ptr<org::salvetto::Tessaly::ObjectManagerProxy>
      tessaly_object_manager_;
  std::unique_ptr<CloudActionManager> cloud_action_manager_;
  std::unique_ptr<CloudActionManagerDBusAdaptor> dbus_adaptor_;
};

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_CLOUD_ACTIONS_CLOUD_ACTION_DAEMON_H_
