// Running per-station traffic totals by band and direction, kept in six
// counter files so that they survive restarts, and reported every 300 s as
// metrics for the stations that had traffic.

#ifndef AP_DAEMONS_MONITOR_PLUGINS_STATION_USAGE_PLUGIN_H_
#define AP_DAEMONS_MONITOR_PLUGINS_STATION_USAGE_PLUGIN_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "ap-daemons/monitor/metrics_provider.h"
#include "ap-daemons/monitor/periodic_plugin.h"
#include "ap-daemons/monitor/persistent_metrics.h"
#include "platform/base/weak_ptr.h"

namespace quorvane {
namespace ap {

class Station;

class StationUsagePlugin : public PeriodicPlugin {
 public:
  static constexpr base::TimeDelta kInterval = base::TimeDelta::Seconds(300);
  static constexpr char kDirectory[] = "/tmp/ap/monitor";

  // Counter files in |directory| (the rooted kDirectory in the daemon).
  explicit StationUsagePlugin(const std::string& directory);
  ~StationUsagePlugin() override;

  // "station_monitor_bytes_<direction>-<band>".
  static std::string CounterFileName(const std::string& direction,
                                     const std::string& band);

 protected:
  void Run() override;
  void OnPeriodicStart() override;

 private:
  void OnInitialStationBytes(const StationBytesMap& station_bytes);
  void OnStationBytes(const StationBytesMap& station_bytes);
  // |station| is the record of |mac_address|.
  void RecordStationBytes(const MacAddress& mac_address,
                          const Station& station, const std::string& direction,
                          uint64_t delta);

  // (band, direction) -> totals per station.
  std::map<std::pair<std::string, std::string>,
           std::unique_ptr<PersistentMetrics>>
      total_counters_;
  StationBytesMap previous_counters_;
  base::WeakPtrFactory<StationUsagePlugin> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGINS_STATION_USAGE_PLUGIN_H_
