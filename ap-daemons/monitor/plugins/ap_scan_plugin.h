// The radio neighbourhood survey: once per scan cycle it measures how busy
// and how noisy the channels around the access point are (the operating
// channel of each radio, and other channels through short off-channel
// dwells), which neighbouring access points the auxiliary radio hears, and
// uploads it all as one scan report, with per-band noise-floor and
// utilisation metrics.

#ifndef AP_DAEMONS_MONITOR_PLUGINS_AP_SCAN_PLUGIN_H_
#define AP_DAEMONS_MONITOR_PLUGINS_AP_SCAN_PLUGIN_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <string>

#include "ap-daemons/monitor/periodic_plugin.h"
#include "platform/base/weak_ptr.h"
#include "platform/kestro/netlink_manager.h"

namespace tolvane {
namespace ap {
namespace logs {
class Report;
}  // namespace logs
}  // namespace ap
}  // namespace tolvane

namespace quorvane {
namespace ap {

class WirelessNetworkScanner;
class WlanInterface;

class ApScanPlugin : public PeriodicPlugin {
 public:
  // A new cycle never starts within this time of an open cycle's start.
  static constexpr base::TimeDelta kCycleGuard = base::TimeDelta::Seconds(600);
  static constexpr int kDefaultScanIntervalSeconds = 300;

  // |scan_frequency_mhz| 0 scans every channel the auxiliary radio supports.
  ApScanPlugin(const std::string& aux_radio_name, uint32_t scan_frequency_mhz,
               int32_t scan_interval_seconds, bool aux_radio_present,
               bool mesh_enabled);
  ~ApScanPlugin() override;

  // The watched radios, by name.
  const std::map<std::string, std::unique_ptr<WlanInterface>>& wlan_interfaces()
      const {
    return wlan_interfaces_;
  }

 protected:
  void Run() override;
  void OnPeriodicStart() override;

 private:
  // Where the open cycle stands; completions that arrive in another phase,
  // or belong to an earlier cycle, are ignored.
  enum class Phase { kIdle, kOperatingLoad, kScan, kOffChannelLoad };

  void CreateReport();
  void FetchOperatingChannelLoad();
  void OnFetchOperatingChannelLoadDone(uint64_t cycle, int status);
  void OnScanResult(const kestro::Nl80211Message& message);
  void OnScanDone(kestro::NetlinkManager::AuxiliaryMessageType type,
                  const kestro::NetlinkMessage* message);
  void FetchOffChannelLoad();
  void OnFetchOffChannelLoadDone(uint64_t cycle, int status);
  void FillAndUploadScanResults();
  void FillScanResults();
  void UploadReport();
  void RecordChannelMetrics();
  void ResetSurveyCounters();
  void ClearReport();
  bool HasAuxRadio() const;

  const std::string aux_radio_name_;
  const uint32_t scan_frequency_;
  std::map<std::string, std::unique_ptr<WlanInterface>> wlan_interfaces_;
  int64_t next_scan_time_ = 0;  // microseconds since the epoch
  std::unique_ptr<tolvane::ap::logs::Report> report_;
  int pending_interfaces_ = 0;
  std::unique_ptr<WirelessNetworkScanner> scanner_;
  uint64_t cycle_ = 0;
  Phase phase_ = Phase::kIdle;

  base::WeakPtrFactory<ApScanPlugin> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGINS_AP_SCAN_PLUGIN_H_
