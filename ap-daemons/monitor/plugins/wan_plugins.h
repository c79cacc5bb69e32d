// Three small watchers of the WAN port wan0: its address, gateway and link
// speed as cloud state (with a daily sample of whether the address is a
// private one), its byte counters as metrics every 15 s, and its queueing
// statistics in the verbose log every 15 s. They always look at wan0,
// whatever interface the runtime state names.

#ifndef AP_DAEMONS_MONITOR_PLUGINS_WAN_PLUGINS_H_
#define AP_DAEMONS_MONITOR_PLUGINS_WAN_PLUGINS_H_

#include <string>
#include <vector>

#include "ap-daemons/monitor/periodic_plugin.h"
#include "ap-daemons/monitor/plugin.h"
#include "ap/common/network_interfaces.h"
#include "platform/base/weak_ptr.h"

namespace quorvane {
namespace ap {

struct WanIpConfiguration;

class WanMonitorPlugin : public Plugin {
 public:
  static constexpr char kWanStateKey[] = "_apState._wan";

  WanMonitorPlugin();
  ~WanMonitorPlugin() override;

  void Start() override;
  void Stop() override;
  void ReportDailyMetrics() override;

 private:
  void OnWanIpConfigurationChanged(const WanIpConfiguration& configuration);
  void UpdateWanState();

  std::string wan_ip_address_;
  std::string wan_gateway_;
  base::WeakPtrFactory<WanMonitorPlugin> weak_factory_{this};
};

class WanUsagePlugin : public PeriodicPlugin {
 public:
  static constexpr base::TimeDelta kInterval = base::TimeDelta::Seconds(15);

  WanUsagePlugin();
  ~WanUsagePlugin() override;

 protected:
  void Run() override;

 private:
  InterfaceMetrics wan_metrics_;
};

class TrafficControlMetricsPlugin : public PeriodicPlugin {
 public:
  static constexpr base::TimeDelta kInterval = base::TimeDelta::Seconds(15);

  TrafficControlMetricsPlugin();
  ~TrafficControlMetricsPlugin() override;

 protected:
  void Run() override;
};

// The items of tc's "-s qdisc show" output worth logging: "Qdisc: <kind>"
// for every queueing discipline and "(Bytes/Pkts): <bytes>/<packets>" for
// every statistics line.
std::vector<std::string> ParseTcOutput(const std::string& output);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGINS_WAN_PLUGINS_H_
