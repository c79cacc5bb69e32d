// Every 300 s, the link statistics of every authorized station of each
// access-point interface from an nl80211 station dump: one signal-strength
// metric point per station and, per interface with such stations, one
// WifiClientStats message uploaded as offline data.

#ifndef AP_DAEMONS_MONITOR_PLUGINS_NL80211_STATION_PLUGIN_H_
#define AP_DAEMONS_MONITOR_PLUGINS_NL80211_STATION_PLUGIN_H_

#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/monitor/periodic_plugin.h"
#include "platform/base/time.h"
#include "platform/base/weak_ptr.h"

namespace harrowgate {
namespace proto {
class WifiClientStats;
}  // namespace proto
}  // namespace harrowgate

namespace quorvane {
namespace ap {

class Nl80211Manager;
class Nl80211Station;
struct Nl80211Error;

class Nl80211StationPlugin : public PeriodicPlugin {
 public:
  static constexpr base::TimeDelta kInterval = base::TimeDelta::Seconds(300);
  static constexpr char kSignalStrengthMetric[] = "ap/network/signal_strength";

  explicit Nl80211StationPlugin(std::vector<std::string> interfaces);
  ~Nl80211StationPlugin() override;

 protected:
  void Run() override;

 private:
  void OnStation(harrowgate::proto::WifiClientStats* stats,
                 const std::string& interface_name,
                 const Nl80211Station& station);
  void OnStationsDone(harrowgate::proto::WifiClientStats* stats,
                      const std::string& interface_name,
                      const Nl80211Error* error);

  const std::vector<std::string> interfaces_;
  std::unique_ptr<Nl80211Manager> nl80211_manager_;
  base::WeakPtrFactory<Nl80211StationPlugin> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGINS_NL80211_STATION_PLUGIN_H_
