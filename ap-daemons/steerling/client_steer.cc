#include "ap-daemons/steerling/client_steer.h"

#include <cstdlib>
#include <utility>

#include "ap-daemons/common/nl80211_manager.h"
#include "ap-daemons/common/nl80211_station.h"
#include "ap-daemons/steerling/hostapd_interface.h"
#include "platform/base/callback.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"

namespace quorvane {
namespace ap {

namespace {

constexpr int kMaxLinkQuality = 100;
constexpr base::TimeDelta kMinimumPollInterval = base::TimeDelta::Seconds(1);
// IEEE 802.11 reason 5: the access point cannot handle all associated
// stations.
constexpr char kDisassociateReason[] = " reason=5";

base::TimeTicks Now() { return base::MessageLoop::current()->NowTicks(); }

}  // namespace

uint8_t LinkQualityMetric(int8_t signal_average_dbm) {
  if (signal_average_dbm < -kMaxLinkQuality) return 0;
  if (signal_average_dbm > 0) return kMaxLinkQuality;
  return static_cast<uint8_t>(signal_average_dbm + kMaxLinkQuality);
}

uint8_t ClampLinkQuality(int64_t value, const char* what) {
  if (value < 0 || value > kMaxLinkQuality) {
    const int64_t clamped = value < 0 ? 0 : kMaxLinkQuality;
    LOG(WARNING) << what << " " << value << " is outside 0.." << kMaxLinkQuality
                 << ", using " << clamped;
    return static_cast<uint8_t>(clamped);
  }
  return static_cast<uint8_t>(value);
}

base::TimeDelta ClampPollInterval(base::TimeDelta interval) {
  if (interval >= kMinimumPollInterval) return interval;
  LOG(WARNING) << "Poll interval " << interval << " is too short, using "
               << kMinimumPollInterval;
  return kMinimumPollInterval;
}

ClientSteer::ClientSteer(kestro::NetlinkManager* netlink_manager,
                         std::vector<std::string> steer_interfaces,
                         HostapdInterface* hostapd,
                         base::TimeDelta steer_interval,
                         base::TimeDelta poll_interval, uint8_t lqm_hysteresis,
                         bool is_root, uint8_t root_lqm_floor,
                         uint8_t child_lqm_floor,
                         std::unique_ptr<Nl80211Manager> nl80211)
    : Service(kName),
      netlink_manager_(netlink_manager),
      steer_interfaces_(std::move(steer_interfaces)),
      hostapd_(hostapd),
      steer_interval_(steer_interval),
      poll_interval_(ClampPollInterval(poll_interval)),
      lqm_hysteresis_(ClampLinkQuality(lqm_hysteresis, "LQM hysteresis")),
      is_root_(is_root),
      root_lqm_floor_(ClampLinkQuality(root_lqm_floor, "Root LQM floor")),
      child_lqm_floor_(ClampLinkQuality(child_lqm_floor, "Child LQM floor")),
      lqm_floor_(is_root ? root_lqm_floor_ : child_lqm_floor_),
      nl80211_(nl80211 ? std::move(nl80211)
                       : std::make_unique<Nl80211Manager>()) {
  CHECK(!steer_interfaces_.empty()) << "!steer_interfaces_.empty()";
}

ClientSteer::~ClientSteer() = default;

void ClientSteer::OnStart() {
  ArmPollTimer();
  LOG(INFO) << " Client Steer Started "
            << " lqm_floor=" << static_cast<int>(lqm_floor_)
            << " steer_interval=" << steer_interval_
            << " poll_interval=" << poll_interval_
            << " lqm_hysteresis=" << static_cast<int>(lqm_hysteresis_);
}

void ClientSteer::OnStop() {
  poll_timer_.Stop();
  stations_.clear();
  LOG(INFO) << " Client Steer Stopped ";
}

void ClientSteer::OnFlagChanged(const std::string& name,
                                const std::string& value) {
  int32_t number = 0;
  if (!ParseFlagInteger(value, &number)) {
    LOG_LIMITED(WARNING) << "Ignoring " << name << " value "
                         << base::Quoted(value);
    return;
  }
  if (name == "clientSteeringInterval") {
    steer_interval_ = base::TimeDelta::Seconds(number);
  } else if (name == "clientSteeringPollInterval") {
    poll_interval_ = ClampPollInterval(base::TimeDelta::Seconds(number));
  } else if (name == "clientSteeringRootLqmFloor") {
    root_lqm_floor_ = ClampLinkQuality(number, "Root LQM floor");
    if (is_root_) lqm_floor_ = root_lqm_floor_;
  } else if (name == "clientSteeringChildLqmFloor") {
    child_lqm_floor_ = ClampLinkQuality(number, "Child LQM floor");
    if (!is_root_) lqm_floor_ = child_lqm_floor_;
  } else if (name == "clientSteeringLqmHysteresis") {
    lqm_hysteresis_ = ClampLinkQuality(number, "LQM hysteresis");
  }
}

void ClientSteer::ArmPollTimer() {
  poll_timer_.Start(
      poll_interval_,
      base::BindWeak(weak_factory_.GetWeakPtr(), &ClientSteer::CheckAndSteer));
}

void ClientSteer::CheckAndSteer() {
  // Cycles start one poll interval apart whether or not the last one ended.
  ArmPollTimer();
  interface_index_ = 0;
  RequestStations();
}

void ClientSteer::RequestStations() {
  // An interface that does not exist (a radio that is down) is skipped, so
  // the others are still polled and pruning still happens.
  while (interface_index_ < steer_interfaces_.size()) {
    const std::string& name = steer_interfaces_[interface_index_];
    auto weak = weak_factory_.GetWeakPtr();
    const bool sent = nl80211_->GetStations(
        name, netlink_manager_,
        [weak](const Nl80211Station& station) {
          if (weak && station.IsAuthorized()) weak->HandleStation(station);
        },
        [weak](const Nl80211Error* error) {
          if (weak) weak->OnStationsDone(error);
        });
    if (sent) return;
    LOG(WARNING) << "Unable to get stations on interface: " << name;
    ++interface_index_;
  }
  PruneStations();
}

void ClientSteer::HandleStation(const Nl80211Station& station) {
  if (interface_index_ >= steer_interfaces_.size()) return;
  const MacAddress mac_address = station.GetMacAddress();
  StationSteerInfo& info = stations_[mac_address];
  const base::TimeTicks now = Now();
  info.last_seen_time = now;
  const int32_t index = static_cast<int32_t>(interface_index_);
  if (info.interface_index != index) {
    // New here: placed now, judged from its next dump on this interface.
    if (info.interface_index == -1) {
      info.last_steer_lqm.assign(steer_interfaces_.size(), 0);
    }
    info.interface_index = index;
    info.last_steer_time = now;
    return;
  }
  const uint8_t lqm =
      LinkQualityMetric(static_cast<int8_t>(station.GetSignalAverage()));
  const uint8_t last = info.last_steer_lqm[index];
  const base::TimeDelta elapsed = now - info.last_steer_time;
  VLOG(1) << mac_address.ToString() << " link_quality_metric "
          << static_cast<int>(lqm) << " last_steer_link_quality_metric "
          << static_cast<int>(last) << " time since last steer " << elapsed;
  if (lqm < lqm_floor_ && std::abs(lqm - last) > lqm_hysteresis_ &&
      elapsed > steer_interval_) {
    info.last_steer_time = now;
    info.last_steer_lqm[index] = lqm;
    LOG(INFO) << " Steer Client " << mac_address.ToString()
              << " link_quality_metric " << static_cast<int>(lqm)
              << " last_steer_link_quality_metric " << static_cast<int>(last);
    Disassociate(info.interface_index, mac_address);
  }
}

void ClientSteer::OnStationsDone(const Nl80211Error* error) {
  Nl80211Manager::LogError(error);
  ++interface_index_;
  RequestStations();
}

void ClientSteer::PruneStations() {
  const base::TimeTicks now = Now();
  for (auto it = stations_.begin(); it != stations_.end();) {
    if (now - it->second.last_seen_time > steer_interval_ * 2) {
      VLOG(1) << "Prune Station " << it->first.ToString();
      it = stations_.erase(it);
    } else {
      ++it;
    }
  }
}

void ClientSteer::Disassociate(int32_t interface_index,
                               const MacAddress& mac_address) {
  hostapd_->SendCommand(
      steer_interfaces_[interface_index],
      "DISASSOCIATE " + mac_address.ToString() + kDisassociateReason);
}

}  // namespace ap
}  // namespace quorvane
