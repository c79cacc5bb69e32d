// A per-station pair of counters kept in a small key-value file, so that
// running totals survive a restart of the daemon. The users give the two
// counters their meaning.

#ifndef AP_DAEMONS_MONITOR_PERSISTENT_METRICS_H_
#define AP_DAEMONS_MONITOR_PERSISTENT_METRICS_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "ap/common/mac_address.h"

namespace quorvane {
namespace ap {

class PersistentMetrics {
 public:
  using Counters = std::pair<uint64_t, uint64_t>;

  // Reads nothing yet.
  explicit PersistentMetrics(const std::string& file_path);

  // Merges the file's entries into the map; a missing file changes
  // nothing. A key that is not a MAC address is skipped with a warning; a
  // value that is not two numbers leaves the entry's counters as they were.
  // The file's directory is made the daemon's own first
  // (PrepareOwnDirectory): a file in one that is not is never read.
  void Load();
  // For the users that keep a running total in both counters: adds |bytes|
  // to the entry of |mac_address| (created at zero) and returns the total.
  uint64_t AddToTotal(const MacAddress& mac_address, uint64_t bytes);
  // Replaces the file, whole, with every entry, in a directory of the
  // daemon's own (made when missing); a failure is logged.
  void Save();

  std::map<MacAddress, Counters>& metrics() { return metrics_; }

 private:
  std::map<MacAddress, Counters> metrics_;
  const std::string file_path_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PERSISTENT_METRICS_H_
