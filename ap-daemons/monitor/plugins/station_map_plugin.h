// The cloud command that turns station identifiers, as published in
// _apState._stations, back into MAC addresses.

#ifndef AP_DAEMONS_MONITOR_PLUGINS_STATION_MAP_PLUGIN_H_
#define AP_DAEMONS_MONITOR_PLUGINS_STATION_MAP_PLUGIN_H_

#include "ap-daemons/monitor/plugin.h"
#include "platform/base/weak_ptr.h"

namespace org {
namespace salvetto {
namespace Tessaly {
class CommandProxyInterface;
}  // namespace Tessaly
}  // namespace salvetto
}  // namespace org

namespace quorvane {
namespace ap {

class StationMapPlugin : public Plugin {
 public:
  static constexpr char kCommandName[] = "_apInsights._getStationMacAddresses";

  StationMapPlugin();
  ~StationMapPlugin() override;

  void Start() override;
  void Stop() override;

 private:
  void OnGetStationMacAddresses(
      org::salvetto::Tessaly::CommandProxyInterface* command);

  base::WeakPtrFactory<StationMapPlugin> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGINS_STATION_MAP_PLUGIN_H_
