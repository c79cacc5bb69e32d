// Readers of the per-station rate statistics the Wi-Fi driver publishes in
// debugfs (…/ieee80211/phyN/netdev:IFNAME/stations/MAC/): the counters per
// transmit and receive rate in tx_stats and rx_stats, the receive airtime
// in rx_duration, and the capabilities in ht_capa and vht_capa. They read
// files only, keep no state and log nothing: the caller reports a station
// that fails.
//
// A rate file is a list of blocks, each ending at an empty line:
//   succ_pkts:
//   Rate table packets:
//       0 0 0 0 0 0 0 0          (40 rows of 8 counters)
//   legacy rate packets:
//       1M 0 2M 0 5.5M 0 11M 0   (3 rows of four label and counter pairs)
//
// Blocks of other names are skipped unread.

#ifndef AP_DAEMONS_MONITOR_PARSERS_STATION_RATE_TABLES_H_
#define AP_DAEMONS_MONITOR_PARSERS_STATION_RATE_TABLES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane {
namespace ap {

// One statistic of one station.
struct RateTable {
  static constexpr size_t kRateRows = 40;
  static constexpr size_t kRateColumns = 8;
  static constexpr size_t kLegacyRates = 12;

  std::string name;
  // kRateRows rows of kRateColumns counters when the statistic had a rate
  // table; empty otherwise. Row: 10 x (streams - 1) + MCS; column:
  // bandwidth and guard interval.
  std::vector<std::vector<uint64_t>> rates;
  // kLegacyRates counters when the statistic had a legacy section.
  std::vector<uint64_t> legacy_rates;
  // Microseconds, for the two duration statistics.
  uint64_t duration_usecs = 0;

  // A cell of either table, 0 when the statistic had no such table.
  uint64_t Rate(size_t row, size_t column) const;
  uint64_t LegacyRate(size_t index) const;
};

// What a station can do.
enum StationWifiMode {
  kStationWifiModeLegacy = 0,
  kStationWifiModeHt = 1,
  kStationWifiModeVht = 2,
};

// The ten tables of a station directory: the nine known blocks of tx_stats
// and rx_stats together, each once, and "rx_duration_ms". False when a file
// is unreadable or malformed or a block is missing or repeated.
bool ParseStationRateTables(const std::string& station_directory,
                            std::vector<RateTable>* tables);

// Appends the tables of one rate file; tables read before a failure stay.
bool ParseRateStatsFile(const std::string& path,
                        std::vector<RateTable>* tables);
// The same for the contents of such a file.
bool ParseRateStats(const std::string& contents,
                    std::vector<RateTable>* tables);

// VHT when vht_capa says "VHT supported", else HT when ht_capa says "ht
// supported", else legacy.
StationWifiMode GetStationWifiMode(const std::string& station_directory);

// "key: value" with both trimmed; a line that starts with white space is
// all value (trimmed) with an empty key; an empty line is both empty.
// |value| may be null.
bool SplitKeyValue(const std::string& line, std::string* key,
                   std::string* value);

// "NUMBER usecs".
bool ParseUsecs(const std::string& text, uint64_t* usecs);

// Whether a line of the file, trimmed, is |text|.
bool FileContainsLine(const std::string& text, const std::string& path);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PARSERS_STATION_RATE_TABLES_H_
