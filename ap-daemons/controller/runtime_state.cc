#include "ap-daemons/controller/runtime_state.h"

#include <optional>
#include <utility>

#include "ap-daemons/common/setup_network.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

namespace {

// Keeps the earliest of the times offered.
class Earliest {
 public:
  void Offer(base::Time time) {
    if (!earliest_ || time < *earliest_) earliest_ = time;
  }
  const std::optional<base::Time>& value() const { return earliest_; }

 private:
  std::optional<base::Time> earliest_;
};

}  // namespace

base::Time ConfigurationTime(int32_t seconds) {
  return base::Time::FromTimeT(static_cast<time_t>(seconds));
}

bool IsInForce(int32_t expiration_time, const RuntimeStateInputs& inputs) {
  if (expiration_time == kNeverExpires) return true;
  return inputs.network_time_known &&
         inputs.now < ConfigurationTime(expiration_time);
}

RuntimeState BuildRuntimeState(const DeviceConfiguration& configuration,
                               const RuntimeState& current,
                               const RuntimeStateInputs& inputs) {
  RuntimeState state = current;

  // A missing prioritized device or group set-up network reads as time 0,
  // which is never in force.
  state.set_enable_prioritized_device(
      IsInForce(configuration.has_prioritized_device()
                    ? configuration.prioritized_device().expiration_time()
                    : 0,
                inputs));

  // Entries are not merged: a MAC in force in both lists is listed twice.
  state.clear_blocked_station();
  for (const auto& entry : configuration.future_blocked_station()) {
    if (inputs.network_time_known &&
        inputs.now >= ConfigurationTime(entry.start_time()) &&
        IsInForce(entry.expiration_time(), inputs)) {
      state.add_blocked_station()->set_mac_address(entry.mac_address());
    }
  }
  for (const auto& entry : configuration.blocked_station()) {
    if (IsInForce(entry.expiration_time(), inputs))
      state.add_blocked_station()->set_mac_address(entry.mac_address());
  }

  state.set_enable_group_setup_network(
      IsInForce(configuration.has_group_setup_network()
                    ? configuration.group_setup_network().expiration_time()
                    : 0,
                inputs));

  const bool disconnected_mesh_child =
      !inputs.connected_to_root && configuration.mesh_network().enabled() &&
      !configuration.mesh_network().root_node() &&
      !IsSetupActive(configuration);
  if (disconnected_mesh_child) {
    state.set_disable_wireless_lan(true);
    state.set_disable_lan(inputs.bridge_mode_delay_running);
    state.set_enable_station_mode(
        configuration.enable_station_mode_recovery() && inputs.lost);
  } else {
    state.set_disable_wireless_lan(inputs.bridge_mode_delay_running);
    state.set_disable_lan(inputs.bridge_mode_delay_running);
    state.set_enable_station_mode(false);
  }
  return state;
}

RuntimeStateKeeper::RuntimeStateKeeper(base::Clock* clock,
                                       base::RepeatingClosure refresh,
                                       PublishCallback publish)
    : clock_(clock),
      refresh_(std::move(refresh)),
      publish_(std::move(publish)) {
  CHECK(clock_);
}

RuntimeStateKeeper::~RuntimeStateKeeper() = default;

void RuntimeStateKeeper::SetCurrentDerived(
    const DeviceConfiguration& configuration, const RuntimeState& state,
    base::Time derived_at) {
  derived_at_ = derived_at;
  SetCurrent(configuration, state);
}

void RuntimeStateKeeper::SetCurrent(const DeviceConfiguration& configuration,
                                    const RuntimeState& state) {
  runtime_state_ = state;
  std::string serialized;
  CHECK(runtime_state_.SerializeToString(&serialized));
  if (serialized != serialized_) {
    serialized_ = std::move(serialized);
    if (publish_) publish_(serialized_);
  }
  ScheduleStart(configuration);
  ScheduleExpiration(configuration);
}

void RuntimeStateKeeper::ScheduleStart(
    const DeviceConfiguration& configuration) {
  const base::Time now = clock_->Now();
  Earliest earliest;
  for (const auto& entry : configuration.future_blocked_station()) {
    const base::Time start = ConfigurationTime(entry.start_time());
    if (start > now) earliest.Offer(start);
  }
  // Without a candidate a running timer is left to fire: it re-derives an
  // unchanged state at worst.
  if (!earliest.value()) return;
  start_timer_.Start(
      *earliest.value() - now,
      base::BindWeak(weak_factory_.GetWeakPtr(), &RuntimeStateKeeper::OnTimer));
}

void RuntimeStateKeeper::ScheduleExpiration(
    const DeviceConfiguration& configuration) {
  Earliest earliest;
  // Only times still ahead when the state was derived are candidates. One
  // that passed since (during a long apply) gives delay 0 and re-derives at
  // once; one that had already passed belongs to an entry out of force, such
  // as an ended block of a station that another entry keeps blocked, and
  // would fire the timer again after every refresh.
  auto offer = [&](int32_t expiration_time) {
    if (expiration_time == kNeverExpires) return;
    const base::Time time = ConfigurationTime(expiration_time);
    if (time > derived_at_) earliest.Offer(time);
  };

  if (runtime_state_.enable_prioritized_device())
    offer(configuration.prioritized_device().expiration_time());
  for (const auto& blocked : runtime_state_.blocked_station()) {
    for (const auto& entry : configuration.blocked_station()) {
      if (entry.mac_address() == blocked.mac_address())
        offer(entry.expiration_time());
    }
    for (const auto& entry : configuration.future_blocked_station()) {
      if (entry.mac_address() == blocked.mac_address())
        offer(entry.expiration_time());
    }
  }
  if (runtime_state_.enable_group_setup_network())
    offer(configuration.group_setup_network().expiration_time());

  if (!earliest.value()) return;
  base::TimeDelta delay = *earliest.value() - clock_->Now();
  if (delay.is_negative()) delay = base::TimeDelta();
  expiration_timer_.Start(delay, base::BindWeak(weak_factory_.GetWeakPtr(),
                                                &RuntimeStateKeeper::OnTimer));
}

void RuntimeStateKeeper::OnTimer() {
  if (refresh_) refresh_();
}

}  // namespace ap
}  // namespace quorvane
