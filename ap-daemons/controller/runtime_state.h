// The controller's derived runtime state: which time-limited entries of the
// configuration are in force, the LAN and wireless switches and the mesh
// child's station mode, and the two timers that derive it again when a start
// or an expiration time of the configuration is reached.

#ifndef AP_DAEMONS_CONTROLLER_RUNTIME_STATE_H_
#define AP_DAEMONS_CONTROLLER_RUNTIME_STATE_H_

#include <cstdint>
#include <string>

#include "ap/proto/runtime_state.pb.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/callback.h"
#include "platform/base/clock.h"
#include "platform/base/time.h"
#include "platform/base/timer.h"
#include "platform/base/weak_ptr.h"

namespace quorvane {
namespace ap {

// Everything the derivation reads besides the configuration and the current
// runtime state.
struct RuntimeStateInputs {
  // The clock has been set from the network (SystemClockClient).
  bool network_time_known = false;
  // The wall clock.
  base::Time now;
  // The group monitor's "ConnectedToRoot" and "Lost"; false until reported.
  bool connected_to_root = false;
  bool lost = false;
  // The 15 second delay after a change of bridge mode is running.
  bool bridge_mode_delay_running = false;
};

// The sentinel of configuration times: the entry never expires.
inline constexpr int32_t kNeverExpires = -1;

// A configuration time (signed seconds since the Unix epoch) as wall-clock
// time.
base::Time ConfigurationTime(int32_t seconds);

// Whether an entry that ends at `expiration_time` is in force: always when it
// never expires; otherwise only with network time and `now` strictly before
// it.
bool IsInForce(int32_t expiration_time, const RuntimeStateInputs& inputs);

// Derives the runtime state for `configuration`, starting from `current`,
// whose event fields (WAN, leases, name servers, region override, channel
// 149, hostapd restarts) are kept. The five derived switches are always set.
// No side effects.
RuntimeState BuildRuntimeState(const DeviceConfiguration& configuration,
                               const RuntimeState& current,
                               const RuntimeStateInputs& inputs);

// Holds the current runtime state, publishes it when its bytes change and
// keeps the start and expiration timers armed for the configuration in
// force. The controller daemon owns one; `refresh` is its re-derivation and
// apply, which ends in SetCurrentDerived() again.
class RuntimeStateKeeper {
 public:
  // Called with the serialized state whenever it differs from what was
  // published before.
  using PublishCallback =
      base::RepeatingCallback<void(const std::string& serialized)>;

  // `clock` gives the wall clock and must outlive the keeper. The timers run
  // on the current thread's message loop.
  RuntimeStateKeeper(base::Clock* clock, base::RepeatingClosure refresh,
                     PublishCallback publish);
  RuntimeStateKeeper(const RuntimeStateKeeper&) = delete;
  RuntimeStateKeeper& operator=(const RuntimeStateKeeper&) = delete;
  ~RuntimeStateKeeper();

  const RuntimeState& current() const { return runtime_state_; }
  // Changes current() without publishing or re-arming anything: for an
  // event that reaches the settings and the property with the next apply.
  RuntimeState* mutable_current() { return &runtime_state_; }
  const std::string& serialized() const { return serialized_; }
  // The wall-clock time the derived fields of current() were derived for.
  base::Time derived_at() const { return derived_at_; }

  // Makes `state`, derived from `configuration` at `derived_at`, current:
  // publishes it when its bytes changed and re-arms both timers.
  void SetCurrentDerived(const DeviceConfiguration& configuration,
                         const RuntimeState& state, base::Time derived_at);
  // The same for a state whose derived fields were copied from current()
  // (an event changed only its event fields).
  void SetCurrent(const DeviceConfiguration& configuration,
                  const RuntimeState& state);

  const base::OneShotTimer& start_timer() const { return start_timer_; }
  const base::OneShotTimer& expiration_timer() const {
    return expiration_timer_;
  }

 private:
  void ScheduleStart(const DeviceConfiguration& configuration);
  void ScheduleExpiration(const DeviceConfiguration& configuration);
  void OnTimer();

  base::Clock* const clock_;
  base::RepeatingClosure refresh_;
  PublishCallback publish_;

  RuntimeState runtime_state_;
  std::string serialized_;
  base::Time derived_at_;

  base::OneShotTimer start_timer_;
  base::OneShotTimer expiration_timer_;

  base::WeakPtrFactory<RuntimeStateKeeper> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_CONTROLLER_RUNTIME_STATE_H_
