#include "ap-daemons/logcourier/logcourier_daemon.h"

#include <utility>

#include "ap-daemons/common/oauth2_manager.h"
#include "ap-daemons/logcourier/uploader.h"
#include "ap/common/cloud_device.h"
#include "ap/common/cloud_state.h"
#include "ap/common/system_clock_client.h"
#include "ap/common/tessaly_command_proxy.h"
#include "ap/common/tessaly_proxy.h"
#include "platform/base/clock.h"
#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/stavro/http/http_transport.h"
#include "platform/stavro/key_value_store.h"
#include "platform/stavro/variant_dictionary.h"

namespace org {
namespace salvetto {
namespace ap {
namespace Tallyrum {

void ManagerAdaptor::RegisterWithDBusObject(
    stavro::dbus_utils::DBusObject* object) {
  stavro::dbus_utils::DBusInterface* itf =
      object->AddOrGetInterface(kManagerInterface);
  itf->AddSimpleMethodHandler("RecordMetric", interface_,
                              &ManagerInterface::RecordMetric);
  itf->AddSimpleMethodHandler("RecordOfflineData", interface_,
                              &ManagerInterface::RecordOfflineData);
  itf->AddSimpleMethodHandler("RecordStructuredData", interface_,
                              &ManagerInterface::RecordStructuredData);
}

}  // namespace Tallyrum
}  // namespace ap
}  // namespace salvetto
}  // namespace org

namespace quorvane {
namespace ap {

const char kConfigurationFile[] = "/etc/ap/tallyrum.conf";
const char kConfigurationOverrideFile[] = "/var/lib/ap/tallyrum.override";
const char kRefreshTokenFile[] = "/var/lib/ap/tallyrum/refresh_token";
const char kSetCredentialsCommand[] = "_apCredentials._setTallyrumCredentials";
const char kCredentialsStateKey[] = "_apCredentials._tallyrumCredentials";

namespace {

using org::salvetto::Tessaly::CommandProxyInterface;

constexpr char kAuthorizationCodeParameter[] = "_authorizationCode";
constexpr base::TimeDelta kHttpTimeout = base::TimeDelta::Seconds(10);

std::shared_ptr<stavro::http::Transport> MakeTransport() {
  std::shared_ptr<stavro::http::Transport> transport =
      stavro::http::Transport::CreateDefault();
  transport->SetDefaultTimeout(kHttpTimeout);
  return transport;
}

}  // namespace

Daemon::Daemon()
    : stavro::DBusServiceDaemon(
          org::salvetto::ap::Tallyrum::kServiceName,
          org::salvetto::ap::Tallyrum::kObjectManagerPath) {
  metrics_library_.Init();
}

Daemon::~Daemon() = default;

int Daemon::OnInit() {
  LOG(INFO) << "Starting tallyrum daemon";
  int result = stavro::DBusServiceDaemon::OnInit();
  if (result != 0) return result;

  cloud_object_manager_ =
      std::make_unique<org::salvetto::Tessaly::ObjectManagerProxy>(bus_.get());
  cloud_device_ = std::make_unique<CloudDevice>(cloud_object_manager_.get());
  system_clock_client_ = std::make_unique<SystemClockClient>(bus_);
  cloud_object_manager_->SetManagerAddedCallback(
      [this](org::salvetto::Tessaly::ManagerProxy*) { OnManagerAdded(); });
  command_watcher_ = std::make_unique<org::salvetto::Tessaly::CommandWatcher>(
      cloud_object_manager_->object_manager());
  command_watcher_->SetCommandAddedCallback(
      [this](CommandProxyInterface* command) { OnCommandAdded(command); });

  ConfigureUploader();
  return 0;
}

void Daemon::OnShutdown(int* exit_code) {
  LOG(INFO) << "Shutting down tallyrum daemon";
  stavro::DBusServiceDaemon::OnShutdown(exit_code);
}

void Daemon::RegisterDBusObjectsAsync(
    stavro::dbus_utils::AsyncEventSequencer* sequencer) {
  dbus_object_ = std::make_unique<stavro::dbus_utils::DBusObject>(
      object_manager_.get(), bus_,
      dbus::ObjectPath(org::salvetto::ap::Tallyrum::kManagerPath));
  adaptor_ =
      std::make_unique<org::salvetto::ap::Tallyrum::ManagerAdaptor>(this);
  adaptor_->RegisterWithDBusObject(dbus_object_.get());
  dbus_object_->RegisterAsync(
      sequencer->GetHandler("Tallyrum.Manager.RegisterAsync() failed.", true));
}

void Daemon::ConfigureUploader() {
  stavro::KeyValueStore configuration;
  CHECK(configuration.Load(base::RootedPath(kConfigurationFile).string()))
      << "configuration.Load(base::FilePath(kConfigurationFile))";
  const base::FilePath override_path =
      base::RootedPath(kConfigurationOverrideFile);
  if (base::PathExists(override_path) &&
      !configuration.Load(override_path.string())) {
    LOG(WARNING) << "Failed to load configuration overrides " << override_path;
  }

  std::string client_id;
  std::string client_secret;
  std::string scope;
  std::string url;
  std::string interval_text;
  int64_t interval = 0;
  CHECK(configuration.GetString("TALLYRUM_CLIENT_ID", &client_id) &&
        configuration.GetString("TALLYRUM_CLIENT_SECRET", &client_secret) &&
        configuration.GetString("TALLYRUM_SCOPE", &scope) &&
        configuration.GetString("TALLYRUM_URL", &url) &&
        configuration.GetString("TALLYRUM_UPLOAD_INTERVAL_IN_SECONDS",
                                &interval_text) &&
        base::StringToInt64(interval_text, &interval))
      << "Failed to read configuration";
  // A period of zero or less would make the timer spin.
  CHECK(interval > 0) << "Failed to read configuration: "
                         "TALLYRUM_UPLOAD_INTERVAL_IN_SECONDS must be positive";

  oauth2_manager_ = std::make_unique<OAuth2Manager>(
      client_id, client_secret, scope, base::RootedPath(kRefreshTokenFile),
      MakeTransport(), ReadOAuth2TokenUrl());
  UpdateCredentialsState(IsProvisioned());

  uploader_ = std::make_unique<Uploader>(
      cloud_device_.get(), oauth2_manager_.get(), &metrics_library_,
      system_clock_client_.get(), url, MakeTransport());
  upload_timer_.Start(base::TimeDelta::Seconds(interval),
                      [this]() { OnUploadTimer(); });
}

void Daemon::RecordMetric(const std::string& name,
                          const std::map<std::string, std::string>& labels,
                          const stavro::Any& value) {
  uploader_->RecordMetric(name, labels, value);
}

void Daemon::RecordOfflineData(const std::string& type_url,
                               const std::vector<uint8_t>& data) {
  uploader_->RecordOfflineData(type_url, std::string(data.begin(), data.end()));
}

void Daemon::RecordStructuredData(const std::string& type_url,
                                  const std::vector<uint8_t>& data) {
  uploader_->RecordStructuredData(type_url,
                                  std::string(data.begin(), data.end()));
}

bool Daemon::IsProvisioned() const {
  return oauth2_manager_->HasRefreshToken() && !awaiting_code_;
}

void Daemon::OnUploadTimer() {
  // Until the cloud sends a code that takes, it hears at every tick, with a
  // fresh nonce, that the device wants one; the token still held goes on
  // authorising the uploads meanwhile.
  if (!IsProvisioned()) UpdateCredentialsState(false);
  if (oauth2_manager_->HasRefreshToken()) uploader_->Upload();
}

void Daemon::OnManagerAdded() { UpdateCredentialsState(IsProvisioned()); }

void Daemon::OnCommandAdded(CommandProxyInterface* command) {
  if (command->state() != org::salvetto::Tessaly::kCommandStateQueued &&
      command->state() != org::salvetto::Tessaly::kCommandStateInProgress) {
    return;
  }
  if (command->name() != kSetCredentialsCommand) return;
  const std::string code = stavro::GetVariantValueOrDefault<std::string>(
      command->parameters(), kAuthorizationCodeParameter);
  if (code.empty()) {
    LOG(ERROR) << "No tallyrum authorization code provided";
    command->Abort("", "", nullptr);
    return;
  }
  command->SetProgress(stavro::VariantDictionary(), nullptr);
  const dbus::ObjectPath path = command->GetObjectPath();
  const std::string id = command->id();
  // From here on the cloud's grant is in doubt until an exchange succeeds,
  // also when this one is refused for another that is outstanding.
  awaiting_code_ = true;
  oauth2_manager_->FetchRefreshToken(code, [this, path, command, id](bool ok) {
    OnRefreshTokenFetched(path, command, id, ok);
  });
}

void Daemon::OnRefreshTokenFetched(const dbus::ObjectPath& path,
                                   CommandProxyInterface* command,
                                   const std::string& command_id,
                                   bool success) {
  // A failed exchange keeps the previous token in use for the uploads, but
  // the cloud learns that its grant did not take: it reads the device
  // unprovisioned, with a nonce, until a code is exchanged.
  if (success) awaiting_code_ = false;
  UpdateCredentialsState(success);
  // The command may have been withdrawn (and another put at its path)
  // while the exchange ran.
  CommandProxyInterface* current = command_watcher_->GetCommand(path);
  if (!current || current != command || current->id() != command_id) {
    LOG(WARNING) << "ZEQ command is no longer present";
    return;
  }
  if (success) {
    current->Complete(stavro::VariantDictionary(), nullptr);
  } else {
    current->Abort("", "", nullptr);
  }
}

void Daemon::UpdateCredentialsState(bool provisioned) {
  const int32_t nonce =
      provisioned ? 0
                  : static_cast<int32_t>(base::DefaultClock()->Now().ToTimeT());
  CloudState state;
  state.Set(kCredentialsStateKey,
            stavro::VariantDictionary{{"_provisioned", provisioned},
                                      {"_nonce", nonce}});
  org::salvetto::Tessaly::ManagerProxy* manager =
      cloud_object_manager_->GetManagerProxy();
  // While the cloud daemon's objects are still being read (at start-up),
  // its Manager's arrival publishes the state: nothing failed yet.
  if (!manager && cloud_object_manager_->object_manager()->ReadingObjects()) {
    return;
  }
  if (!manager || !manager->UpdateState(state, nullptr)) {
    LOG(WARNING) << "Failed to write ZEQ state";
  }
}

}  // namespace ap
}  // namespace quorvane
