#include "ap-daemons/glowbox/lighting_manager.h"

#include <utility>

#include "ap-daemons/glowbox/lighting_client.h"
#include "platform/base/logging.h"
#include "platform/dbus/object_path.h"
#include "platform/stavro/dbus/dbus_error.h"
#include "platform/stavro/dbus/dbus_object.h"

namespace quorvane {
namespace ap {

namespace {

constexpr char kInProgressState[] = "in_progress";
constexpr char kCompletedState[] = "completed";
constexpr uint32_t kOperationSeconds = 30;
constexpr uint32_t kSetupCompleteSeconds = 30;
constexpr uint32_t kWanFailureGraceSeconds = 60;

}  // namespace

LightingManager::LightingManager(LightingClient* client) : client_(client) {
  client_->SetState(light_state_);
  SetTimedState(kWanFailureCategory, "", kWanFailureGraceSeconds);
}

LightingManager::~LightingManager() = default;

void LightingManager::RegisterAsync(
    stavro::dbus_utils::ExportedObjectManager* object_manager,
    const std::shared_ptr<dbus::Bus>& bus,
    stavro::dbus_utils::AsyncEventSequencer* sequencer) {
  dbus_object_ = std::make_unique<stavro::dbus_utils::DBusObject>(
      object_manager, bus, dbus::ObjectPath(kLightingManagerPath));
  stavro::dbus_utils::DBusInterface* itf =
      dbus_object_->AddOrGetInterface(kLightingManagerInterface);
  itf->AddSimpleMethodHandler("SetOperationInProgress", this,
                              &LightingManager::SetOperationInProgress);
  itf->AddSimpleMethodHandler("SetOperationSucceeded", this,
                              &LightingManager::SetOperationSucceeded);
  itf->AddSimpleMethodHandler("SetOperationFailed", this,
                              &LightingManager::SetOperationFailed);
  itf->AddSimpleMethodHandlerWithError("SetLedState", this,
                                       &LightingManager::SetLedState);
  dbus_object_->RegisterAsync(
      sequencer->GetHandler("Manager.RegisterAsync() failed.", true));
}

uint32_t LightingManager::SetOperationInProgress(uint32_t /*unused*/) {
  const uint32_t operation = ++operation_counter_;
  SetTimedState(kVoxCategory, kInProgressState, kOperationSeconds);
  return operation;
}

void LightingManager::SetOperationSucceeded(uint32_t /*unused*/) {
  SetTimedState(kVoxCategory, kCompletedState, 0);
}

void LightingManager::SetOperationFailed(uint32_t /*unused*/) {
  SetTimedState(kVoxCategory, "", 0);
}

bool LightingManager::SetLedState(stavro::ErrorPtr* error,
                                  const std::string& category,
                                  const std::string& state, uint32_t seconds) {
  if (category != kSetupActivityCategory && category != kVoxCategory) {
    LOG(WARNING) << "Unexpected led state: " << category;
    stavro::Error::AddTo(error, stavro::errors::kDBusDomain,
                         stavro::dbus_utils::kDBusErrorInvalidArgs,
                         "Unexpected led state: " + category);
    return false;
  }
  SetTimedState(category, state, seconds);
  return true;
}

void LightingManager::SetupCompleted() {
  setup_mode_ = false;
  categories_[kWanFailureCategory].timer.Stop();
  SetTimedState(kSetupCompleteCategory, "", kSetupCompleteSeconds);
  RefreshLightState();
}

void LightingManager::SetSetupMode(bool setup_mode) {
  setup_mode_ = setup_mode;
  UpdateLightState();
}

void LightingManager::SetNetworkOk(bool network_ok) {
  network_ok_ = network_ok;
  if (network_ok) categories_[kWanFailureCategory].timer.Stop();
  UpdateLightState();
}

void LightingManager::RefreshLightState() {
  light_state_ = ComputeLightState();
  client_->SetStateWithTransition(light_state_, 0);
}

void LightingManager::SetTimedState(const std::string& category,
                                    const std::string& state,
                                    uint32_t seconds) {
  TimedState& entry = categories_[category];
  entry.state = state;
  if (seconds != 0) {
    base::WeakPtr<LightingManager> weak = weak_factory_.GetWeakPtr();
    entry.timer.Start(base::TimeDelta::Seconds(seconds), [weak] {
      if (weak) weak->UpdateLightState();
    });
  } else {
    entry.timer.Stop();
  }
  if (category == kVoxCategory && state == kCompletedState) {
    RefreshLightState();
  } else {
    UpdateLightState();
  }
}

bool LightingManager::IsActive(const std::string& category) {
  return categories_[category].timer.IsRunning();
}

uint32_t LightingManager::ComputeLightState() {
  if (IsActive(kVoxCategory)) return kLightStateOperationInProgress;
  if (setup_mode_ && IsActive(kSetupActivityCategory)) {
    return kLightStateSetupActivity;
  }
  if (setup_mode_) return kLightStateSetup;
  if (network_ok_) return kLightStateNetworkOk;
  if (IsActive(kSetupCompleteCategory)) return kLightStateNetworkOk;
  if (IsActive(kWanFailureCategory)) return kLightStateNoNetworkYet;
  return kLightStateNetworkFailure;
}

void LightingManager::UpdateLightState() {
  const uint32_t state = ComputeLightState();
  if (state == light_state_) return;
  light_state_ = state;
  client_->SetState(state);
}

}  // namespace ap
}  // namespace quorvane
