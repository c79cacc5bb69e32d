// Once a minute, the per-rate counters the Wi-Fi driver keeps for one
// station of each wireless interface (packets and bytes sent, failed,
// retried and received at each MCS, bandwidth and guard interval, and at
// each legacy rate), uploaded as a WifiClientStats message of MCS
// histograms.

#ifndef AP_DAEMONS_MONITOR_PLUGINS_MCS_METRICS_PLUGIN_H_
#define AP_DAEMONS_MONITOR_PLUGINS_MCS_METRICS_PLUGIN_H_

#include <string>
#include <vector>

#include "ap-daemons/monitor/parsers/station_rate_tables.h"
#include "ap-daemons/monitor/periodic_plugin.h"
#include "platform/base/time.h"

namespace harrowgate {
namespace proto {
class McsHistogramStats;
}  // namespace proto
}  // namespace harrowgate

namespace quorvane {
namespace ap {

class McsMetricsPlugin : public PeriodicPlugin {
 public:
  static constexpr base::TimeDelta kInterval = base::TimeDelta::Seconds(60);
  static constexpr char kIeee80211DebugfsPath[] = "/sys/kernel/debug/ieee80211";

  // Reads the driver's debugfs under the filesystem root.
  McsMetricsPlugin();
  // Reads the ieee80211 tree at |debugfs_root| (tests).
  explicit McsMetricsPlugin(const std::string& debugfs_root);
  ~McsMetricsPlugin() override;

  // The nominal 802.11n/ac data rate of a cell, in kbit/s: |row| is
  // 10 x (streams - 1) + MCS, |column| the bandwidth (20, 40, 80, 160 MHz)
  // with the long and then the short guard interval.
  static int64_t CellBitrateKbps(int row, int column);

 protected:
  void Run() override;

 private:
  bool UploadStationStats(const std::string& interface_name,
                          const std::string& station_id,
                          const std::string& station_directory);
  void RecordMcsHistograms(const std::string& interface_name,
                           const std::string& station_id, StationWifiMode mode,
                           const std::vector<RateTable>& tables);
  // Sets the counters of one cell (|legacy|: legacy rate |row|) that are
  // not 0; whether any was.
  static bool SetHistogramFields(const std::vector<RateTable>& tables,
                                 size_t row, size_t column, bool legacy,
                                 harrowgate::proto::McsHistogramStats* stats);

  const std::string debugfs_root_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGINS_MCS_METRICS_PLUGIN_H_
