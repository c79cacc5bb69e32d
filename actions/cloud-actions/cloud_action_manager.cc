#include "actions/cloud-actions/cloud_action_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "ap-daemons/common/oauth2_manager.h"
#include "ap/common/cloud_state.h"
#include "ap/common/tessaly_command_proxy.h"
#include "ap/common/tessaly_proxy.h"
#include "platform/base/eintr_wrapper.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/string_util.h"
#include "platform/stavro/http/http_request.h"
#include "platform/stavro/json_reader.h"
#include "platform/stavro/key_value_store.h"
#include "platform/stavro/variant_dictionary.h"

namespace quorvane {
namespace actions {

const char kSetCredentialCommand[] = "_cloudActionConfiguration._setCredential";
const char kRemoveCredentialCommand[] =
    "_cloudActionConfiguration._removeCredential";
const char kCredentialStateKey[] = "_cloudActionConfiguration._credential";

namespace {

using org::salvetto::Tessaly::CommandProxyInterface;

constexpr char kConfigFile[] = "/etc/ap/cloud_action.conf";
constexpr char kRefreshTokenFile[] = "/var/lib/cloud_action/refresh_token";
constexpr char kAllowedEndpointsFile[] =
    "/var/lib/cloud_action/allowed_endpoints";
constexpr base::TimeDelta kHttpTimeout = base::TimeDelta::Seconds(30);

// The allow-list and the refresh token are one credential: they go in place
// together or not at all. Each is first written whole to a pending file
// beside it (a full disk fails there, with nothing changed); then the
// allow-list's pending file is renamed into place, which is the moment the
// new pair takes over, and the token's after it. A start after a crash
// finds where the store stopped: with the allow-list still pending, the
// new pair never took over and both pending files go; with only the token
// pending, the rename that was left is made.
base::FilePath PendingFile(const base::FilePath& path) {
  return path.parent_path() / ("." + path.filename().string() + ".pending");
}

// Makes the renames in |directory| durable.
void SyncDirectory(const base::FilePath& directory) {
  if (!base::SyncDirectory(directory)) {
    PLOG(WARNING) << "Cannot sync directory " << directory;
  }
}

// |contents| whole in the pending file of |path|.
bool WritePending(const base::FilePath& path, const std::string& contents) {
  base::FilePath temp;
  if (!base::WriteFileBeside(PendingFile(path), contents, 0600, &temp)) {
    return false;
  }
  if (!base::ReplaceFile(temp, PendingFile(path))) {
    PLOG(ERROR) << "Cannot rename " << temp;
    base::DeleteFile(temp);
    return false;
  }
  return true;
}

// Drops a pair that has not taken over: the token's pending file first, so
// that a crash in between still finds the allow-list pending.
void DropPendingCredential(const CloudActionManager::Files& files) {
  base::DeleteFile(PendingFile(files.refresh_token));
  base::DeleteFile(PendingFile(files.allowed_endpoints));
}

bool RecoverCredential(const CloudActionManager::Files& files);

bool StoreCredential(const CloudActionManager::Files& files,
                     const std::string& refresh_token,
                     const std::string& allowed_endpoints) {
  // A token left pending by the last store belongs to the allow-list in
  // force: it goes in place before anything is dropped, or a store that
  // fails now would leave that list with the token before it.
  if (!RecoverCredential(files)) {
    LOG(ERROR) << "Unable to finish the previous store; keeping the "
                  "credential in force";
    return false;
  }
  DropPendingCredential(files);
  // Not secret, but what it allows is where the token goes: only root
  // writes or reads it.
  if (!WritePending(files.allowed_endpoints, allowed_endpoints) ||
      !WritePending(files.refresh_token, refresh_token)) {
    LOG(ERROR) << "Unable to write the credential; keeping the previous one";
    DropPendingCredential(files);
    return false;
  }
  // Both pending files are there, whole, before the pair takes over.
  SyncDirectory(files.refresh_token.parent_path());
  SyncDirectory(files.allowed_endpoints.parent_path());
  if (!base::ReplaceFile(PendingFile(files.allowed_endpoints),
                         files.allowed_endpoints)) {
    PLOG(ERROR) << "Unable to put the allowed endpoints in place; keeping "
                   "the previous credential";
    DropPendingCredential(files);
    return false;
  }
  SyncDirectory(files.allowed_endpoints.parent_path());
  // The pair has taken over: what is left is finished at the next start
  // if this rename fails.
  if (!base::ReplaceFile(PendingFile(files.refresh_token),
                         files.refresh_token)) {
    PLOG(ERROR) << "Unable to put the refresh token in place; the next "
                   "start does";
  }
  SyncDirectory(files.refresh_token.parent_path());
  return true;
}

// Finishes or drops a store that was cut short: by a crash, or by a rename
// of the token that failed after its allow-list had taken over. False when
// that token is still pending.
bool RecoverCredential(const CloudActionManager::Files& files) {
  base::DeleteAtomicWriteLeftovers(PendingFile(files.allowed_endpoints));
  base::DeleteAtomicWriteLeftovers(PendingFile(files.refresh_token));
  if (base::PathExists(PendingFile(files.allowed_endpoints))) {
    LOG(WARNING) << "Dropping a credential that was not stored whole";
    DropPendingCredential(files);
  } else if (base::PathExists(PendingFile(files.refresh_token))) {
    LOG(WARNING) << "Finishing the store of the credential";
    if (!base::ReplaceFile(PendingFile(files.refresh_token),
                           files.refresh_token)) {
      PLOG(ERROR) << "Unable to put the refresh token in place";
      return false;
    }
  }
  return true;
}

void ReportError(const CloudActionManager::ReplyCallback& callback,
                 const std::string& code, const std::string& message) {
  stavro::ErrorPtr error;
  stavro::Error::AddTo(&error, kActionsErrorDomain, code, message);
  callback(error.get(), 0, std::string());
}

}  // namespace

CloudActionManager::Files::Files()
    : config(base::RootedPath(kConfigFile)),
      refresh_token(base::RootedPath(kRefreshTokenFile)),
      allowed_endpoints(base::RootedPath(kAllowedEndpointsFile)) {}

std::vector<HTTPURL> ParseEndpoints(const std::vector<std::string>& urls) {
  std::vector<HTTPURL> endpoints;
  for (const std::string& url : urls) {
    HTTPURL endpoint;
    if (!endpoint.Parse(url)) {
      LOG(ERROR) << "Ignore invalid endpoint URL: " << base::Quoted(url);
      continue;
    }
    endpoints.push_back(std::move(endpoint));
  }
  return endpoints;
}

CloudActionManager::CloudActionManager(
    org::salvetto::Tessaly::ObjectManagerProxy* tessaly,
    std::shared_ptr<stavro::http::Transport> transport, Files files)
    : tessaly_object_manager_(tessaly),
      files_(std::move(files)),
      transport_(std::move(transport)) {
  if (!transport_) transport_ = stavro::http::Transport::CreateDefault();
  transport_->SetDefaultTimeout(kHttpTimeout);
  RecoverCredential(files_);
  provisioned_ = base::PathExists(files_.refresh_token);

  base::WeakPtr<CloudActionManager> weak = weak_ptr_factory_.GetWeakPtr();
  tessaly_object_manager_->SetManagerAddedCallback(
      [weak](org::salvetto::Tessaly::ManagerProxy*) {
        if (weak) weak->UpdateCredentialState();
      });
  command_watcher_ = std::make_unique<org::salvetto::Tessaly::CommandWatcher>(
      tessaly_object_manager_->object_manager());
  command_watcher_->SetCommandAddedCallback(
      [weak](CommandProxyInterface* command) {
        if (weak) weak->OnCommandAdded(command);
      });

  if (!LoadConfig()) LOG(ERROR) << "Running without client credentials";
  LoadAllowedEndpoints();
  token_url_ = ap::ReadOAuth2TokenUrl();
  oauth2_manager_ = CreateOAuth2Manager();
  command_handlers_ = {
      {kSetCredentialCommand, &CloudActionManager::HandleSetCredential},
      {kRemoveCredentialCommand, &CloudActionManager::HandleRemoveCredential},
  };
  // The cloud daemon may already serve: its Manager was reported before the
  // callback was set.
  if (tessaly_object_manager_->GetManagerProxy()) UpdateCredentialState();
}

CloudActionManager::~CloudActionManager() {
  tessaly_object_manager_->SetManagerAddedCallback(nullptr);
}

std::unique_ptr<ap::OAuth2Manager> CloudActionManager::CreateOAuth2Manager() {
  return std::make_unique<ap::OAuth2Manager>(client_id_, client_secret_, scope_,
                                             files_.refresh_token, transport_,
                                             token_url_);
}

bool CloudActionManager::LoadConfig() {
  stavro::KeyValueStore store;
  if (!store.Load(files_.config.string())) {
    LOG(ERROR) << "Failed to load config file " << kConfigFile;
    return false;
  }
  if (!store.GetString("SMARTHOME_CLIENT_ID", &client_id_) ||
      !store.GetString("SMARTHOME_CLIENT_SECRET", &client_secret_) ||
      !store.GetString("SMARTHOME_SCOPE", &scope_)) {
    LOG(ERROR) << "Missing fields in the config file - file corrupted?";
    return false;
  }
  return true;
}

void CloudActionManager::LoadAllowedEndpoints() {
  std::string text;
  if (!base::ReadFileToString(files_.allowed_endpoints, &text)) {
    // Until the cloud sends its credential, nothing is allowed.
    if (!base::PathExists(files_.allowed_endpoints)) {
      LOG(INFO) << "No allowed endpoints yet";
      return;
    }
    LOG(ERROR) << "Failed to read file: " << kAllowedEndpointsFile;
    return;
  }
  allowed_endpoints_ = ParseEndpoints(base::SplitString(
      text, ",", base::TRIM_WHITESPACE, base::SPLIT_WANT_NONEMPTY));
}

void CloudActionManager::RedirectRequest(const std::string& endpoint,
                                         const std::string& method,
                                         const std::string& body,
                                         ReplyCallback callback) {
  HTTPURL url;
  if (!url.Parse(endpoint)) {
    ReportError(
        callback, kInvalidArguments,
        base::StringPrintf("Endpoint %s is not a valid URL", endpoint.c_str()));
    return;
  }
  bool allowed = false;
  for (const HTTPURL& entry : allowed_endpoints_) {
    if (entry.Allows(url)) {
      allowed = true;
      break;
    }
  }
  if (!allowed) {
    ReportError(
        callback, kInvalidArguments,
        base::StringPrintf("Endpoint %s not whitelisted", endpoint.c_str()));
    return;
  }
  if (!provisioned_) {
    ReportError(callback, kInvalidArguments,
                "Authorization code not provisioned");
    return;
  }

  base::WeakPtr<CloudActionManager> weak = weak_ptr_factory_.GetWeakPtr();
  auto on_success = [weak, callback](
                        stavro::http::RequestID,
                        std::unique_ptr<stavro::http::Response> response) {
    if (weak) weak->OnRequestSuccess(callback, std::move(response));
  };
  auto on_error = [weak, callback](stavro::http::RequestID,
                                   const stavro::Error* error) {
    if (weak) callback(error, 0, std::string());
  };
  // The request goes to the URL made of the checked parts, never to the
  // text as received.
  if (base::EqualsCaseInsensitiveASCII(method,
                                       stavro::http::request_type::kPost)) {
    nlohmann::json json = stavro::ParseJson(body);
    if (json.is_discarded()) {
      ReportError(callback, kInvalidArguments,
                  "Request body not in JSON format");
      return;
    }
    // The JSON POST names its own content type.
    stavro::http::HeaderList headers = BuildHeaders(url);
    headers.pop_back();
    stavro::http::PostJson(url.Spec(), &json, headers, transport_, on_success,
                           on_error);
  } else if (base::EqualsCaseInsensitiveASCII(
                 method, stavro::http::request_type::kGet)) {
    stavro::http::Get(url.Spec(), BuildHeaders(url), transport_, on_success,
                      on_error);
  } else {
    ReportError(callback, kInvalidArguments,
                base::StringPrintf("Method %s not supported", method.c_str()));
  }
}

stavro::http::HeaderList CloudActionManager::BuildHeaders(
    const HTTPURL& endpoint) {
  stavro::http::HeaderList headers;
  // The token leaves the daemon only over TLS, whatever the host: a plain
  // port, even on loopback, may be any local user's listener.
  if (endpoint.scheme() == "https") {
    headers.emplace_back("Authorization",
                         "Bearer " + oauth2_manager_->GetAccessToken());
  }
  headers.emplace_back(stavro::http::request_header::kContentType,
                       stavro::http::mime::kApplicationJson);
  return headers;
}

void CloudActionManager::OnRequestSuccess(
    const ReplyCallback& callback,
    std::unique_ptr<stavro::http::Response> response) {
  if (!oauth2_manager_->CheckResponse(*response)) {
    LOG(INFO) << "Access token invalidated";
  }
  int status = 0;
  std::optional<nlohmann::json> json =
      stavro::http::ParseJsonResponse(response.get(), &status, nullptr);
  if (!json) {
    ReportError(callback, kRemoteError, "Invalid JSON response");
    return;
  }
  callback(
      nullptr, status,
      json->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void CloudActionManager::OnCommandAdded(CommandProxyInterface* command) {
  if (command->state() != org::salvetto::Tessaly::kCommandStateQueued) return;
  auto it = command_handlers_.find(command->name());
  if (it == command_handlers_.end()) return;
  (this->*(it->second))(command);
}

void CloudActionManager::HandleSetCredential(CommandProxyInterface* command) {
  LOG(INFO) << "HandleSetCredential";
  const std::string code = stavro::GetVariantValueOrDefault<std::string>(
      command->parameters(), "_authorizationCode");
  const std::vector<std::string> endpoints =
      stavro::GetVariantValueOrDefault<std::vector<std::string>>(
          command->parameters(), "_allowedEndpoints");
  for (const std::string& endpoint : endpoints) {
    // The list is stored joined with ",": an entry holding one would come
    // back as two after a restart, widening the list.
    if (endpoint.find(',') != std::string::npos) {
      LOG(ERROR) << "Allowed endpoints contains an URL with ',': "
                 << base::Quoted(endpoint);
      command->Abort("", "", nullptr);
      return;
    }
    HTTPURL url;
    if (!url.Parse(endpoint)) {
      LOG(ERROR) << "Allowed endpoints contains an invalid URL: "
                 << base::Quoted(endpoint);
      command->Abort("", "", nullptr);
      return;
    }
  }
  if (code.empty()) {
    LOG(ERROR) << "Authorization code not provided";
    command->Abort("", "", nullptr);
    return;
  }
  base::WeakPtr<CloudActionManager> weak = weak_ptr_factory_.GetWeakPtr();
  const dbus::ObjectPath path = command->GetObjectPath();
  const std::string id = command->id();
  pending_set_credentials_[path] = id;
  const std::string stored_endpoints = base::JoinString(endpoints, ",");
  oauth2_manager_->FetchRefreshToken(
      code,
      [weak, path, id, endpoints](bool success) {
        if (weak) weak->OnCredentialFetched(path, id, endpoints, success);
      },
      // The manager runs it before the callback, within its own lifetime.
      [files = files_, stored_endpoints](const std::string& refresh_token) {
        return StoreCredential(files, refresh_token, stored_endpoints);
      });
}

CommandProxyInterface* CloudActionManager::FindCommand(
    const dbus::ObjectPath& path, const std::string& command_id) const {
  CommandProxyInterface* command = command_watcher_->GetCommand(path);
  if (!command || command->id() != command_id) {
    LOG(WARNING) << "Command " << command_id << " is no longer present";
    return nullptr;
  }
  return command;
}

void CloudActionManager::OnCredentialFetched(
    const dbus::ObjectPath& path, const std::string& command_id,
    const std::vector<std::string>& endpoints, bool success) {
  pending_set_credentials_.erase(path);
  if (!success) {
    LOG(ERROR) << "Failed to obtain refresh token from the provided"
               << " authorization code";
    if (CommandProxyInterface* command = FindCommand(path, command_id)) {
      command->Abort("", "", nullptr);
    }
    return;
  }
  // Both files are in place.
  allowed_endpoints_ = ParseEndpoints(endpoints);
  provisioned_ = true;
  UpdateCredentialState();
  if (CommandProxyInterface* command = FindCommand(path, command_id)) {
    command->Complete(stavro::VariantDictionary(), nullptr);
  }
}

void CloudActionManager::HandleRemoveCredential(
    CommandProxyInterface* command) {
  LOG(INFO) << "HandleRemoveCredential";
  // A token whose rename was left to the next start goes too.
  DropPendingCredential(files_);
  if (!base::DeleteFile(files_.refresh_token)) {
    LOG(ERROR) << "Failed to remove refresh token file";
    command->Abort("", "", nullptr);
    return;
  }
  // The old token manager takes its code exchanges along: the commands that
  // waited for them end here.
  oauth2_manager_ = CreateOAuth2Manager();
  for (const auto& [path, id] : pending_set_credentials_) {
    LOG(WARNING) << "Credential removed during its code exchange: aborting "
                 << base::Quoted(id);
    if (CommandProxyInterface* pending = FindCommand(path, id)) {
      pending->Abort("", "", nullptr);
    }
  }
  pending_set_credentials_.clear();
  allowed_endpoints_.clear();
  base::DeleteFile(files_.allowed_endpoints);
  provisioned_ = false;
  UpdateCredentialState();
  command->Complete(stavro::VariantDictionary(), nullptr);
}

void CloudActionManager::UpdateCredentialState() {
  org::salvetto::Tessaly::ManagerProxy* manager =
      tessaly_object_manager_->GetManagerProxy();
  if (!manager) {
    LOG(INFO) << "Tessaly not up yet";
    return;
  }
  ap::CloudState state;
  state.Set(kCredentialStateKey,
            stavro::VariantDictionary{{"_provisioned", provisioned_}});
  if (!manager->UpdateState(state, nullptr)) {
    LOG(ERROR) << "Failed to update state";
  }
}

}  // namespace actions
}  // namespace quorvane
