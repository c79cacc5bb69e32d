// Decides every 15 minutes whether the WAN is idle compared with its usual
// traffic at this time of day, and publishes the answer as the WanIdle
// property, which the update manager waits for before it reboots.

#ifndef AP_DAEMONS_MONITOR_PLUGINS_WAN_IDLE_PLUGIN_H_
#define AP_DAEMONS_MONITOR_PLUGINS_WAN_IDLE_PLUGIN_H_

#include <cstdint>
#include <limits>
#include <string>

#include "ap-daemons/monitor/periodic_plugin.h"
#include "ap/common/traffic_level_monitor.h"

namespace base {
class Clock;
}  // namespace base

namespace stavro {
namespace dbus_utils {
template <typename T>
class ExportedProperty;
}  // namespace dbus_utils
}  // namespace stavro

namespace quorvane {
namespace ap {

class WanIdlePlugin : public PeriodicPlugin {
 public:
  static constexpr base::TimeDelta kInterval = base::TimeDelta::Minutes(15);
  // One bucket per run: a day of quarter-hours.
  static constexpr size_t kBucketCount = 96;
  static constexpr char kUsagePath[] = "/var/lib/ap/monitor/wan_idle_usage";

  // Averages in the fixed file, the system's clock.
  explicit WanIdlePlugin(stavro::dbus_utils::ExportedProperty<bool>* wan_idle);
  WanIdlePlugin(stavro::dbus_utils::ExportedProperty<bool>* wan_idle,
                const std::string& usage_path, base::Clock* clock);
  ~WanIdlePlugin() override;

 protected:
  void Run() override;

 private:
  static constexpr uint64_t kNoTotal = std::numeric_limits<uint64_t>::max();

  stavro::dbus_utils::ExportedProperty<bool>* wan_idle_;
  base::Clock* clock_;
  uint64_t last_total_bytes_ = kNoTotal;
  bool idle_ = true;
  TrafficLevelMonitor traffic_level_monitor_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGINS_WAN_IDLE_PLUGIN_H_
