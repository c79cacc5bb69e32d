// The per-station traffic source the monitor hands its plugins, and the
// mesh backhaul state that one plugin sets and another reports.

#ifndef AP_DAEMONS_MONITOR_METRICS_PROVIDER_H_
#define AP_DAEMONS_MONITOR_METRICS_PROVIDER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "ap/common/mac_address.h"

namespace quorvane {
namespace ap {

// Per station: (bytes received by the station, bytes sent by it).
using StationBytesMap = std::map<MacAddress, std::pair<uint64_t, uint64_t>>;

class MetricsProvider {
 public:
  using StationBytesCallback = std::function<void(const StationBytesMap&)>;

  virtual ~MetricsProvider() = default;

  virtual void Start() = 0;
  virtual void Stop() = 0;
  // Brings the totals up to date and hands them, for every station of the
  // station map, to |callback| before returning.
  virtual void GetStationBytes(const StationBytesCallback& callback) = 0;
  // Bytes, both directions, accounted since Start.
  virtual uint64_t GetTotalBytes() = 0;
  virtual bool IsSupported() = 0;
  virtual uint16_t GetBackhaulChangeCount() = 0;
  virtual bool GetBackhaulState(std::string* state) = 0;
  virtual bool SetBackhaulState(const std::string& state) = 0;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_METRICS_PROVIDER_H_
