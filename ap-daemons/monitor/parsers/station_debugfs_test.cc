// The readers of the Wi-Fi driver's debugfs counters: the per-station rate
// tables and capabilities, and the firmware reset counters, over fixture
// files in a temporary directory.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ap-daemons/monitor/parsers/firmware_reset_stats.h"
#include "ap-daemons/monitor/parsers/station_debugfs_fixture.h"
#include "ap-daemons/monitor/parsers/station_rate_tables.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using station_debugfs::RateFiles;

TEST(SplitKeyValueTest, KeysValuesAndRefusals) {
  const struct {
    const char* line;
    bool ok;
    const char* key;
    const char* value;
  } kCases[] = {
      {"", true, "", ""},
      {"  12 34", true, "", "12 34"},
      {"\t5 \r", true, "", "5"},
      {"Rate table packets:", true, "Rate table packets", ""},
      {"TX duration: 1234 usecs", true, "TX duration", "1234 usecs"},
      {"a : b : c", true, "a", "b : c"},
      {"succ_pkts", false, "", ""},
      {": 12", false, "", ""},
      {" :", true, "", ":"},
  };
  for (const auto& test : kCases) {
    std::string key = "stale";
    std::string value;
    EXPECT_EQ(SplitKeyValue(test.line, &key, &value), test.ok) << test.line;
    if (!test.ok) continue;
    EXPECT_EQ(key, test.key) << test.line;
    EXPECT_EQ(value, test.value) << test.line;
  }
}

TEST(ParseUsecsTest, ANumberAndTheUnit) {
  const struct {
    const char* text;
    bool ok;
    uint64_t usecs;
  } kCases[] = {
      {"1234 usecs", true, 1234},
      {" 18446744073709551615\tusecs\n", true, 18446744073709551615u},
      {"1234", false, 0},
      {"1234 msecs", false, 0},
      {"usecs 1234", false, 0},
      {"-5 usecs", false, 0},
      {"1234 usecs extra", false, 0},
      {"18446744073709551616 usecs", false, 0},
  };
  for (const auto& test : kCases) {
    uint64_t usecs = 0;
    EXPECT_EQ(ParseUsecs(test.text, &usecs), test.ok) << test.text;
    if (test.ok) {
      EXPECT_EQ(usecs, test.usecs) << test.text;
    }
  }
}

class StationRateTablesTest : public ::testing::Test {
 protected:
  StationRateTablesTest() : dir_("rates") {}

  bool Parse(const RateFiles& files, std::vector<RateTable>* tables) {
    EXPECT_TRUE(files.Write(dir_.path()));
    return ParseStationRateTables(dir_.path(), tables);
  }

  aptest::ScopedTempDir dir_;
};

TEST_F(StationRateTablesTest, TenTablesFromAWholeStation) {
  RateFiles files;
  files.SetCell("succ_pkts", 7, 0, 5);
  files.SetCell("rx_succ_bytes", 39, 7, 18446744073709551615u);
  files.SetLegacy("fail_bytes", 11, 9);
  files.tx_duration = "TX duration: 777 usecs";
  files.rx_duration = "555 usecs\n";
  std::vector<RateTable> tables;
  ASSERT_TRUE(Parse(files, &tables));

  std::map<std::string, const RateTable*> by_name;
  for (const RateTable& table : tables) by_name[table.name] = &table;
  ASSERT_EQ(by_name.size(), 10u);
  for (const char* name :
       {"tx_packets_by_mcs_rate", "tx_bytes_by_mcs_rate",
        "tx_failed_packets_by_mcs_rate", "tx_failed_bytes_by_mcs_rate",
        "tx_retries_packets_by_mcs_rate", "tx_retries_bytes_by_mcs_rate",
        "rx_packets_by_mcs_rate", "rx_bytes_by_mcs_rate"}) {
    ASSERT_TRUE(by_name.count(name)) << name;
    EXPECT_EQ(by_name[name]->rates.size(), 40u) << name;
    EXPECT_EQ(by_name[name]->legacy_rates.size(), 12u) << name;
  }
  EXPECT_EQ(by_name["tx_packets_by_mcs_rate"]->Rate(7, 0), 5u);
  EXPECT_EQ(by_name["tx_packets_by_mcs_rate"]->Rate(0, 7), 0u);
  EXPECT_EQ(by_name["rx_bytes_by_mcs_rate"]->Rate(39, 7),
            18446744073709551615u);
  EXPECT_EQ(by_name["tx_failed_bytes_by_mcs_rate"]->LegacyRate(11), 9u);
  EXPECT_EQ(by_name["tx_duration_ms"]->duration_usecs, 777u);
  EXPECT_TRUE(by_name["tx_duration_ms"]->rates.empty());
  EXPECT_EQ(by_name["rx_duration_ms"]->duration_usecs, 555u);
}

TEST_F(StationRateTablesTest, AMalformedFileFailsTheStation) {
  const struct {
    const char* name;
    std::function<void(RateFiles*)> damage;
  } kCases[] = {
      {"39 rate lines", [](RateFiles* f) { f->rate_rows["succ_pkts"] = 39; }},
      {"41 rate lines", [](RateFiles* f) { f->rate_rows["fail_pkts"] = 41; }},
      {"7 numbers on a line",
       [](RateFiles* f) { f->short_row["retry_bytes"] = 12; }},
      {"a word among the numbers",
       [](RateFiles* f) { f->word_in_row["rx_succ_pkts"] = 3; }},
      {"2 legacy lines",
       [](RateFiles* f) { f->legacy_rows["succ_bytes"] = 2; }},
      {"a block twice", [](RateFiles* f) { f->duplicate = "fail_bytes"; }},
      {"a block missing", [](RateFiles* f) { f->omit = "rx_succ_bytes"; }},
      {"no unit on the duration",
       [](RateFiles* f) { f->tx_duration = "TX duration: 777"; }},
      {"a block that does not start with a name",
       [](RateFiles* f) { f->extra_tx = "no colon here\n  1 2\n"; }},
      {"no rx_duration", [](RateFiles* f) { f->rx_duration.reset(); }},
      {"rx_duration in seconds",
       [](RateFiles* f) { f->rx_duration = "5 secs"; }},
      {"no rx_stats", [](RateFiles* f) { f->write_rx_stats = false; }},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    RateFiles files;
    test.damage(&files);
    std::vector<RateTable> tables;
    EXPECT_FALSE(Parse(files, &tables));
  }
}

TEST_F(StationRateTablesTest, SkippedBlocksAndSections) {
  RateFiles files;
  // A block of another name, whatever it holds, and sections that are not
  // read: one without data lines, one of another name.
  files.extra_tx =
      "unknown_block:\nRate table packets:\n  garbage\n\n"
      "  indented first line\n\n";
  files.extra_sections["succ_pkts"] =
      "Rate table bytes:\nspare section:\n  x y z\n";
  files.SetCell("succ_pkts", 0, 0, 3);
  std::vector<RateTable> tables;
  ASSERT_TRUE(Parse(files, &tables));
  EXPECT_EQ(tables.size(), 10u);
}

// A statistic with only one of its two tables: the other one's cells read 0.
TEST_F(StationRateTablesTest, MissingCellsReadZero) {
  RateFiles files;
  files.without_rates.insert("succ_pkts");
  files.without_legacy.insert("rx_succ_pkts");
  files.SetLegacy("succ_pkts", 2, 4);
  files.SetCell("rx_succ_pkts", 10, 1, 6);
  std::vector<RateTable> tables;
  ASSERT_TRUE(Parse(files, &tables));
  for (const RateTable& table : tables) {
    if (table.name == "tx_packets_by_mcs_rate") {
      EXPECT_TRUE(table.rates.empty());
      EXPECT_EQ(table.Rate(39, 7), 0u);
      EXPECT_EQ(table.LegacyRate(2), 4u);
    }
    if (table.name == "rx_packets_by_mcs_rate") {
      EXPECT_TRUE(table.legacy_rates.empty());
      EXPECT_EQ(table.LegacyRate(11), 0u);
      EXPECT_EQ(table.Rate(10, 1), 6u);
    }
  }
  RateTable empty;
  EXPECT_EQ(empty.Rate(1000, 1000), 0u);
}

TEST_F(StationRateTablesTest, WifiModeFromTheCapabilityFiles) {
  const struct {
    const char* vht;  // null: no file
    const char* ht;
    StationWifiMode mode;
  } kCases[] = {
      {"VHT supported\n", "ht supported\n", kStationWifiModeVht},
      {"  VHT supported  \ncap 0x1\n", nullptr, kStationWifiModeVht},
      {"VHT unsupported", "ht supported", kStationWifiModeHt},
      {nullptr, "cap 0x0\n\tht supported\n", kStationWifiModeHt},
      {"vht supported", "HT supported", kStationWifiModeLegacy},
      {nullptr, nullptr, kStationWifiModeLegacy},
  };
  for (const auto& test : kCases) {
    for (const char* name : {"vht_capa", "ht_capa"}) {
      base::DeleteFile(base::FilePath(dir_.path() + "/" + name));
    }
    if (test.vht) {
      ASSERT_TRUE(
          base::WriteFile(base::FilePath(dir_.path() + "/vht_capa"), test.vht));
    }
    if (test.ht) {
      ASSERT_TRUE(
          base::WriteFile(base::FilePath(dir_.path() + "/ht_capa"), test.ht));
    }
    EXPECT_EQ(GetStationWifiMode(dir_.path()), test.mode)
        << (test.vht ? test.vht : "-") << " / " << (test.ht ? test.ht : "-");
  }
}

class FirmwareResetStatsTest : public ::testing::Test {
 protected:
  FirmwareResetStatsTest() : dir_("fwreset") {}

  void Write(const std::string& phy, const std::string& contents) {
    const base::FilePath directory(dir_.path() + "/" + phy + "/ath10k");
    ASSERT_TRUE(base::CreateDirectory(directory));
    ASSERT_TRUE(base::WriteFile(directory / "fw_reset_stats", contents));
  }
  std::map<std::string, FirmwareResetStats> Parse(bool auxiliary) {
    std::map<std::string, FirmwareResetStats> stats;
    ParseFirmwareResetStats(dir_.path(), auxiliary, &stats);
    return stats;
  }

  aptest::ScopedTempDir dir_;
};

TEST_F(FirmwareResetStatsTest, ThreeCountersPerPhy) {
  Write("phy0",
        "fw_crash_counter\t\t3\nfw_warm_reset_counter\t\t0\n"
        "fw_cold_reset_counter\t\t1\n");
  Write("phy1",
        "  fw_cold_reset_counter  -1\n\nother_counter 99\n"
        "fw_crash_counter 2\nfw_warm_reset_counter 4\nfw_crash_counter 7\n");
  Write("phy2",
        "fw_crash_counter 1\nfw_warm_reset_counter 1\n"
        "fw_cold_reset_counter 1\n");
  std::map<std::string, FirmwareResetStats> stats = Parse(false);
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats["phy0"].fw_crash_counter, 3);
  EXPECT_EQ(stats["phy0"].fw_warm_reset_counter, 0);
  EXPECT_EQ(stats["phy0"].fw_cold_reset_counter, 1);
  // The last value of a repeated name; other names ignored.
  EXPECT_EQ(stats["phy1"].fw_crash_counter, 7);
  EXPECT_EQ(stats["phy1"].fw_warm_reset_counter, 4);
  EXPECT_EQ(stats["phy1"].fw_cold_reset_counter, -1);

  EXPECT_EQ(Parse(true).count("phy2"), 1u);
}

TEST_F(FirmwareResetStatsTest, ABadFileLeavesItsPhyOut) {
  const struct {
    const char* contents;
    logging::LogSeverity severity;
    const char* logged;
  } kCases[] = {
      {"", logging::LOGGING_WARNING, "Invalid firmware reset stats"},
      {" \n\t\n", logging::LOGGING_WARNING, "Invalid firmware reset stats"},
      {"fw_crash_counter 1\nfw_warm_reset_counter 1\n",
       logging::LOGGING_WARNING, "Invalid firmware reset stats"},
      {"fw_crash_counter 1\nfw_warm_reset_counter 1\n"
       "fw_cold_reset_counter 1\nstray 1 word\n",
       logging::LOGGING_WARNING, "Unexpected outputs in line: stray 1 word"},
      {"fw_crash_counter 1\nfw_warm_reset_counter x\n"
       "fw_cold_reset_counter 1\n",
       logging::LOGGING_ERROR, "Error parsing the file: "},
      {"fw_crash_counter 2147483648\nfw_warm_reset_counter 1\n"
       "fw_cold_reset_counter 1\n",
       logging::LOGGING_ERROR, "Error parsing the file: "},
  };
  Write("phy0",
        "fw_crash_counter 0\nfw_warm_reset_counter 0\n"
        "fw_cold_reset_counter 0\n");
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.contents);
    Write("phy1", test.contents);
    logging::ScopedLogCapture log;
    std::map<std::string, FirmwareResetStats> stats = Parse(false);
    EXPECT_EQ(stats.count("phy0"), 1u);
    EXPECT_EQ(stats.count("phy1"), 0u);
    EXPECT_TRUE(log.Contains(test.severity, test.logged));
  }
  base::DeletePathRecursively(base::FilePath(dir_.path() + "/phy1"));
  logging::ScopedLogCapture log;
  EXPECT_EQ(Parse(false).count("phy1"), 0u);
  EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                           "Error obtaining firmware reset stats from file: " +
                               dir_.path() + "/phy1/ath10k/fw_reset_stats"));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
