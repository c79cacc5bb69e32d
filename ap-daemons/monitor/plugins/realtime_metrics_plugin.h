// The current traffic rates the phone application shows while it is open:
// of the WAN link and of every station, sampled every 5 s and answered at
// once from the last two samples.

#ifndef AP_DAEMONS_MONITOR_PLUGINS_REALTIME_METRICS_PLUGIN_H_
#define AP_DAEMONS_MONITOR_PLUGINS_REALTIME_METRICS_PLUGIN_H_

#include <cstdint>
#include <functional>
#include <map>
#include <vector>
#include <memory>

#include "ap-daemons/monitor/metrics_provider.h"
#include "ap-daemons/monitor/periodic_plugin.h"
#include "ap/common/mac_address.h"
#include "platform/base/time.h"
#include "platform/base/weak_ptr.h"
#include "platform/stavro/variant_dictionary.h"

namespace base {
class Clock;
}  // namespace base

namespace org {
namespace salvetto {
namespace Tessaly {
class CommandProxyInterface;
}  // namespace Tessaly
}  // namespace salvetto
}  // namespace org

namespace quorvane {
namespace ap {

class InterfaceMetrics;

// The last two byte-counter samples of every station.
class StationSpeedMonitor {
 public:
  // Per station, bytes per second over the last two samples.
  using SpeedCallback = std::function<void(
      const MacAddress& mac_address, uint64_t sent_rate,
      uint64_t received_rate)>;

  StationSpeedMonitor();
  virtual ~StationSpeedMonitor();

  virtual void AddSample(base::Time time, const MacAddress& mac_address,
                         uint64_t sent, uint64_t received);
  // In address order, for every station with two samples at least a
  // second apart (a wall clock stepped back leaves none). A counter below
  // its previous sample was reset: its rate is 0 for that pair.
  virtual void GetStationSpeeds(base::Time time,
                                const SpeedCallback& callback) const;

 private:
  struct Sample {
    base::Time time;
    uint64_t sent = 0;
    uint64_t received = 0;
  };
  struct Entry {
    Sample previous;
    Sample current;
  };
  std::map<MacAddress, Entry> entries_;
};

class RealtimeMetricsPlugin : public PeriodicPlugin {
 public:
  static constexpr base::TimeDelta kInterval = base::TimeDelta::Seconds(5);
  static constexpr char kGetRealtimeMetrics[] =
      "_apInsights._getRealtimeMetrics";
  static constexpr char kGetInstantaneousPerClientSpeed[] =
      "_apInsights._getInstantaneousPerClientSpeed";
  static constexpr char kGetInstantaneousWanSpeed[] =
      "_apInsights._getInstantaneousWanSpeed";

  // |has_wan|: the runtime state names a WAN interface.
  explicit RealtimeMetricsPlugin(bool has_wan, base::Clock* clock = nullptr);
  ~RealtimeMetricsPlugin() override;

 protected:
  void Run() override;
  void OnPeriodicStart() override;

 private:
  void HandleCommand(org::salvetto::Tessaly::CommandProxyInterface* command);
  void OnStationBytes(const StationBytesMap& station_bytes);
  void UpdateWanSpeed();
  void AddStationSpeed(std::vector<stavro::VariantDictionary>* stations,
                       const MacAddress& mac_address, uint64_t sent_rate,
                       uint64_t received_rate);

  base::Clock* const clock_;
  StationSpeedMonitor speed_monitor_;
  const bool has_wan_;
  bool commands_registered_ = false;
  uint64_t previous_wan_tx_bytes_ = 0;
  uint64_t previous_wan_rx_bytes_ = 0;
  uint64_t uplink_rate_ = 0;
  uint64_t downlink_rate_ = 0;
  std::unique_ptr<InterfaceMetrics> wan_metrics_;
  base::WeakPtrFactory<RealtimeMetricsPlugin> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGINS_REALTIME_METRICS_PLUGIN_H_
