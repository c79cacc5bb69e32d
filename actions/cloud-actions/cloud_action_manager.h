// The working part of skydeed: the device's credential for the cloud-actions
// service (an OAuth2 refresh token) and the list of endpoints the cloud
// allows, both provisioned by cloud commands of the trait
// _cloudActionConfiguration, and the relaying of requests to those
// endpoints with the access token as bearer credential.

#ifndef ACTIONS_CLOUD_ACTIONS_CLOUD_ACTION_MANAGER_H_
#define ACTIONS_CLOUD_ACTIONS_CLOUD_ACTION_MANAGER_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "actions/cloud-actions/http_url.h"
#include "actions/common/action.h"
#include "platform/base/file_util.h"
#include "platform/base/weak_ptr.h"
#include "platform/dbus/object_path.h"
#include "platform/stavro/error.h"
#include "platform/stavro/http/http_transport.h"

namespace org {
namespace salvetto {
namespace Tessaly {
class CommandProxyInterface;
class CommandWatcher;
class ObjectManagerProxy;
}  // namespace Tessaly
}  // namespace salvetto
}  // namespace org

namespace quorvane {
namespace ap {
class OAuth2Manager;
}  // namespace ap

namespace actions {

extern const char kSetCredentialCommand[];
extern const char kRemoveCredentialCommand[];
extern const char kCredentialStateKey[];

class CloudActionManager {
 public:
  // Runs exactly once: on error with |error| set, status 0 and an empty
  // text; otherwise with the endpoint's status and its JSON object answer
  // as compact text.
  using ReplyCallback = std::function<void(
      const stavro::Error* error, int status, const std::string& body)>;

  // Where the manager keeps its files; the defaults are the fixed paths
  // under the filesystem root.
  struct Files {
    Files();
    base::FilePath config;
    base::FilePath refresh_token;
    base::FilePath allowed_endpoints;
  };

  // |tessaly| must outlive the manager. Loads the configuration, the
  // allow-list and the credential. |transport| defaults to the platform's.
  explicit CloudActionManager(
      org::salvetto::Tessaly::ObjectManagerProxy* tessaly,
      std::shared_ptr<stavro::http::Transport> transport = nullptr,
      Files files = Files());
  CloudActionManager(const CloudActionManager&) = delete;
  CloudActionManager& operator=(const CloudActionManager&) = delete;
  ~CloudActionManager();

  void RedirectRequest(const std::string& endpoint, const std::string& method,
                       const std::string& body, ReplyCallback callback);

 private:
  using CommandHandler = void (CloudActionManager::*)(
      org::salvetto::Tessaly::CommandProxyInterface*);

  bool LoadConfig();
  void LoadAllowedEndpoints();
  std::unique_ptr<ap::OAuth2Manager> CreateOAuth2Manager();
  stavro::http::HeaderList BuildHeaders(const HTTPURL& endpoint);
  void OnRequestSuccess(const ReplyCallback& callback,
                        std::unique_ptr<stavro::http::Response> response);

  void OnCommandAdded(org::salvetto::Tessaly::CommandProxyInterface* command);
  void HandleSetCredential(
      org::salvetto::Tessaly::CommandProxyInterface* command);
  void HandleRemoveCredential(
      org::salvetto::Tessaly::CommandProxyInterface* command);
  void OnCredentialFetched(const dbus::ObjectPath& path,
                           const std::string& command_id,
                           const std::vector<std::string>& endpoints,
                           bool success);
  // The command at |path| if it is still the one with |command_id|.
  org::salvetto::Tessaly::CommandProxyInterface* FindCommand(
      const dbus::ObjectPath& path, const std::string& command_id) const;
  void UpdateCredentialState();

  org::salvetto::Tessaly::ObjectManagerProxy* tessaly_object_manager_;
  std::unique_ptr<org::salvetto::Tessaly::CommandWatcher> command_watcher_;
  const Files files_;
  std::unique_ptr<ap::OAuth2Manager> oauth2_manager_;
  std::shared_ptr<stavro::http::Transport> transport_;
  std::string client_id_;
  std::string client_secret_;
  std::string scope_;
  std::string token_url_;
  bool provisioned_ = false;
  std::vector<HTTPURL> allowed_endpoints_;
  std::map<std::string, CommandHandler> command_handlers_;
  // The _setCredential commands whose code exchange is in flight, by path,
  // with their ids.
  std::map<dbus::ObjectPath, std::string> pending_set_credentials_;
  base::WeakPtrFactory<CloudActionManager> weak_ptr_factory_{this};
};

// The URLs of |urls| that parse, in order; the others are logged and left
// out.
std::vector<HTTPURL> ParseEndpoints(const std::vector<std::string>& urls);

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_CLOUD_ACTIONS_CLOUD_ACTION_MANAGER_H_
