// The monitor's own station map: the one writer of the salt and of the
// station records that the other daemons read through StationMap.
//
// For now it holds the salt and the expiry rule; loading at start, finding
// and adding records, saving and publishing the list come with the map's
// synchronisation.

#ifndef AP_DAEMONS_MONITOR_MUTABLE_STATION_MAP_H_
#define AP_DAEMONS_MONITOR_MUTABLE_STATION_MAP_H_

#include <cstdint>
#include <string>
#include <vector>

#include "ap-daemons/common/station_map.h"

namespace base {
class Clock;
}  // namespace base

namespace quorvane {
namespace ap {

class Monitor;
class Station;

class MutableStationMap : public StationMap {
 public:
  // A record not seen for this long, and not connected, is expired.
  static constexpr int64_t kExpirySeconds = 61 * 24 * 3600;
  static constexpr size_t kSaltLength = 16;

  // Files under the fixed monitor directory.
  explicit MutableStationMap(Monitor* monitor);
  // Files under |directory|; the wall clock from |clock| (tests).
  MutableStationMap(Monitor* monitor, const std::string& directory,
                    base::Clock* clock);
  ~MutableStationMap() override;

  bool IsMutable() const override;

  // Replaces and saves the salt. A salt of any length but 16 is refused
  // (false, warning); a salt that can't be saved stops the process, since
  // every identifier published afterwards would be wrong.
  bool SetSalt(const std::vector<uint8_t>& salt);

  // Set last-seen time, not connected, and last seen more than 61 days ago.
  bool IsExpired(const Station& station) const;

  // Asks for the list to be saved and published; the map does neither yet.
  void ScheduleSync() {}
  void SyncIfScheduled() {}

 private:
  Monitor* monitor_;
  base::Clock* clock_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_MUTABLE_STATION_MAP_H_
