// The debugfs files of one Wi-Fi station as the driver writes them, for
// tests: tx_stats and rx_stats with every counter 0 unless a test sets it,
// rx_duration, and the capability files; with the ways a test can damage
// them.

#ifndef AP_DAEMONS_MONITOR_PARSERS_STATION_DEBUGFS_FIXTURE_H_
#define AP_DAEMONS_MONITOR_PARSERS_STATION_DEBUGFS_FIXTURE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/base/file_util.h"

namespace quorvane {
namespace ap {
namespace station_debugfs {

struct RateFiles {
  // Block names of the two rate files, in the order they are written.
  static constexpr const char* kTxBlocks[] = {"succ_pkts",  "succ_bytes",
                                              "fail_pkts",  "fail_bytes",
                                              "retry_pkts", "retry_bytes"};
  static constexpr const char* kRxBlocks[] = {"rx_succ_pkts", "rx_succ_bytes"};

  void SetCell(const std::string& block, int row, int column, uint64_t value) {
    cells[block][{row, column}] = value;
  }
  void SetLegacy(const std::string& block, int index, uint64_t value) {
    legacy[block][index] = value;
  }

  // One block, its closing empty line included.
  std::string Block(const std::string& name) const {
    const std::string unit =
        name.find("bytes") != std::string::npos ? "bytes" : "packets";
    std::string text = name + ":\n";
    if (!without_rates.count(name)) {
      text += "Rate table " + unit + ":\n";
      const int rows = Lookup(rate_rows, name, 40);
      for (int row = 0; row < rows; ++row) {
        text += "\t";
        const int columns = Lookup(short_row, name, -1) == row ? 7 : 8;
        for (int column = 0; column < columns; ++column) {
          if (column) text += " ";
          text += Lookup(word_in_row, name, -1) == row && column == 0
                      ? "x"
                      : std::to_string(Cell(name, row, column));
        }
        text += "\n";
      }
    }
    if (!without_legacy.count(name)) {
      static const char* const kLabels[] = {"1M",  "2M",  "5.5M", "11M",
                                            "6M",  "9M",  "12M",  "18M",
                                            "24M", "36M", "48M",  "54M"};
      text += "legacy rate " + unit + ":\n";
      const int rows = Lookup(legacy_rows, name, 3);
      for (int row = 0; row < rows; ++row) {
        text += "\t";
        for (int i = row * 4; i < row * 4 + 4; ++i) {
          text += std::string(i % 4 ? " " : "") + kLabels[i % 12] + " " +
                  std::to_string(LegacyCell(name, i % 12));
        }
        text += "\n";
      }
    }
    auto extra = extra_sections.find(name);
    if (extra != extra_sections.end()) text += extra->second;
    return text + "\n";
  }

  std::string TxStats() const {
    std::string text;
    for (const char* name : kTxBlocks) text += Blocks(name);
    if (omit != "TX duration") text += tx_duration + "\n\n";
    return text + extra_tx;
  }
  std::string RxStats() const {
    std::string text;
    for (const char* name : kRxBlocks) text += Blocks(name);
    return text;
  }

  // Makes |directory| and writes the files into it.
  bool Write(const std::string& directory) const {
    const base::FilePath dir(directory);
    if (!base::CreateDirectory(dir)) return false;
    for (const char* name :
         {"tx_stats", "rx_stats", "rx_duration", "ht_capa", "vht_capa"}) {
      base::DeleteFile(dir / name);
    }
    return base::WriteFile(dir / "tx_stats", TxStats()) &&
           (!write_rx_stats || base::WriteFile(dir / "rx_stats", RxStats())) &&
           (!rx_duration ||
            base::WriteFile(dir / "rx_duration", *rx_duration)) &&
           (!ht_capa || base::WriteFile(dir / "ht_capa", *ht_capa)) &&
           (!vht_capa || base::WriteFile(dir / "vht_capa", *vht_capa));
  }

  // block -> (row, column) -> counter; block -> legacy index -> counter.
  std::map<std::string, std::map<std::pair<int, int>, uint64_t>> cells;
  std::map<std::string, std::map<int, uint64_t>> legacy;
  // Damage, by block: how many rate or legacy lines are written (40 and
  // 3), the row written with 7 numbers, the row whose first number is a
  // word, sections left out, text added before the closing empty line.
  std::map<std::string, int> rate_rows;
  std::map<std::string, int> legacy_rows;
  std::map<std::string, int> short_row;
  std::map<std::string, int> word_in_row;
  std::set<std::string> without_rates;
  std::set<std::string> without_legacy;
  std::map<std::string, std::string> extra_sections;
  // A block written twice, or left out ("TX duration" for that block).
  std::string duplicate;
  std::string omit;
  std::string tx_duration = "TX duration: 100 usecs";
  // Appended to tx_stats.
  std::string extra_tx;
  bool write_rx_stats = true;
  std::optional<std::string> rx_duration = std::string("200 usecs\n");
  std::optional<std::string> ht_capa;
  std::optional<std::string> vht_capa;

 private:
  static int Lookup(const std::map<std::string, int>& map,
                    const std::string& name, int fallback) {
    auto it = map.find(name);
    return it == map.end() ? fallback : it->second;
  }
  uint64_t Cell(const std::string& name, int row, int column) const {
    auto block = cells.find(name);
    if (block == cells.end()) return 0;
    auto cell = block->second.find({row, column});
    return cell == block->second.end() ? 0 : cell->second;
  }
  uint64_t LegacyCell(const std::string& name, int index) const {
    auto block = legacy.find(name);
    if (block == legacy.end()) return 0;
    auto cell = block->second.find(index);
    return cell == block->second.end() ? 0 : cell->second;
  }
  std::string Blocks(const std::string& name) const {
    if (name == omit) return std::string();
    return name == duplicate ? Block(name) + Block(name) : Block(name);
  }
};

}  // namespace station_debugfs
}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PARSERS_STATION_DEBUGFS_FIXTURE_H_
