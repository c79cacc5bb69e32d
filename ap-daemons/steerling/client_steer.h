// Client steering: every poll interval, dumps the stations of each radio
// interface over nl80211 and asks hostapd to disassociate an authorized
// station whose link quality stays below the floor of the node's role, so
// that the client associates anew. Each station is steered at most once a
// steer interval, and again on one interface only when its link quality has
// moved by more than the hysteresis since the last steer there.

#ifndef AP_DAEMONS_STEERLING_CLIENT_STEER_H_
#define AP_DAEMONS_STEERLING_CLIENT_STEER_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/common/nl80211_manager.h"
#include "ap-daemons/steerling/service.h"
#include "ap/common/mac_address.h"
#include "platform/base/time.h"
#include "platform/base/timer.h"
#include "platform/base/weak_ptr.h"

namespace quorvane {
namespace ap {

class HostapdInterface;

// Link quality 0..100 from an average signal in dBm; 0 dBm (no average
// reported) gives 100.
uint8_t LinkQualityMetric(int8_t signal_average_dbm);

// A link-quality floor or hysteresis outside 0..100 is brought to the
// nearest bound with a warning naming |what|.
uint8_t ClampLinkQuality(int64_t value, const char* what);

// Poll intervals below one second would make cycles follow each other
// without pause; they are raised to one second with a warning.
base::TimeDelta ClampPollInterval(base::TimeDelta interval);

class ClientSteer : public Service {
 public:
  static constexpr char kName[] = "clientSteering";

  struct StationSteerInfo {
    int32_t interface_index = -1;
    base::TimeTicks last_steer_time;
    base::TimeTicks last_seen_time;
    std::vector<uint8_t> last_steer_lqm;
  };

  // |nl80211| defaults to the real requests; tests hand a scripted one.
  ClientSteer(kestro::NetlinkManager* netlink_manager,
              std::vector<std::string> steer_interfaces,
              HostapdInterface* hostapd, base::TimeDelta steer_interval,
              base::TimeDelta poll_interval, uint8_t lqm_hysteresis,
              bool is_root, uint8_t root_lqm_floor, uint8_t child_lqm_floor,
              std::unique_ptr<Nl80211Manager> nl80211 = nullptr);
  ~ClientSteer() override;

  void OnFlagChanged(const std::string& name,
                     const std::string& value) override;

  // One poll cycle; runs from the poll timer.
  void CheckAndSteer();

  const std::map<MacAddress, StationSteerInfo>& stations() const {
    return stations_;
  }
  uint8_t lqm_floor() const { return lqm_floor_; }
  uint8_t root_lqm_floor() const { return root_lqm_floor_; }
  uint8_t lqm_hysteresis() const { return lqm_hysteresis_; }
  base::TimeDelta poll_interval() const { return poll_interval_; }
  base::TimeDelta steer_interval() const { return steer_interval_; }

 protected:
  void OnStart() override;
  void OnStop() override;

 private:
  void ArmPollTimer();
  void RequestStations();
  void HandleStation(const Nl80211Station& station);
  void OnStationsDone(const Nl80211Error* error);
  void PruneStations();
  void Disassociate(int32_t interface_index, const MacAddress& mac_address);

  kestro::NetlinkManager* const netlink_manager_;
  const std::vector<std::string> steer_interfaces_;
  HostapdInterface* const hostapd_;
  base::TimeDelta steer_interval_;
  base::TimeDelta poll_interval_;
  uint8_t lqm_hysteresis_;
  const bool is_root_;
  uint8_t root_lqm_floor_;
  uint8_t child_lqm_floor_;
  uint8_t lqm_floor_;

  std::unique_ptr<Nl80211Manager> nl80211_;
  std::map<MacAddress, StationSteerInfo> stations_;
  size_t interface_index_ = 0;
  base::OneShotTimer poll_timer_;

  base::WeakPtrFactory<ClientSteer> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_STEERLING_CLIENT_STEER_H_
