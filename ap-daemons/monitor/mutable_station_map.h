// The monitor's own station map: the one writer of the salt and of the
// station records that the other daemons read through StationMap.
//
// Plugins find or add records here, change their fields and ask for a
// ScheduleSync; the map then saves every record and publishes the most
// relevant ones as _apState._stations, at most once per 5 s of changes.

#ifndef AP_DAEMONS_MONITOR_MUTABLE_STATION_MAP_H_
#define AP_DAEMONS_MONITOR_MUTABLE_STATION_MAP_H_

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ap-daemons/common/station_map.h"
#include "ap/common/pattern_matching.h"
#include "platform/base/time.h"
#include "platform/base/weak_ptr.h"
#include "platform/stavro/variant_dictionary.h"

namespace base {
class Clock;
}  // namespace base

namespace kestro {
class IPAddress;
}  // namespace kestro

namespace quorvane {
namespace ap {

class Monitor;
class NetworkInterfaces;

// Flushes the file systems after a file of the map was replaced.
class DiskSynchronizer {
 public:
  virtual ~DiskSynchronizer() = default;
  virtual void Sync();
};

// The wall-clock time that expiry is measured against.
class TimeProvider {
 public:
  explicit TimeProvider(base::Clock* clock = nullptr);
  virtual ~TimeProvider() = default;
  virtual base::Time Now();

 private:
  base::Clock* clock_;
};

class MutableStationMap : public StationMap {
 public:
  using MutableStationCallback = std::function<void(Station*)>;

  // A record not seen for this long, and not connected, is expired.
  static constexpr int64_t kExpirySeconds = 61 * 24 * 3600;
  static constexpr size_t kSaltLength = 16;
  static constexpr base::TimeDelta kSyncDelay = base::TimeDelta::Seconds(5);
  // The most records the map keeps: past it, adding a record drops the one
  // not connected that was seen longest ago.
  static constexpr size_t kMaxStations = 4096;
  // The most records _apState._stations carries.
  static constexpr size_t kMaxPublishedStations = 200;
  static constexpr char kStationsStateKey[] = "_apState._stations";
  // Readable by the daemons that compute station identifiers (the group of
  // the file), never by others: the salt is what keeps the identifiers
  // from being reversed into MAC addresses.
  static constexpr mode_t kSaltFileMode = 0640;

  // Files under the fixed monitor directory.
  explicit MutableStationMap(Monitor* monitor);
  // Files under |directory|, with the given seams (tests).
  MutableStationMap(Monitor* monitor, const std::string& directory,
                    std::unique_ptr<TimeProvider> time_provider,
                    std::unique_ptr<DiskSynchronizer> disk_synchronizer,
                    std::shared_ptr<NetworkInterfaces> network_interfaces);
  ~MutableStationMap() override;

  bool IsMutable() const override;

  // Loads the salt (making and saving a new one when none of 16 bytes is
  // stored) and the saved records. A salt that can't be saved stops the
  // process.
  void Init();

  // Replaces the records with the saved ones.
  void Reload() override;

  // Writes the salt file whole; true when all 16 bytes are on disk.
  bool SaveEncryptionSalt();
  // Replaces and saves the salt. A salt of any length but 16 is refused
  // (false, warning); so is one that can't be saved (false, error), which
  // leaves the previous salt in force.
  bool SetSalt(const std::vector<uint8_t>& salt);

  // The record of |mac_address|, or null. Pointers stay valid until the
  // next insertion or reload: use them at once.
  Station* FindStation(const MacAddress& mac_address);
  // Never null: a new record holds only its address. Past kMaxStations
  // records, the oldest record not connected is dropped.
  Station* FindOrAddStation(const MacAddress& mac_address);
  // The station that has |address| in the ARP table of |interface_name|;
  // null when the address lies outside the interface's subnet or has no
  // complete ARP entry.
  Station* FindOrAddStationByIp(const std::string& interface_name,
                                const kestro::IPAddress& address);
  // FindOrAddStationByIp on br-lan, then on br-guest.
  Station* FindOrAddLanStationByIp(const kestro::IPAddress& address);

  // Every record, expired ones too, in ascending address order; the
  // callback may change the record's fields but not the map.
  using StationMap::ForEachStation;
  void ForEachStation(const MutableStationCallback& callback);

  // The station whose identifier is |station_id|. The map is the
  // authority, so a miss does not reload; lookups go through an index by
  // identifier instead of hashing every record.
  bool GetMacAddress(const std::string& station_id,
                     MacAddress* mac_address) override;

  // Set last-seen time, not connected, and last seen more than 61 days ago.
  bool IsExpired(const Station& station) const;

  // Erases from |table| (keyed by MacAddress) the stations this map no
  // longer holds, so that a plugin's own table by station drops what the
  // map dropped. With |seen_removals|, the plugin's count of the map's
  // removals when it last pruned, the pass is made only when records have
  // left the map since.
  template <typename Table>
  void PruneToStations(Table* table, uint64_t* seen_removals = nullptr) const {
    if (seen_removals) {
      if (*seen_removals == removals_) return;
      *seen_removals = removals_;
    }
    for (auto it = table->begin(); it != table->end();) {
      it = stations_.count(it->first) ? std::next(it) : table->erase(it);
    }
  }

  // Whether Sync publishes _apState._stations.
  void SetCloudStateEnabled(bool enabled) { cloud_state_enabled_ = enabled; }

  // Asks for one Sync 5 s from now; further calls before it runs add
  // nothing.
  void ScheduleSync();
  // Runs a Sync at once when one is scheduled.
  void SyncIfScheduled();
  // Saves every record and publishes the first 200 that are not expired.
  void Sync();
  // Writes every record, without connection state and addresses, whole.
  bool Save();

 private:
  // One entry of _apState._stations.
  stavro::VariantDictionary BuildStationEntry(const Station& station);
  // |text| with identifying patterns masked.
  std::string Sanitize(const std::string& text);
  // Whether |text| can go on D-Bus; logs each text that can't once.
  bool IsPublishable(const std::string& text, const char* what);
  // Drops the record not connected with the oldest last-seen time (one
  // without any first), other than |keep|'s.
  void DropOldestStation(const MacAddress& keep);
  // The identifier index: the first 64 bits of each record's identifier,
  // sorted. Built on the first reverse lookup, kept up to date by
  // insertions, dropped when the salt or the records are replaced.
  void BuildIdIndex();
  void AddToIdIndex(const MacAddress& mac_address);
  void DropIdIndex();

  Monitor* monitor_;
  bool sync_scheduled_ = false;
  bool cloud_state_enabled_ = false;
  // Made on the first publication: its patterns cost memory that a node
  // without background collection never needs.
  std::unique_ptr<TextSanitizer> text_sanitizer_;
  std::shared_ptr<NetworkInterfaces> network_interfaces_;
  std::unique_ptr<DiskSynchronizer> disk_synchronizer_;
  std::unique_ptr<TimeProvider> time_provider_;
  // Texts already reported as not publishable, so that a station that keeps
  // a bad name does not log it at every sync.
  std::unordered_set<std::string> reported_texts_;
  struct IdIndexEntry {
    uint64_t id_prefix;
    std::array<uint8_t, 6> mac_address;
  };
  bool id_index_built_ = false;
  std::vector<IdIndexEntry> id_index_;
  // Records dropped or replaced by a reload since the map was made.
  uint64_t removals_ = 0;

  base::WeakPtrFactory<MutableStationMap> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_MUTABLE_STATION_MAP_H_
