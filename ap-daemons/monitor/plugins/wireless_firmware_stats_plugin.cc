#include "ap-daemons/monitor/plugins/wireless_firmware_stats_plugin.h"

#include <utility>

#include "ap-daemons/monitor/monitor.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/metrics/metrics_library.h"

namespace quorvane {
namespace ap {

namespace {

// The enumeration of the samples: which counter moved.
constexpr int kCrashSample = 0;
constexpr int kWarmResetSample = 1;
constexpr int kColdResetSample = 2;
constexpr int kMaxSample = 3;

const char* MetricName(const std::string& phy) {
  if (phy == "phy0") return "AccessPoint.2400MhzRadio.";
  if (phy == "phy1") return "AccessPoint.5000MhzRadio.";
  if (phy == "phy2") return "AccessPoint.AuxRadio.";
  return nullptr;
}

}  // namespace

WirelessFirmwareStatsPlugin::WirelessFirmwareStatsPlugin(
    bool has_auxiliary_radio)
    : WirelessFirmwareStatsPlugin(
          has_auxiliary_radio,
          base::RootedPath(kIeee80211DebugfsPath).string()) {}

WirelessFirmwareStatsPlugin::WirelessFirmwareStatsPlugin(
    bool has_auxiliary_radio, const std::string& debugfs_root)
    : PeriodicPlugin(kInterval),
      has_auxiliary_radio_(has_auxiliary_radio),
      debugfs_root_(debugfs_root) {}

WirelessFirmwareStatsPlugin::~WirelessFirmwareStatsPlugin() = default;

void WirelessFirmwareStatsPlugin::Run() {
  std::map<std::string, FirmwareResetStats> current;
  ParseFirmwareResetStats(debugfs_root_, has_auxiliary_radio_, &current);
  ReportFirmwareEvents(current);
  // A phy missing now is forgotten: its next reading is a new baseline.
  previous_ = std::move(current);
}

void WirelessFirmwareStatsPlugin::ReportFirmwareEvents(
    const std::map<std::string, FirmwareResetStats>& current) {
  if (previous_.empty()) return;
  for (const auto& [phy, now] : current) {
    auto before = previous_.find(phy);
    if (before == previous_.end()) continue;
    // In 64 bits: two 32-bit counters can be further apart than 32 bits
    // hold.
    SendFirmwareEvents(
        phy, kCrashSample,
        int64_t{now.fw_crash_counter} - before->second.fw_crash_counter);
    SendFirmwareEvents(phy, kWarmResetSample,
                       int64_t{now.fw_warm_reset_counter} -
                           before->second.fw_warm_reset_counter);
    SendFirmwareEvents(phy, kColdResetSample,
                       int64_t{now.fw_cold_reset_counter} -
                           before->second.fw_cold_reset_counter);
  }
}

void WirelessFirmwareStatsPlugin::SendFirmwareEvents(const std::string& phy,
                                                     int sample,
                                                     int64_t count) {
  const char* name = MetricName(phy);
  if (!name) {
    LOG(WARNING) << "Unknown phy name: " << phy;
    return;
  }
  // A counter that fell (the driver was reloaded) reports nothing.
  if (count > kMaxEventsPerReading) {
    LOG(WARNING) << "Firmware counter of " << phy << " moved by " << count
                 << ", reporting " << kMaxEventsPerReading;
    count = kMaxEventsPerReading;
  }
  for (int64_t i = 0; i < count; ++i) {
    monitor()->metrics_library()->SendEnumToVIX(name, sample, kMaxSample);
  }
}

}  // namespace ap
}  // namespace quorvane
