// Follows hostapd's station events on the access-point interfaces: how
// hostapd's steering of stations between interfaces turns out (and how long
// the station took to connect), how long stations stay connected, and the
// client-taxonomy signature hostapd reports, which goes into the station
// record.

#ifndef AP_DAEMONS_MONITOR_PLUGINS_HOSTAPD_PLUGIN_H_
#define AP_DAEMONS_MONITOR_PLUGINS_HOSTAPD_PLUGIN_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/monitor/parsers/hostapd_monitor.h"
#include "ap-daemons/monitor/plugin.h"
#include "ap/common/mac_address.h"
#include "platform/base/time.h"
#include "platform/base/weak_ptr.h"

namespace base {
class Clock;
}  // namespace base

namespace quorvane {
namespace ap {

class HostapdPlugin : public Plugin {
 public:
  using MonitorFactory = std::function<std::unique_ptr<HostapdMonitor>(
      HostapdEventCallback callback, const std::string& control_directory,
      const std::string& interface_name)>;

  static constexpr char kControlDirectory[] = "/var/run/hostapd/";
  // How long a steered or not-steered station has to connect.
  static constexpr base::TimeDelta kAssociationTimeout =
      base::TimeDelta::Seconds(60);
  // When a connected station that was steered away is looked at again.
  static constexpr base::TimeDelta kRoamingCheckDelay =
      base::TimeDelta::Seconds(30);
  // A station's taxonomy signature is taken at most once per this time.
  static constexpr base::TimeDelta kTaxonomyInterval =
      base::TimeDelta::Hours(24);

  // Real hostapd monitors, the system's clock.
  explicit HostapdPlugin(std::vector<std::string> interfaces);
  HostapdPlugin(std::vector<std::string> interfaces, MonitorFactory factory,
                base::Clock* clock = nullptr);
  ~HostapdPlugin() override;

  void Start() override;
  void Stop() override;

  // One event of the monitor of |interface_name|.
  void HostapdCallback(const std::string& interface_name, HostapdEventType type,
                       const std::string& station,
                       const std::vector<std::string>& arguments);

 private:
  enum class SteeringState { kConnected, kSteered, kNotSteered };
  struct StationSteeringInfo {
    std::string interface_name;
    base::Time time;
    SteeringState state;
    std::string reason;
  };

  void OnConnected(const std::string& interface_name, const MacAddress& mac,
                   const std::string& station);
  void OnDisconnected(const MacAddress& mac, const std::string& station);
  void OnSteering(const std::string& interface_name, const MacAddress& mac,
                  const std::string& station);
  void OnNoSteering(const std::string& interface_name, const MacAddress& mac,
                    const std::string& station, const std::string& reason);
  void OnTaxonomy(const MacAddress& mac, const std::string& signature);
  // 60 s after a steering or no-steering event.
  void CheckAssociation(MacAddress mac);
  // 30 s after a connected station was steered away from |interface_name|.
  void CheckSteeredRoaming(MacAddress mac, std::string interface_name);

  void SendEnum(const std::string& name, int sample);
  void SendSparse(const std::string& name, int sample);
  // Whole seconds since |time|.
  int SecondsSince(base::Time time);

  const std::vector<std::string> interfaces_;
  MonitorFactory monitor_factory_;
  base::Clock* clock_;
  std::map<MacAddress, StationSteeringInfo> steering_stations_;
  std::vector<std::unique_ptr<HostapdMonitor>> monitors_;
  // When each station's signature was last taken, for the stations the
  // station map holds.
  std::map<MacAddress, base::Time> taxonomy_times_;
  uint64_t taxonomy_removals_seen_ = 0;

  base::WeakPtrFactory<HostapdPlugin> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGINS_HOSTAPD_PLUGIN_H_
