#include "ap-daemons/controller/cloud_registration_tracker.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "ap-daemons/common/upstart_client.h"
#include "ap/common/tessaly_proxy.h"
#include "platform/base/callback.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/rand_util.h"
#include "platform/stavro/http/http_request.h"

namespace quorvane {
namespace ap {

const char kFactoryResetEvent[] = "ap-factory-reset";

namespace {

constexpr char kStatusProperty[] = "Status";
constexpr char kCloudRegistrationJob[] = "tessaly";
constexpr char kFactoryResetPath[] = "apSoftware/factoryReset";
constexpr char kFactoryResetAllowed[] = "factoryResetAllowed";

}  // namespace

// static
base::TimeDelta CloudRegistrationTracker::RandomRetryDelay() {
  return base::TimeDelta::Minutes(30 + base::RandInt(0, 5));
}

CloudRegistrationTracker::CloudRegistrationTracker(
    org::salvetto::Tessaly::ObjectManagerProxy* object_manager, Hooks hooks,
    std::function<base::TimeDelta()> retry_delay, int upstart_timeout_ms)
    : object_manager_(object_manager),
      hooks_(std::move(hooks)),
      retry_delay_(std::move(retry_delay)),
      upstart_timeout_ms_(upstart_timeout_ms) {
  // The object manager dies with the daemon, after this tracker has dropped
  // its callbacks.
  object_manager_->SetManagerAddedCallback(
      [this](org::salvetto::Tessaly::ManagerProxy* manager) {
        OnTessalyManagerAdded(manager);
      });
  if (auto* manager = object_manager_->GetManagerProxy()) {
    OnTessalyManagerAdded(manager);
  }
}

CloudRegistrationTracker::~CloudRegistrationTracker() {
  object_manager_->SetManagerAddedCallback(nullptr);
  object_manager_->SetPropertyChangedCallback(nullptr);
}

void CloudRegistrationTracker::OnTessalyManagerAdded(
    org::salvetto::Tessaly::ManagerProxy* manager) {
  object_manager_->SetPropertyChangedCallback(
      [this](org::salvetto::Tessaly::ManagerProxy* proxy,
             const std::string& name) {
        OnTessalyPropertyChanged(proxy, name);
      });
  // The status present now is handled like a change.
  OnTessalyPropertyChanged(manager, kStatusProperty);
}

void CloudRegistrationTracker::OnTessalyPropertyChanged(
    org::salvetto::Tessaly::ManagerProxy* manager, const std::string& name) {
  if (name != kStatusProperty) return;
  const std::string status = manager->status();
  LOG(INFO) << "OnTessalyPropertyChanged: " << status;
  if (status == org::salvetto::Tessaly::kStatusInvalidCredentials) {
    if (!scourall_restart_pending_) CheckScourall(status);
    return;
  }
  if (status == org::salvetto::Tessaly::kStatusConnected) {
    // The daemon runs and is registered: nothing is left to retry.
    scourall_restart_pending_ = false;
    scourall_check_count_ = 0;
    retry_timer_.Stop();
  }
  if (hooks_.push_full_state) hooks_.push_full_state();
}

void CloudRegistrationTracker::CheckScourall(const std::string& reason) {
  ++scourall_check_count_;
  LOG(INFO) << "Checking scourall permission for: " << reason;
  ApiEnvironment environment = hooks_.current_environment();
  // An environment without the management API's address or key (an
  // unusable custom one) can't be asked; that counts as a refusal.
  if (!environment.values().count(api_environment::kOmbrelinUrlKey) ||
      !environment.values().count(api_environment::kOmbrelinApiKeyKey)) {
    LOG(WARNING) << "No management API in environment " << environment.name();
    ScheduleRestart();
    return;
  }
  const std::string url =
      environment.GetOmbrelinUrl() + kFactoryResetPath + "?" +
      stavro::http::EncodeFormData(
          {{"reason", reason + ":try" + std::to_string(scourall_check_count_)},
           {"key", environment.GetOmbrelinApiKey()},
           {"$outputDefaults", "true"}});
  auto weak = weak_factory_.GetWeakPtr();
  stavro::http::Get(
      url,
      {{stavro::http::request_header::kContentType,
        stavro::http::mime::kApplicationJson}},
      hooks_.http_transport(),
      base::BindWeak(weak, &CloudRegistrationTracker::OnCheckScourallSuccess),
      base::BindWeak(weak, &CloudRegistrationTracker::OnCheckScourallFailure));
}

void CloudRegistrationTracker::OnCheckScourallSuccess(
    stavro::http::RequestID /*request_id*/,
    std::unique_ptr<stavro::http::Response> response) {
  int status_code = 0;
  std::optional<nlohmann::json> json =
      stavro::http::ParseJsonResponse(response.get(), &status_code, nullptr);
  if (status_code != stavro::http::status_code::kOk || !json) {
    LOG(WARNING) << "Unexpected response from server";
    ScheduleRestart();
    return;
  }
  auto allowed = json->find(kFactoryResetAllowed);
  if (allowed == json->end() || !allowed->is_boolean()) {
    LOG(WARNING) << "Could not get factoryResetAllowed from response";
    ScheduleRestart();
    return;
  }
  if (allowed->get<bool>()) {
    InitiateScourall();
    return;
  }
  LOG(INFO) << "Scourall request rejected!";
  ScheduleRestart();
}

void CloudRegistrationTracker::OnCheckScourallFailure(
    stavro::http::RequestID /*request_id*/, const stavro::Error* error) {
  LOG(WARNING) << "Failed to check factoryReset: "
               << (error ? error->GetMessage() : std::string());
  retry_timer_.Start(retry_delay_(), [this]() { RetryCheckScourall("retry"); });
}

void CloudRegistrationTracker::RetryCheckScourall(const std::string& reason) {
  if (!scourall_restart_pending_) CheckScourall(reason);
}

void CloudRegistrationTracker::ScheduleRestart() {
  scourall_restart_pending_ = true;
  retry_timer_.Start(retry_delay_(), [this]() { RestartTessaly(); });
}

void CloudRegistrationTracker::RestartTessaly() {
  if (!scourall_restart_pending_) {
    LOG(INFO) << "Restart Tessaly cancelled";
    return;
  }
  scourall_restart_pending_ = false;
  UpstartClient(upstart_timeout_ms_).StopJob(kCloudRegistrationJob, true);
  StartCloudRegistrationJob();
}

void CloudRegistrationTracker::StartCloudRegistrationJob() {
  const std::string job = CloudRegistrationJob();
  LOG(INFO) << "Restart Tessaly";
  retry_timer_.Stop();
  stavro::ErrorPtr error;
  if (UpstartClient(upstart_timeout_ms_).StartJob(job, true, &error)) return;
  // The job came back on its own (or was never stopped): it runs, which is
  // all the start was for.
  if (error && error->HasError(stavro::errors::kDBusDomain,
                               UpstartClient::kAlreadyStartedError)) {
    LOG(INFO) << job << " is already running";
    return;
  }
  LOG(WARNING) << "Failed to start " << job << "; trying again later";
  retry_timer_.Start(retry_delay_(), [this]() { StartCloudRegistrationJob(); });
}

void CloudRegistrationTracker::InitiateScourall() {
  LOG(INFO) << "Initiate scourall";
  UpstartClient(upstart_timeout_ms_).EmitEvent(kFactoryResetEvent, {}, true);
}

}  // namespace ap
}  // namespace quorvane
