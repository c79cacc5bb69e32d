// nearhand, the local actions daemon: runs commands that act on devices of
// the home network the access point reaches directly (the smart-light
// bridges), from other programs over D-Bus and from the cloud.

#ifndef ACTIONS_LOCAL_ACTIONS_QUORVANE_ACTION_DAEMON_H_
#define ACTIONS_LOCAL_ACTIONS_QUORVANE_ACTION_DAEMON_H_

#include <memory>

#include "platform/stavro/daemons/dbus_daemon.h"

namespace quorvane {
namespace actions {

class ActionDBusServiceAdaptor;
class ActionManager;
class CloudTransportOnTessaly;
class HttpClient;

class QuorvaneActionDaemon : public stavro::DBusServiceDaemon {
 public:
  QuorvaneActionDaemon();
  QuorvaneActionDaemon(const QuorvaneActionDaemon&) = delete;
  QuorvaneActionDaemon& operator=(const QuorvaneActionDaemon&) = delete;
  ~QuorvaneActionDaemon() override;

 protected:
  void RegisterDBusObjectsAsync(
      stavro::dbus_utils::AsyncEventSequencer* sequencer) override;
  void OnShutdown(int* exit_code) override;

 private:
  std::unique_ptr<CloudTransportOnTessaly> cloud_transport_;
  std::unique_ptr<HttpClient> http_client_;
  std::unique_ptr<ActionManager> action_manager_;
  std::unique_ptr<ActionDBusServiceAdaptor> dbus_adaptor_;
};

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_LOCAL_ACTIONS_QUORVANE_ACTION_DAEMON_H_
