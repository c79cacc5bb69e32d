#ifndef AP_DAEMONS_COMMON_STATION_MAP_H_
#define AP_DAEMONS_COMMON_STATION_MAP_H_

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ap/common/file_change_monitor.h"
#include "ap/common/mac_address.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/weak_ptr.h"

namespace quorvane {
namespace ap {

// The monitor's station records and the salt of station identifiers, read
// from the files the monitor writes. A station identifier is the upper-case
// hexadecimal SHA-256 digest of the salt followed by the station's MAC
// address as 12 lower-case hexadecimal digits.
//
// A read-only map loads the salt on first use and re-reads it whenever the
// salt file changes; it fills its cache of records on the first reverse
// lookup that misses (or on Reload) and refreshes it on later misses. The
// monitor's writable map derives from this class.
class StationMap {
 public:
  using StationCallback = std::function<void(const Station&)>;

  static constexpr char kMonitorDirectory[] = "/var/lib/ap/monitor";
  static constexpr char kSaltFileName[] = "station_id_salt";
  static constexpr char kStationMapFileName[] = "station_map";

  // Files under kMonitorDirectory (below the filesystem root). Reads
  // nothing yet.
  StationMap();
  // Files under |directory|.
  explicit StationMap(const std::string& directory);
  virtual ~StationMap();
  StationMap(const StationMap&) = delete;
  StationMap& operator=(const StationMap&) = delete;

  virtual bool IsMutable() const;
  // Re-reads the salt file (a read-only map starts watching it first).
  // False when the file can't be read or is empty.
  virtual bool LoadEncryptionSalt();
  // Starts re-reading the salt whenever its file changes; does nothing when
  // already watching.
  virtual void WatchStationMapFile();
  // Reads and parses the station file into |stations|.
  virtual bool LoadStations(StationList* stations);

  // Replaces the cache with the station file's records; keeps it unchanged
  // when the file can't be read or parsed.
  virtual void Reload();

  // The identifier of |mac_address|; false (|station_id| untouched) when no
  // salt can be loaded. The station need not be known.
  bool GetStationId(const MacAddress& mac_address, std::string* station_id);
  // The cached station whose identifier is |station_id|; a read-only map
  // reloads once on a miss.
  virtual bool GetMacAddress(const std::string& station_id,
                             MacAddress* mac_address);
  // The salt, loading it first when none is held; false when there is none.
  bool GetSalt(std::string* salt);
  // Every cached record in ascending address order; does not reload.
  void ForEachStation(const StationCallback& callback) const;

 protected:
  std::string salt_;
  std::map<MacAddress, Station> stations_;
  const std::string salt_path_;
  const std::string station_map_path_;
  std::unique_ptr<FileChangeMonitor> salt_monitor_;

 private:
  // One pass over the cache; true and |mac_address| set on a match.
  bool FindInCache(const std::string& station_id, MacAddress* mac_address);

  base::WeakPtrFactory<StationMap> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_COMMON_STATION_MAP_H_
