// Attributes the kernel's tracked connections to the LAN and guest stations
// at their near end and keeps each station's running totals of bytes sent
// and received, in counter files that survive a restart of the daemon. The
// table is read every 15 s.

#ifndef AP_DAEMONS_MONITOR_CONNTRACK_METRICS_PROVIDER_H_
#define AP_DAEMONS_MONITOR_CONNTRACK_METRICS_PROVIDER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/monitor/metrics_provider.h"
#include "ap-daemons/monitor/parsers/conntrack_parser.h"
#include "ap-daemons/monitor/persistent_metrics.h"
#include "platform/base/time.h"
#include "platform/base/timer.h"

namespace base {
class Clock;
}  // namespace base

namespace quorvane {
namespace ap {

class Monitor;
class NetworkInterfaces;

class ConntrackMetricsProvider : public MetricsProvider {
 public:
  static constexpr char kDirectory[] = "/tmp/ap/monitor";
  static constexpr base::TimeDelta kRefreshInterval =
      base::TimeDelta::Seconds(15);
  static constexpr base::TimeDelta kReportInterval =
      base::TimeDelta::Seconds(60);

  // Counter files in the fixed directory; the kernel's table.
  ConntrackMetricsProvider(const std::vector<std::string>& interface_names,
                           Monitor* monitor);
  // Everything supplied (tests); |clock| null for the system's.
  ConntrackMetricsProvider(const std::string& directory,
                           std::unique_ptr<ConntrackParser> parser,
                           std::shared_ptr<NetworkInterfaces> interfaces,
                           const std::vector<std::string>& interface_names,
                           Monitor* monitor, base::Clock* clock = nullptr);
  ~ConntrackMetricsProvider() override;

  void Start() override;
  void Stop() override;
  void GetStationBytes(const StationBytesCallback& callback) override;
  uint64_t GetTotalBytes() override { return total_bytes_; }
  bool IsSupported() override;
  uint16_t GetBackhaulChangeCount() override { return backhaul_change_count_; }
  bool GetBackhaulState(std::string* state) override;
  bool SetBackhaulState(const std::string& state) override;

 private:
  void ResetRefreshTimer();
  void RefreshMetrics();

  std::unique_ptr<ConntrackParser> parser_;
  std::shared_ptr<NetworkInterfaces> network_interfaces_;
  Monitor* monitor_;
  base::Clock* clock_;
  const std::vector<std::string> interface_names_;
  PersistentMetrics sent_metrics_;
  PersistentMetrics received_metrics_;
  ConntrackFlowTable flows_;
  base::OneShotTimer refresh_timer_;
  bool started_ = false;
  base::Time last_report_time_;
  uint64_t total_bytes_ = 0;
  uint16_t backhaul_change_count_ = 0;
  std::string backhaul_state_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_CONNTRACK_METRICS_PROVIDER_H_
