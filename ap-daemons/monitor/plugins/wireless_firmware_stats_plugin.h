// Once an hour, the Wi-Fi firmware's crash and reset counters of each
// radio, compared with the hour before: one enumerated usage sample per
// new event. The first reading after a start is the baseline.

#ifndef AP_DAEMONS_MONITOR_PLUGINS_WIRELESS_FIRMWARE_STATS_PLUGIN_H_
#define AP_DAEMONS_MONITOR_PLUGINS_WIRELESS_FIRMWARE_STATS_PLUGIN_H_

#include <cstdint>
#include <map>
#include <string>

#include "ap-daemons/monitor/parsers/firmware_reset_stats.h"
#include "ap-daemons/monitor/periodic_plugin.h"
#include "platform/base/time.h"

namespace quorvane {
namespace ap {

class WirelessFirmwareStatsPlugin : public PeriodicPlugin {
 public:
  static constexpr base::TimeDelta kInterval = base::TimeDelta::Hours(1);
  static constexpr char kIeee80211DebugfsPath[] = "/sys/kernel/debug/ieee80211";
  // Samples of one counter sent for one reading at most: a counter that
  // jumps by billions (a driver reporting garbage) must not hold the loop.
  static constexpr int64_t kMaxEventsPerReading = 1000;

  // Reads the driver's debugfs under the filesystem root.
  explicit WirelessFirmwareStatsPlugin(bool has_auxiliary_radio);
  // Reads the ieee80211 tree at |debugfs_root| (tests).
  WirelessFirmwareStatsPlugin(bool has_auxiliary_radio,
                              const std::string& debugfs_root);
  ~WirelessFirmwareStatsPlugin() override;

 protected:
  void Run() override;

 private:
  void ReportFirmwareEvents(
      const std::map<std::string, FirmwareResetStats>& current);
  void SendFirmwareEvents(const std::string& phy, int sample, int64_t count);

  const bool has_auxiliary_radio_;
  const std::string debugfs_root_;
  std::map<std::string, FirmwareResetStats> previous_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGINS_WIRELESS_FIRMWARE_STATS_PLUGIN_H_
