// Learns what kind of device a LAN station is from its UPnP description.
// Every minute it asks the local SSDP daemon for the root devices heard on
// the LAN, matches each description URL to a station by the URL's address,
// fetches the description and keeps five of the device's attributes in the
// station record. A station's description is fetched at most once a day,
// and at most three per pass.

#ifndef AP_DAEMONS_MONITOR_PLUGINS_SSDP_PLUGIN_H_
#define AP_DAEMONS_MONITOR_PLUGINS_SSDP_PLUGIN_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ap-daemons/monitor/periodic_plugin.h"
#include "ap/common/mac_address.h"
#include "platform/base/time.h"
#include "platform/base/weak_ptr.h"

namespace stavro {
class Error;
namespace http {
class Response;
class Transport;
}  // namespace http
}  // namespace stavro

namespace quorvane {
namespace ap {

class MiniSsdpdClient;
struct SsdpService;

class SsdpPlugin : public PeriodicPlugin {
 public:
  static constexpr base::TimeDelta kInterval = base::TimeDelta::Seconds(60);
  static constexpr base::TimeDelta kHttpTimeout = base::TimeDelta::Seconds(10);
  static constexpr base::TimeDelta kRefetchInterval =
      base::TimeDelta::Hours(24);
  static constexpr int kMaxRequestsPerPass = 3;
  // A description larger than this is refused: LAN devices can't make the
  // monitor hold more.
  static constexpr size_t kMaxDescriptionSize = 1024 * 1024;

  // Sets the transport's time-out and response size limit.
  SsdpPlugin(std::shared_ptr<stavro::http::Transport> transport,
             std::unique_ptr<MiniSsdpdClient> client);
  ~SsdpPlugin() override;

  // A location URL taken apart: the device's address, and the URL that is
  // fetched, put together again from the parts that were checked.
  struct Location {
    std::string host;  // an IPv4 literal
    std::string url;
  };
  // Parses an "http://" or "https://" URL (scheme in lower case) whose host
  // is an IPv4 address literal, with an optional decimal port and no user
  // information. Anything else (a host name, an '@' before the path, a bad
  // port, blanks or control characters) is refused.
  static bool ParseLocation(const std::string& url, Location* location);

 protected:
  void Run() override;

 private:
  void OnServicesFound(const std::vector<SsdpService>& services);
  void OnDescriptionReceived(const MacAddress& mac_address,
                             std::unique_ptr<stavro::http::Response> response);
  void OnDescriptionFailed(const MacAddress& mac_address,
                           const stavro::Error* error);

  std::shared_ptr<stavro::http::Transport> transport_;
  std::unique_ptr<MiniSsdpdClient> client_;
  // Locations refused and already logged, so a device announcing one every
  // minute logs it once.
  std::set<std::string> refused_locations_;
  // When each station's description was last asked for, for the stations
  // the station map holds.
  std::map<MacAddress, base::Time> last_fetch_times_;
  uint64_t fetch_removals_seen_ = 0;

  base::WeakPtrFactory<SsdpPlugin> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGINS_SSDP_PLUGIN_H_
