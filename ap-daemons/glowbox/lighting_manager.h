// The one light of the device. Several parties want to show something at
// once (a client's operation in progress, set-up activity, the end of
// set-up, a WAN or mesh failure): each category holds a state with an
// optional time limit, and a fixed priority turns them into the one light
// state sent to the LED library. Exported as
// org.salvetto.ap.AudioVisual.Manager for the local API server and the
// group manager; the daemon feeds it the set-up and network conditions.

#ifndef AP_DAEMONS_GLOWBOX_LIGHTING_MANAGER_H_
#define AP_DAEMONS_GLOWBOX_LIGHTING_MANAGER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/base/timer.h"
#include "platform/base/weak_ptr.h"
#include "platform/stavro/dbus/async_event_sequencer.h"
#include "platform/stavro/error.h"

namespace dbus {
class Bus;
}  // namespace dbus

namespace stavro {
namespace dbus_utils {
class DBusObject;
class ExportedObjectManager;
}  // namespace dbus_utils
}  // namespace stavro

namespace quorvane {
namespace ap {

class LightingClient;

constexpr char kLightingManagerPath[] = "/org/salvetto/ap/AudioVisual/Manager";
constexpr char kLightingManagerInterface[] =
    "org.salvetto.ap.AudioVisual.Manager";

// Categories of timed states.
constexpr char kVoxCategory[] = "vox";
constexpr char kSetupActivityCategory[] = "setup_activity";
constexpr char kSetupCompleteCategory[] = "setup_complete";
constexpr char kWanFailureCategory[] = "wan_failure";

// Light states as the LED library numbers them.
enum LightState : uint32_t {
  kLightStateNoNetworkYet = 0,
  kLightStateNetworkOk = 1,
  kLightStateNetworkFailure = 2,
  kLightStateSetup = 3,
  kLightStateSetupActivity = 4,
  kLightStateOperationInProgress = 6,
};

class LightingManager {
 public:
  // |client| outlives the manager. Shows state 0 at once; for the first
  // 60 s a missing network still shows 0 rather than the failure state.
  explicit LightingManager(LightingClient* client);
  LightingManager(const LightingManager&) = delete;
  LightingManager& operator=(const LightingManager&) = delete;
  virtual ~LightingManager();

  // Exports the manager's object under |object_manager|.
  void RegisterAsync(stavro::dbus_utils::ExportedObjectManager* object_manager,
                     const std::shared_ptr<dbus::Bus>& bus,
                     stavro::dbus_utils::AsyncEventSequencer* sequencer);

  // The D-Bus methods. The argument of the first three is not used.
  virtual uint32_t SetOperationInProgress(uint32_t unused);
  virtual void SetOperationSucceeded(uint32_t unused);
  virtual void SetOperationFailed(uint32_t unused);
  // Only "setup_activity" and "vox" may be set from outside; |seconds| 0
  // means no time limit.
  virtual bool SetLedState(stavro::ErrorPtr* error, const std::string& category,
                           const std::string& state, uint32_t seconds);

  // For the daemon.
  void SetupCompleted();
  void SetSetupMode(bool setup_mode);
  void SetNetworkOk(bool network_ok);
  // Sends the current state again, with a transition, even when unchanged.
  void RefreshLightState();

  uint32_t light_state() const { return light_state_; }

 private:
  struct TimedState {
    std::string state;
    base::OneShotTimer timer;
  };

  void SetTimedState(const std::string& category, const std::string& state,
                     uint32_t seconds);
  bool IsActive(const std::string& category);
  uint32_t ComputeLightState();
  void UpdateLightState();

  LightingClient* client_;
  uint32_t operation_counter_ = 0;
  uint32_t light_state_ = kLightStateNoNetworkYet;
  bool setup_mode_ = false;
  bool network_ok_ = false;
  std::map<std::string, TimedState> categories_;
  std::unique_ptr<stavro::dbus_utils::DBusObject> dbus_object_;
  base::WeakPtrFactory<LightingManager> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_GLOWBOX_LIGHTING_MANAGER_H_
