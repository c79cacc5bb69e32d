// The MCS histograms of the stations' debugfs rate tables, over fixture
// trees of the driver's ieee80211 directory in a temporary directory, on
// virtual time.

#include "ap-daemons/monitor/plugins/mcs_metrics_plugin.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/external/wifi_client_stats.pb.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap-daemons/monitor/parsers/station_debugfs_fixture.h"
#include "ap-daemons/monitor/test_monitor.h"
#include "ap/common/mac_address.h"
#include "ap/common/upload_type_url.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/test_message_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using harrowgate::proto::DataRateReport;
using harrowgate::proto::McsHistogramStats;
using harrowgate::proto::WifiClientStats;
using station_debugfs::RateFiles;

const char kPhone[] = "0a:1b:2c:3d:4e:5f";
const char kLaptop[] = "0a:1b:2c:3d:4e:60";

TEST(McsBitrateTest, NominalRatesOfTheCells) {
  const struct {
    int row;
    int column;
    int64_t kbps;
  } kCases[] = {
      {7, 0, 65000},     // 1 stream, MCS 7, 20 MHz, long guard interval
      {0, 1, 7222},      // 1 stream, MCS 0, 20 MHz, short
      {9, 0, 86666},     // 1 stream, MCS 9, 20 MHz, long
      {19, 7, 1733333},  // 2 streams, MCS 9, 160 MHz, short
      {39, 7, 3466666},  // 4 streams, MCS 9, 160 MHz, short
      {15, 3, 240000},   // 2 streams, MCS 5, 40 MHz, short
  };
  for (const auto& test : kCases) {
    EXPECT_EQ(McsMetricsPlugin::CellBitrateKbps(test.row, test.column),
              test.kbps)
        << test.row << "/" << test.column;
  }
}

class McsMetricsPluginTest : public ::testing::Test {
 protected:
  McsMetricsPluginTest() : dir_("mcs"), debugfs_("debugfs") {}

  void SetUp() override {
    map_ = CreateTestStationMap(&monitor_, dir_.path(), loop_.test_clock());
    monitor_.set_station_map(map_.get());
  }
  void TearDown() override {
    if (plugin_) plugin_->Stop();
  }

  std::string StationDirectory(const std::string& phy,
                               const std::string& interface,
                               const std::string& mac) {
    return debugfs_.path() + "/" + phy + "/netdev:" + interface + "/stations/" +
           mac;
  }
  void Place(const std::string& phy, const std::string& interface,
             const std::string& mac, const RateFiles& files) {
    ASSERT_TRUE(files.Write(StationDirectory(phy, interface, mac)));
  }
  void StartPlugin() {
    plugin_ = std::make_unique<McsMetricsPlugin>(debugfs_.path());
    plugin_->Initialize(&monitor_);
    plugin_->Start();
  }
  std::vector<WifiClientStats> Uploads() {
    return monitor_.Uploaded<WifiClientStats>("RecordOfflineData");
  }
  std::string StationId(const std::string& mac) {
    std::string id;
    EXPECT_TRUE(map_->GetStationId(MacAddress(mac), &id));
    return id;
  }

  base::TestMessageLoop loop_;
  aptest::ScopedTempDir dir_;
  aptest::ScopedTempDir debugfs_;
  TestMonitor monitor_;
  std::unique_ptr<MutableStationMap> map_;
  std::unique_ptr<McsMetricsPlugin> plugin_;
};

TEST_F(McsMetricsPluginTest, OneHistogramEntryPerCellWithCounters) {
  RateFiles files;
  files.ht_capa = "ht supported\n";
  files.SetCell("succ_pkts", 7, 0, 5);
  files.SetCell("succ_bytes", 7, 0, 7000);
  files.SetCell("retry_pkts", 7, 0, 1);
  files.SetCell("rx_succ_pkts", 0, 1, 2);
  files.SetCell("fail_bytes", 19, 7, 9);
  files.SetLegacy("fail_pkts", 4, 3);
  files.SetLegacy("rx_succ_bytes", 11, 1500);
  Place("phy1", "wlan-5000mhz", kPhone, files);
  StartPlugin();

  std::vector<WifiClientStats> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].wlan_interface(), harrowgate::proto::WLAN_5000MHZ);
  ASSERT_EQ(uploads[0].client_stats_size(), 1);
  const auto& client = uploads[0].client_stats(0);
  EXPECT_EQ(client.shmac(), StationId(kPhone));
  EXPECT_FALSE(client.has_generic_wifi_stats());
  ASSERT_EQ(client.mcs_histogram_stats_size(), 5);

  // Cells in row and column order, then the legacy rates.
  const McsHistogramStats& first = client.mcs_histogram_stats(0);
  EXPECT_EQ(first.mcs_rate().bitrate_kbps(), 7222);
  EXPECT_FALSE(first.mcs_rate().is_long_guard_interval());
  EXPECT_EQ(first.rx_success_packets_per_rate(), 2);
  EXPECT_FALSE(first.has_tx_success_packets_per_rate());

  const McsHistogramStats& mcs7 = client.mcs_histogram_stats(1);
  EXPECT_EQ(mcs7.tx_success_packets_per_rate(), 5);
  EXPECT_EQ(mcs7.tx_success_bytes_per_rate(), 7000);
  EXPECT_EQ(mcs7.tx_retry_packets_per_rate(), 1);
  EXPECT_FALSE(mcs7.has_tx_retry_bytes_per_rate());
  EXPECT_FALSE(mcs7.has_tx_failed_packets_per_rate());
  EXPECT_FALSE(mcs7.has_rx_success_bytes_per_rate());
  const DataRateReport& rate = mcs7.mcs_rate();
  EXPECT_EQ(rate.bitrate_kbps(), 65000);
  EXPECT_EQ(rate.bandwidth_mhz(), 20);
  EXPECT_TRUE(rate.is_long_guard_interval());
  EXPECT_EQ(rate.mcs_index(), 7);
  EXPECT_EQ(rate.number_of_spatial_streams(), 1);
  EXPECT_EQ(rate.legacy_ht_vht(), DataRateReport::HT);

  const McsHistogramStats& wide = client.mcs_histogram_stats(2);
  EXPECT_EQ(wide.tx_failed_bytes_per_rate(), 9);
  EXPECT_EQ(wide.mcs_rate().bitrate_kbps(), 1733333);
  EXPECT_EQ(wide.mcs_rate().bandwidth_mhz(), 160);
  EXPECT_EQ(wide.mcs_rate().mcs_index(), 17);
  EXPECT_EQ(wide.mcs_rate().number_of_spatial_streams(), 2);

  const McsHistogramStats& six = client.mcs_histogram_stats(3);
  EXPECT_EQ(six.tx_failed_packets_per_rate(), 3);
  EXPECT_EQ(six.mcs_rate().bitrate_kbps(), 6000);
  EXPECT_EQ(six.mcs_rate().bandwidth_mhz(), 20);
  EXPECT_EQ(six.mcs_rate().legacy_ht_vht(), DataRateReport::HT);
  EXPECT_FALSE(six.mcs_rate().has_mcs_index());
  EXPECT_FALSE(six.mcs_rate().has_is_long_guard_interval());
  EXPECT_FALSE(six.mcs_rate().has_number_of_spatial_streams());
  EXPECT_EQ(client.mcs_histogram_stats(4).rx_success_bytes_per_rate(), 1500);
  EXPECT_EQ(client.mcs_histogram_stats(4).mcs_rate().bitrate_kbps(), 54000);

  // Every minute again.
  loop_.FastForwardBy(McsMetricsPlugin::kInterval);
  EXPECT_EQ(Uploads().size(), 2u);
}

TEST_F(McsMetricsPluginTest, TheStationsModeNamesTheRates) {
  const struct {
    const char* name;
    std::optional<std::string> ht_capa;
    std::optional<std::string> vht_capa;
    int32_t row12_mcs;
    DataRateReport::OperatingMode mode;
    DataRateReport::OperatingMode legacy_mode;
  } kCases[] = {
      {"legacy", std::nullopt, std::nullopt, 10, DataRateReport::LEGACY,
       DataRateReport::LEGACY},
      {"HT", std::string("ht supported"), std::nullopt, 10, DataRateReport::HT,
       DataRateReport::HT},
      {"VHT", std::string("ht supported"), std::string("VHT supported"), 2,
       DataRateReport::VHT, DataRateReport::VHT},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    RateFiles files;
    files.ht_capa = test.ht_capa;
    files.vht_capa = test.vht_capa;
    files.SetCell("succ_pkts", 12, 0, 1);
    files.SetLegacy("succ_pkts", 0, 1);
    Place("phy0", "wlan-2400mhz", kPhone, files);
    plugin_ = std::make_unique<McsMetricsPlugin>(debugfs_.path());
    plugin_->Initialize(&monitor_);
    plugin_->Start();
    plugin_->Stop();
    const WifiClientStats stats = Uploads().back();
    EXPECT_EQ(stats.wlan_interface(), harrowgate::proto::WLAN_2400MHZ);
    ASSERT_EQ(stats.client_stats(0).mcs_histogram_stats_size(), 2);
    const DataRateReport& row12 =
        stats.client_stats(0).mcs_histogram_stats(0).mcs_rate();
    EXPECT_EQ(row12.mcs_index(), test.row12_mcs);
    EXPECT_EQ(row12.number_of_spatial_streams(), 2);
    EXPECT_EQ(row12.legacy_ht_vht(), test.mode);
    const DataRateReport& legacy =
        stats.client_stats(0).mcs_histogram_stats(1).mcs_rate();
    EXPECT_EQ(legacy.bitrate_kbps(), 1000);
    EXPECT_EQ(legacy.legacy_ht_vht(), test.legacy_mode);
  }
}

TEST_F(McsMetricsPluginTest, OneStationPerInterfaceUnderItsBandsPhy) {
  RateFiles files;
  files.SetCell("succ_pkts", 0, 0, 1);
  Place("phy1", "guest-5000mhz", kPhone, files);
  Place("phy0", "mesh-2400mhz", kLaptop, files);
  // Under the other band's phy: never looked at.
  Place("phy0", "wlan-5000mhz", kPhone, files);
  Place("phy1", "wlan-2400mhz", kPhone, files);
  // Two stations and a stray entry on one interface: the first station of
  // the listing, every time.
  Place("phy1", "mesh-5000mhz", kLaptop, files);
  Place("phy1", "mesh-5000mhz", kPhone, files);
  ASSERT_TRUE(base::CreateDirectory(
      base::FilePath(StationDirectory("phy1", "mesh-5000mhz", "00:00"))));
  StartPlugin();
  loop_.FastForwardBy(McsMetricsPlugin::kInterval);

  std::vector<WifiClientStats> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 6u);
  const struct {
    harrowgate::proto::WifiInterface interface;
    const char* mac;
  } kExpected[] = {
      // In the order of the wireless interfaces: guest-5000mhz,
      // mesh-2400mhz, mesh-5000mhz.
      {harrowgate::proto::GUEST_5000MHZ, kPhone},
      {harrowgate::proto::UNKNOWN, kLaptop},
      {harrowgate::proto::UNKNOWN, kPhone},
  };
  for (size_t i = 0; i < uploads.size(); ++i) {
    const auto& expected = kExpected[i % 3];
    EXPECT_EQ(uploads[i].wlan_interface(), expected.interface) << i;
    EXPECT_EQ(uploads[i].client_stats(0).shmac(), StationId(expected.mac)) << i;
  }
}

TEST_F(McsMetricsPluginTest, AMalformedStationRecordsNothingForItsInterface) {
  const struct {
    const char* name;
    std::function<void(RateFiles*)> damage;
  } kCases[] = {
      {"39 lines", [](RateFiles* f) { f->rate_rows["succ_pkts"] = 39; }},
      {"7 numbers", [](RateFiles* f) { f->short_row["rx_succ_bytes"] = 0; }},
      {"a block twice", [](RateFiles* f) { f->duplicate = "retry_pkts"; }},
  };
  RateFiles good;
  good.SetCell("succ_pkts", 0, 0, 1);
  Place("phy0", "wlan-2400mhz", kPhone, good);
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    RateFiles bad;
    bad.SetCell("succ_pkts", 0, 0, 1);
    test.damage(&bad);
    // The first station of wlan-5000mhz is malformed; the second is not
    // tried.
    Place("phy1", "wlan-5000mhz", kPhone, bad);
    Place("phy1", "wlan-5000mhz", kLaptop, good);
    const size_t before = monitor_.uploads().size();
    logging::ScopedLogCapture log;
    plugin_ = std::make_unique<McsMetricsPlugin>(debugfs_.path());
    plugin_->Initialize(&monitor_);
    plugin_->Start();
    plugin_->Stop();
    EXPECT_TRUE(log.Contains(
        logging::LOGGING_WARNING,
        "Failed uploading MCS stats for station " + StationId(kPhone)));
    std::vector<WifiClientStats> uploads = Uploads();
    ASSERT_EQ(uploads.size(), before + 1);
    EXPECT_EQ(uploads.back().wlan_interface(), harrowgate::proto::WLAN_2400MHZ);
  }
}

// A statistic whose file had only one of its two tables reads 0 in the
// other: the cells are never looked up out of bounds.
TEST_F(McsMetricsPluginTest, AStatisticWithOneTableOnly) {
  RateFiles files;
  files.without_rates.insert("succ_pkts");
  files.without_legacy.insert("succ_bytes");
  files.SetLegacy("succ_pkts", 3, 8);
  files.SetCell("succ_bytes", 39, 7, 4);
  Place("phy1", "wlan-5000mhz", kPhone, files);
  StartPlugin();
  std::vector<WifiClientStats> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto& client = uploads[0].client_stats(0);
  ASSERT_EQ(client.mcs_histogram_stats_size(), 2);
  EXPECT_EQ(client.mcs_histogram_stats(0).tx_success_bytes_per_rate(), 4);
  EXPECT_EQ(client.mcs_histogram_stats(1).tx_success_packets_per_rate(), 8);
  EXPECT_EQ(client.mcs_histogram_stats(1).mcs_rate().bitrate_kbps(), 11000);
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
