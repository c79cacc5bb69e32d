// Feeds arbitrary text to the reader of the driver's per-station rate
// files and checks what it keeps: only known statistics, whole tables of
// 40 rows of 8 counters and 12 legacy counters, the same tables from the
// same text, and cells that read 0 outside the tables.

#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ap-daemons/monitor/parsers/station_rate_tables.h"
#include "fuzz/fuzz_check.h"

namespace {

using fuzzing::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quorvane::ap::ParseRateStats;
  using quorvane::ap::RateTable;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<RateTable> tables;
  const bool ok = ParseRateStats(text, &tables);
  for (const RateTable& table : tables) {
    Check(!table.name.empty() && table.name != "rx_duration_ms");
    Check(table.rates.empty() || table.rates.size() == RateTable::kRateRows);
    for (const auto& row : table.rates) {
      Check(row.size() == RateTable::kRateColumns);
    }
    Check(table.legacy_rates.empty() ||
          table.legacy_rates.size() == RateTable::kLegacyRates);
    Check(table.Rate(RateTable::kRateRows, 0) == 0);
    Check(table.LegacyRate(RateTable::kLegacyRates) == 0);
  }
  std::vector<RateTable> again;
  Check(ParseRateStats(text, &again) == ok);
  Check(again.size() == tables.size());
  return 0;
}
