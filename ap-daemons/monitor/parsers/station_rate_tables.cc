#include "ap-daemons/monitor/parsers/station_rate_tables.h"

#include <map>

#include "platform/base/file_util.h"
#include "platform/base/string_util.h"

namespace quorvane {
namespace ap {

namespace {

constexpr char kWhitespace[] = " \t\n\v\f\r";

// Block name in a rate file -> table name.
const std::map<std::string, std::string>& FirmwareStatNames() {
  static const auto* names = new std::map<std::string, std::string>{
      {"succ_pkts", "tx_packets_by_mcs_rate"},
      {"succ_bytes", "tx_bytes_by_mcs_rate"},
      {"fail_pkts", "tx_failed_packets_by_mcs_rate"},
      {"fail_bytes", "tx_failed_bytes_by_mcs_rate"},
      {"retry_pkts", "tx_retries_packets_by_mcs_rate"},
      {"retry_bytes", "tx_retries_bytes_by_mcs_rate"},
      {"TX duration", "tx_duration_ms"},
      {"rx_succ_pkts", "rx_packets_by_mcs_rate"},
      {"rx_succ_bytes", "rx_bytes_by_mcs_rate"},
  };
  return *names;
}
constexpr size_t kStationTables = 10;

std::vector<std::string> SplitWhitespace(const std::string& text) {
  return base::SplitString(text, kWhitespace, base::KEEP_WHITESPACE,
                           base::SPLIT_WANT_NONEMPTY);
}

bool ReadFile(const std::string& path, std::string* contents) {
  return base::ReadFileToString(base::FilePath(path), contents);
}

// The table a known block is building, and the section being read.
class BlockReader {
 public:
  explicit BlockReader(const std::string& name) { table_.name = name; }

  // False when the line fails the file.
  bool AddLine(const std::string& line) {
    std::string key;
    std::string value;
    if (!SplitKeyValue(line, &key, &value)) return false;
    if (!key.empty()) {
      if (!pending_.empty() && !CloseSection()) return false;
      section_ = key;
      pending_.clear();
      if (!value.empty()) pending_.push_back(value);
    } else if (!value.empty()) {
      pending_.push_back(value);
    } else if (!pending_.empty()) {
      return CloseSection();
    }
    return true;
  }

  // The finished table, when any of its sections was read.
  bool TakeTable(RateTable* table) {
    if (!read_any_) return false;
    *table = std::move(table_);
    return true;
  }

 private:
  bool CloseSection() {
    bool ok = true;
    if (section_ == "Rate table bytes" || section_ == "Rate table packets") {
      ok = ReadRates();
    } else if (section_ == "legacy rate bytes" ||
               section_ == "legacy rate packets") {
      ok = ReadLegacyRates();
    } else if (section_ == "TX duration") {
      ok = pending_.size() == 1 &&
           ParseUsecs(pending_[0], &table_.duration_usecs);
      read_any_ |= ok;
    }
    section_.clear();
    pending_.clear();
    return ok;
  }

  bool ReadRates() {
    if (pending_.size() != RateTable::kRateRows) return false;
    std::vector<std::vector<uint64_t>> rows;
    for (const std::string& line : pending_) {
      const std::vector<std::string> pieces = SplitWhitespace(line);
      if (pieces.size() != RateTable::kRateColumns) return false;
      std::vector<uint64_t> row(RateTable::kRateColumns);
      for (size_t c = 0; c < pieces.size(); ++c) {
        if (!base::StringToUint64(pieces[c], &row[c])) return false;
      }
      rows.push_back(std::move(row));
    }
    table_.rates = std::move(rows);
    read_any_ = true;
    return true;
  }

  // Three lines of four label and counter pairs.
  bool ReadLegacyRates() {
    if (pending_.size() != 3) return false;
    std::vector<uint64_t> rates;
    for (const std::string& line : pending_) {
      const std::vector<std::string> pieces = SplitWhitespace(line);
      if (pieces.size() != 8) return false;
      for (size_t i = 1; i < pieces.size(); i += 2) {
        uint64_t value = 0;
        if (!base::StringToUint64(pieces[i], &value)) return false;
        rates.push_back(value);
      }
    }
    table_.legacy_rates = std::move(rates);
    read_any_ = true;
    return true;
  }

  RateTable table_;
  std::string section_;
  std::vector<std::string> pending_;
  bool read_any_ = false;
};

}  // namespace

uint64_t RateTable::Rate(size_t row, size_t column) const {
  if (row >= rates.size() || column >= rates[row].size()) return 0;
  return rates[row][column];
}

uint64_t RateTable::LegacyRate(size_t index) const {
  return index < legacy_rates.size() ? legacy_rates[index] : 0;
}

bool SplitKeyValue(const std::string& line, std::string* key,
                   std::string* value) {
  key->clear();
  if (line.empty()) {
    if (value) value->clear();
    return true;
  }
  if (base::IsAsciiWhitespace(line[0])) {
    if (value) *value = std::string(base::TrimWhitespaceASCII(line));
    return true;
  }
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  const std::string name(
      base::TrimWhitespaceASCII(std::string_view(line).substr(0, colon)));
  if (name.empty()) return false;
  *key = name;
  if (value) {
    *value = std::string(
        base::TrimWhitespaceASCII(std::string_view(line).substr(colon + 1)));
  }
  return true;
}

bool ParseUsecs(const std::string& text, uint64_t* usecs) {
  const std::vector<std::string> pieces = SplitWhitespace(text);
  return pieces.size() == 2 && pieces[1] == "usecs" &&
         base::StringToUint64(pieces[0], usecs);
}

bool ParseRateStatsFile(const std::string& path,
                        std::vector<RateTable>* tables) {
  std::string contents;
  return ReadFile(path, &contents) && ParseRateStats(contents, tables);
}

bool ParseRateStats(const std::string& contents,
                    std::vector<RateTable>* tables) {
  std::vector<std::string> lines = base::SplitString(
      contents, "\n", base::KEEP_WHITESPACE, base::SPLIT_WANT_ALL);
  lines.emplace_back();

  size_t start = 0;
  while (start < lines.size()) {
    size_t end = start;
    while (!lines[end].empty()) ++end;  // the last line is empty
    std::string name;
    if (!SplitKeyValue(lines[start], &name, nullptr)) return false;
    auto known = FirmwareStatNames().find(name);
    if (known != FirmwareStatNames().end()) {
      BlockReader reader(known->second);
      for (size_t i = start; i <= end; ++i) {
        if (!reader.AddLine(lines[i])) return false;
      }
      RateTable table;
      if (reader.TakeTable(&table)) tables->push_back(std::move(table));
    }
    start = end + 1;
  }
  return true;
}

bool ParseStationRateTables(const std::string& station_directory,
                            std::vector<RateTable>* tables) {
  if (!ParseRateStatsFile(station_directory + "/tx_stats", tables) ||
      !ParseRateStatsFile(station_directory + "/rx_stats", tables)) {
    return false;
  }
  std::string contents;
  RateTable duration;
  if (!ReadFile(station_directory + "/rx_duration", &contents) ||
      !ParseUsecs(contents, &duration.duration_usecs)) {
    return false;
  }
  duration.name = "rx_duration_ms";
  tables->push_back(std::move(duration));
  return tables->size() == kStationTables;
}

bool FileContainsLine(const std::string& text, const std::string& path) {
  std::string contents;
  if (!ReadFile(path, &contents)) return false;
  for (const std::string& line : base::SplitString(
           contents, "\n", base::TRIM_WHITESPACE, base::SPLIT_WANT_NONEMPTY)) {
    if (line == text) return true;
  }
  return false;
}

StationWifiMode GetStationWifiMode(const std::string& station_directory) {
  if (FileContainsLine("VHT supported", station_directory + "/vht_capa")) {
    return kStationWifiModeVht;
  }
  if (FileContainsLine("ht supported", station_directory + "/ht_capa")) {
    return kStationWifiModeHt;
  }
  return kStationWifiModeLegacy;
}

}  // namespace ap
}  // namespace quorvane
