#include "ap-daemons/refitter/update_manager.h"

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "ap-daemons/common/api_environment.h"
#include "ap-daemons/common/kestro_client.h"
#include "ap-daemons/common/sys_info_provider.h"
#include "ap-daemons/common/update_engine_client.h"
#include "ap-daemons/common/group_monitor_proxy.h"
#include "ap-daemons/refitter/power_manager_proxy.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/base/timer.h"
#include "platform/stavro/http/http_request.h"

namespace quorvane {
namespace ap {

namespace {

constexpr char kOnlineState[] = "online";
constexpr char kStatusIdle[] = "UPDATE_STATUS_IDLE";
constexpr char kStatusUpdatedNeedReboot[] = "UPDATE_STATUS_UPDATED_NEED_REBOOT";
constexpr char kCohortHintPrefix[] = "root_is_";
constexpr char kBlockingUpdateRequiredMember[] = "blockingUpdateRequired";
constexpr char kApiKeyParameter[] = "key";

// |base| and |segments| joined with exactly one slash between neighbours.
std::string JoinUrl(const std::string& base,
                    const std::vector<std::string>& segments) {
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  for (const std::string& segment : segments) {
    size_t begin = segment.find_first_not_of('/');
    size_t end = segment.find_last_not_of('/');
    url += '/';
    if (begin != std::string::npos) {
      url += segment.substr(begin, end - begin + 1);
    }
  }
  return url;
}

// Enough to tell one answer from another.
constexpr size_t kMaxLoggedTextLength = 256;

}  // namespace

std::string LoggedText(const std::string& text) {
  return base::Quoted(std::string_view(text).substr(0, kMaxLoggedTextLength));
}

UpdateManager::UpdateManager(
    base::TimeDelta reboot_delay, bool debug_build,
    base::OneShotTimer* reboot_timer, UpdateRequiredSetter set_update_required,
    UpdateEngineClient* update_engine,
    std::unique_ptr<KestroClient> kestro_client,
    std::unique_ptr<GroupMonitorProxyInterface> group_monitor,
    std::unique_ptr<PowerManagerProxyInterface> power_manager,
    std::unique_ptr<SysInfoProvider> sys_info,
    std::shared_ptr<stavro::http::Transport> transport)
    : reboot_delay_(reboot_delay),
      debug_build_(debug_build),
      reboot_timer_(reboot_timer),
      set_update_required_(std::move(set_update_required)),
      update_engine_(update_engine),
      kestro_client_(std::move(kestro_client)),
      group_monitor_(std::move(group_monitor)),
      power_manager_(std::move(power_manager)),
      sys_info_(std::move(sys_info)),
      transport_(std::move(transport)) {
  base::WeakPtr<UpdateManager> weak = weak_factory_.GetWeakPtr();
  kestro_client_->RegisterConnectionStateCallback(
      [weak](const std::string& state) {
        if (weak) weak->OnConnectionStateChanged(state);
      });
  // The proxy is ours: its callbacks never outlive this object.
  group_monitor_->SetPropertyChangedCallback(
      [this](const std::string& name) { OnGroupMonitorPropertyChanged(name); });
  group_monitor_->SetNameOwnerChangedCallback(
      [this](const std::string& old_owner, const std::string& new_owner) {
        OnGroupMonitorOwnerChanged(old_owner, new_owner);
      });
  // Until the update engine reports idle, an update may be pending.
  set_update_required_(true);
}

UpdateManager::~UpdateManager() = default;

void UpdateManager::AttemptUpdate() {
  if (debug_build_) {
    update_engine_->AttemptUpdateWithUrl(kDebugUpdateUrl);
  } else {
    update_engine_->AttemptUpdate();
  }
}

void UpdateManager::OnConnectionStateChanged(const std::string& state) {
  if (state != kOnlineState) return;
  LOG(INFO) << "Detected online state. Attempting update ...";
  AttemptUpdate();
}

void UpdateManager::OnConfigurationChanged(
    const DeviceConfiguration& configuration) {
  if (configuration_ &&
      configuration_->api_environment() != configuration.api_environment()) {
    LOG(INFO) << "Detected API environment changed. Attempting update ...";
    AttemptUpdate();
  }
  configuration_ = configuration;
}

void UpdateManager::OnUpdateEngineStatus(const UpdateEngineStatus& status) {
  if (status.current_operation == kStatusUpdatedNeedReboot) {
    if (lost_) {
      LOG(INFO) << "Update installed while lost, rebooting immediately";
      Reboot();
    } else {
      CheckUpdateRequired();
    }
  } else if (status.current_operation == kStatusIdle) {
    LOG(INFO) << "Update engine status is now idle. Unsetting update_required.";
    set_update_required_(false);
  }
  UpdateCohortHint();
}

void UpdateManager::UpdateCohortHint() {
  if (!configuration_ || !configuration_->mesh_network().enabled() ||
      configuration_->mesh_network().root_node()) {
    return;
  }
  update_engine_->SetCohortHint(kCohortHintPrefix + root_software_version_);
}

void UpdateManager::CheckUpdateRequired() {
  if (!configuration_) {
    LOG(INFO) << "Configuration not available. Rebooting to install update.";
    Reboot();
    return;
  }
  ApiEnvironment environment =
      ApiEnvironment::FromDeviceConfiguration(*configuration_);
  // An environment without the management API's address or key (a custom
  // file that can't be read, missing credentials) can't be asked either.
  if (!environment.IsUsable()) {
    LOG(INFO) << "API environment " << environment.name()
              << " is not usable. Rebooting to install update.";
    Reboot();
    return;
  }
  std::string version;
  if (!sys_info_->GetVersion(&version)) {
    LOG(INFO) << "Can't read Quorvane version. Rebooting to install update.";
    Reboot();
    return;
  }
  std::string board;
  if (!sys_info_->GetLsbReleaseValue(SysInfoProvider::kBoardKey, &board)) {
    LOG(INFO) << "Can't read board name. Rebooting to install update.";
    Reboot();
    return;
  }
  const std::string url =
      JoinUrl(environment.GetOmbrelinUrl(),
              {"apSoftware", version, "boards", board, "status"});
  LOG(INFO) << "Checking update required with Ombrelin: " << url;
  base::WeakPtr<UpdateManager> weak = weak_factory_.GetWeakPtr();
  stavro::http::Get(
      url + "?" +
          stavro::http::EncodeFormData(
              {{kApiKeyParameter, environment.GetOmbrelinApiKey()}}),
      {}, transport_,
      [weak](stavro::http::RequestID id,
             std::unique_ptr<stavro::http::Response> response) {
        if (weak) weak->OnHttpSuccess(id, std::move(response));
      },
      [weak](stavro::http::RequestID id, const stavro::Error* error) {
        if (weak) weak->OnHttpError(id, error);
      });
}

void UpdateManager::OnHttpSuccess(
    stavro::http::RequestID /*request_id*/,
    std::unique_ptr<stavro::http::Response> response) {
  if (!response->IsSuccessful()) {
    LOG_LIMITED(WARNING) << "Unexpected response. Rebooting to install update. "
                         << LoggedText(response->GetStatusText());
    Reboot();
    return;
  }
  std::optional<nlohmann::json> json =
      stavro::http::ParseJsonResponse(response.get(), nullptr, nullptr);
  if (!json || !json->is_object()) {
    LOG_LIMITED(WARNING) << "Invalid response. Rebooting to install update. "
                         << LoggedText(response->GetData());
    Reboot();
    return;
  }
  auto member = json->find(kBlockingUpdateRequiredMember);
  const bool update_required =
      member != json->end() && member->is_boolean() && member->get<bool>();
  set_update_required_(update_required);
  LOG(INFO) << "Ombrelin says update_required=" << (update_required ? 1 : 0);
  if (update_required) {
    LOG(INFO) << "Rebooting as per Ombrelin's instruction to install update.";
    Reboot();
    return;
  }
  if (reboot_timer_->IsRunning()) {
    LOG(INFO) << "Reboot already scheduled, not doing anything.";
    return;
  }
  LOG(INFO) << "Update is installed. Scheduling idle-based reboot.";
  base::WeakPtr<UpdateManager> weak = weak_factory_.GetWeakPtr();
  reboot_timer_->Start(reboot_delay_, [weak]() {
    if (weak) weak->OnRebootDelayExpired();
  });
}

void UpdateManager::OnHttpError(stavro::http::RequestID /*request_id*/,
                                const stavro::Error* error) {
  LOG_LIMITED(WARNING)
      << "Cannot talk to Ombrelin. Rebooting to install update. "
      << "Error: " << LoggedText(error ? error->GetMessage() : std::string());
  Reboot();
}

void UpdateManager::OnRebootDelayExpired() {
  LOG(INFO) << "Reboot delay expired. Setting flag and attempting. "
            << "Current WAN idle = " << (wan_idle_ ? 1 : 0);
  reboot_delay_expired_ = true;
  if (wan_idle_) Reboot();
}

void UpdateManager::OnWanIdleChanged(bool idle) {
  wan_idle_ = idle;
  if (idle && reboot_delay_expired_) {
    LOG(INFO) << "Reboot is required and WAN just became idle; rebooting";
    Reboot();
  }
}

void UpdateManager::OnGroupMonitorPropertyChanged(const std::string& name) {
  if (name == GroupMonitorProxyInterface::kLostProperty) {
    const bool lost = group_monitor_->lost();
    if (lost == lost_) return;
    lost_ = lost;
    if (lost && (reboot_delay_expired_ || reboot_timer_->IsRunning())) {
      LOG(INFO) << "Node is lost, rebooting to install update";
      Reboot();
    }
  } else if (name == GroupMonitorProxyInterface::kRootSoftwareVersionProperty) {
    const std::string version = group_monitor_->root_software_version();
    if (version == root_software_version_) return;
    root_software_version_ = version;
    UpdateCohortHint();
  }
}

void UpdateManager::OnGroupMonitorOwnerChanged(const std::string& /*old_owner*/,
                                               const std::string& new_owner) {
  if (new_owner.empty()) lost_ = false;
}

void UpdateManager::Reboot() {
  sync();
  stavro::ErrorPtr error;
  if (!power_manager_->RequestRestart(kRestartReasonUpdate, &error)) {
    LOG(ERROR) << "Cannot reboot: "
               << (error ? error->GetMessage() : std::string());
  }
}

}  // namespace ap
}  // namespace quorvane
