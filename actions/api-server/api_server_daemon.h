// deedgate: the actions HTTP API. Through the web router it serves, on the
// home and the guest network, the listing and control of the LAN's smart
// lights (handed to the local actions daemon) and the relay of cloud
// requests (handed to the cloud actions daemon, home network only).

#ifndef ACTIONS_API_SERVER_API_SERVER_DAEMON_H_
#define ACTIONS_API_SERVER_API_SERVER_DAEMON_H_

#include <memory>
#include <string>

#include "platform/stavro/daemons/dbus_daemon.h"

namespace org {
namespace salvetto {
namespace Tessaly {
class ObjectManagerProxy;
}  // namespace Tessaly
}  // namespace salvetto
}  // namespace org

namespace webserv {
class Server;
}  // namespace webserv

namespace quorvane {
namespace actions {

class CloudStateCache;
class ManagedObjectWatcher;

constexpr char kApiServerServiceName[] = "org.salvetto.actions.ApiServer";

class ApiServerDaemon : public stavro::DBusServiceDaemon {
 public:
  ApiServerDaemon();
  ApiServerDaemon(const ApiServerDaemon&) = delete;
  ApiServerDaemon& operator=(const ApiServerDaemon&) = delete;
  ~ApiServerDaemon() override;

 protected:
  int OnInit() override;
  void OnShutdown(int* exit_code) override;

 private:
  void RegisterHandlers();

  std::unique_ptr<webserv::Server> web_server_;
  std::unique_ptr<ManagedObjectWatcher> local_actions_object_manager_;
  std::unique_ptr<ManagedObjectWatcher> cloud_actions_object_manager_;
  std::unique_ptr<org::salvetto::Tessaly::ObjectManagerProxy>
      tessaly_object_manager_;
  std::unique_ptr<CloudStateCache> cloud_state_;
  std::unique_ptr<ManagedObjectWatcher> controller_object_manager_;
  bool developer_mode_ = false;
  std::string update_channel_;
};

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_API_SERVER_API_SERVER_DAEMON_H_
