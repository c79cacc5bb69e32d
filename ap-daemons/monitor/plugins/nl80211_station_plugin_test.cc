// The Wi-Fi client statistics of the station dumps: the conversions of one
// station's link statistics, and the plugin's passes over the access-point
// interfaces with the fake kernel's dumps, on virtual time.

#include "ap-daemons/monitor/plugins/nl80211_station_plugin.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/nl80211.h>

#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/common/nl80211_station.h"
#include "ap-daemons/external/wifi_client_stats.pb.h"
#include "ap-daemons/monitor/plugins/wireless_plugin_test.h"
#include "ap-daemons/monitor/wifi_client_stats_util.h"
#include "ap/common/upload_type_url.h"
#include "platform/base/logging.h"
#include "platform/kestro/fake_netlink_kernel.h"

namespace quorvane {
namespace ap {
namespace {

using harrowgate::proto::DataRateReport;
using harrowgate::proto::GenericWifiClientStats;
using harrowgate::proto::WifiClientStats;
using kestro::FakeNetlinkKernel;

const char kPhone[] = "0a1b2c3d4e5f";
const char kLaptop[] = "0a1b2c3d4e60";
const char kTablet[] = "0a1b2c3d4e61";

TEST(WifiInterfaceFromNameTest, OnlyTheFourAccessPointInterfacesAreNamed) {
  const struct {
    const char* name;
    harrowgate::proto::WifiInterface expected;
  } kCases[] = {
      {"wlan-2400mhz", harrowgate::proto::WLAN_2400MHZ},
      {"wlan-5000mhz", harrowgate::proto::WLAN_5000MHZ},
      {"guest-2400mhz", harrowgate::proto::GUEST_2400MHZ},
      {"guest-5000mhz", harrowgate::proto::GUEST_5000MHZ},
      {"mesh-5000mhz", harrowgate::proto::UNKNOWN},
      {"aux-radio0", harrowgate::proto::UNKNOWN},
      {"WLAN-2400MHZ", harrowgate::proto::UNKNOWN},
      {"", harrowgate::proto::UNKNOWN},
  };
  for (const auto& test : kCases) {
    EXPECT_EQ(WifiInterfaceFromName(test.name), test.expected) << test.name;
  }
}

TEST(FillOperatingModeTest, WholeTextCaseIncluded) {
  const struct {
    const char* text;
    DataRateReport::OperatingMode expected;
  } kCases[] = {
      {"LEGACY", DataRateReport::LEGACY}, {"HT", DataRateReport::HT},
      {"VHT", DataRateReport::VHT},       {"ht", DataRateReport::UNKNOWN},
      {"HT ", DataRateReport::UNKNOWN},   {"", DataRateReport::UNKNOWN},
  };
  for (const auto& test : kCases) {
    DataRateReport report;
    report.set_legacy_ht_vht(DataRateReport::HT_OR_VHT);
    FillOperatingMode(test.text, &report);
    EXPECT_EQ(report.legacy_ht_vht(), test.expected) << test.text;
  }
}

// One station's link statistics as the kernel reports them.
class FillGenericWifiClientStatsTest : public ::testing::Test {
 protected:
  GenericWifiClientStats Fill(const FakeNetlinkKernel::StationInfo& info,
                              GenericWifiClientStats stats = {}) {
    const kestro::Nl80211Message message =
        FakeNetlinkKernel::MakeStation(3, MacAddress(kPhone).address(), info);
    std::string missing;
    EXPECT_TRUE(Nl80211Station::IsUsable(message, &missing)) << missing;
    Nl80211Station station(&message);
    FillGenericWifiClientStats(station, &stats);
    return stats;
  }
};

TEST_F(FillGenericWifiClientStatsTest, CopiesCountersSignalsRatesAndFlags) {
  FakeNetlinkKernel::StationInfo info;
  info.tx_bytes = 0x1'0000'0005;  // beyond 32 bits
  info.rx_bytes = 77;
  info.tx_packets = 0xffffffff;  // widened without sign
  info.rx_packets = 12;
  info.tx_failed = 3;
  info.signal_dbm = -56;
  info.signal_avg_dbm = -70;
  info.inactive_time_ms = 450;
  info.connected_time_s = 3600;
  info.wme = true;
  info.mfp = true;
  info.tdls_peer = true;
  info.short_preamble = false;
  info.tx_rate.bitrate_100kbps = 1500;
  info.tx_rate.mcs = 7;
  info.tx_rate.width_mhz = 40;
  info.tx_rate.short_gi = true;
  info.rx_rate.bitrate_100kbps = 8667;
  info.rx_rate.vht_mcs = 9;
  info.rx_rate.vht_nss = 2;
  info.rx_rate.width_mhz = 80;
  const GenericWifiClientStats stats = Fill(info);

  EXPECT_EQ(stats.tx_bytes(), 0x1'0000'0005);
  EXPECT_EQ(stats.rx_bytes(), 77);
  EXPECT_EQ(stats.tx_packets(), 0xffffffffLL);
  EXPECT_EQ(stats.rx_packets(), 12);
  EXPECT_EQ(stats.tx_fails(), 3);
  EXPECT_FALSE(stats.has_tx_retries());
  // The signal bytes as sent, read unsigned.
  EXPECT_EQ(stats.signal_strength_in_dbm(), 200);
  EXPECT_EQ(stats.average_signal_strength_in_dbm(), 186);
  EXPECT_EQ(stats.inactive_time_in_milliseconds(), 450);
  EXPECT_EQ(stats.connected_time_in_seconds(), 3600);
  EXPECT_TRUE(stats.is_long_preamble());
  EXPECT_TRUE(stats.is_wmm_wme_capable());
  EXPECT_TRUE(stats.is_mfp_capable());
  EXPECT_TRUE(stats.is_tdls_peer());

  const DataRateReport& tx = stats.last_tx_packet_datarate();
  EXPECT_EQ(tx.bitrate_kbps(), 150000);
  EXPECT_EQ(tx.bandwidth_mhz(), 40);
  EXPECT_FALSE(tx.is_long_guard_interval());
  EXPECT_EQ(tx.mcs_index(), 7);
  EXPECT_EQ(tx.number_of_spatial_streams(), 0);
  EXPECT_EQ(tx.legacy_ht_vht(), DataRateReport::HT);
  const DataRateReport& rx = stats.last_rx_packet_datarate();
  EXPECT_EQ(rx.bitrate_kbps(), 866700);
  EXPECT_EQ(rx.bandwidth_mhz(), 80);
  EXPECT_TRUE(rx.is_long_guard_interval());
  EXPECT_EQ(rx.mcs_index(), 9);
  EXPECT_EQ(rx.number_of_spatial_streams(), 2);
  EXPECT_EQ(rx.legacy_ht_vht(), DataRateReport::VHT);

  // Seven bytes of tag and zig-zag varint: 200 is written as 0x90 0x03.
  GenericWifiClientStats signal_only;
  signal_only.set_signal_strength_in_dbm(stats.signal_strength_in_dbm());
  EXPECT_EQ(signal_only.SerializeAsString(), "\x38\x90\x03");
}

TEST_F(FillGenericWifiClientStatsTest, EmptyRatesReadAsTheGettersDefaults) {
  GenericWifiClientStats earlier;
  earlier.set_tx_retries(9);
  earlier.mutable_last_tx_packet_datarate()->set_mcs_index(5);
  FakeNetlinkKernel::StationInfo info;
  info.short_preamble = true;
  const GenericWifiClientStats stats = Fill(info, earlier);

  EXPECT_EQ(stats.tx_retries(), 9);  // not named: kept
  EXPECT_FALSE(stats.is_long_preamble());
  for (const DataRateReport* rate :
       {&stats.last_tx_packet_datarate(), &stats.last_rx_packet_datarate()}) {
    EXPECT_TRUE(rate->has_bitrate_kbps());
    EXPECT_EQ(rate->bitrate_kbps(), 0);
    EXPECT_EQ(rate->bandwidth_mhz(), 20);
    EXPECT_TRUE(rate->is_long_guard_interval());
    EXPECT_TRUE(rate->has_mcs_index());
    EXPECT_EQ(rate->mcs_index(), 0);
    EXPECT_EQ(rate->number_of_spatial_streams(), 0);
    EXPECT_EQ(rate->legacy_ht_vht(), DataRateReport::VHT);
  }
}

// A station the kernel reports without rate records is uploaded with the
// getters' defaults instead of being dropped.
TEST_F(FillGenericWifiClientStatsTest, StationWithoutRateRecordsIsFilled) {
  FakeNetlinkKernel::StationInfo info;
  info.tx_bytes = 1234;
  info.signal_dbm = -60;
  info.tx_rate.bitrate_100kbps = 1500;
  info.rx_rate.bitrate_100kbps = 1500;
  info.tx_rate.present = false;
  info.rx_rate.present = false;
  const GenericWifiClientStats stats = Fill(info);

  EXPECT_EQ(stats.tx_bytes(), 1234);
  EXPECT_EQ(stats.signal_strength_in_dbm(), 196);
  for (const DataRateReport* rate :
       {&stats.last_tx_packet_datarate(), &stats.last_rx_packet_datarate()}) {
    EXPECT_EQ(rate->bitrate_kbps(), 0);
    EXPECT_EQ(rate->bandwidth_mhz(), 20);
    EXPECT_TRUE(rate->is_long_guard_interval());
    EXPECT_EQ(rate->mcs_index(), 0);
    EXPECT_EQ(rate->number_of_spatial_streams(), 0);
    EXPECT_EQ(rate->legacy_ht_vht(), DataRateReport::VHT);
  }
}

class Nl80211StationPluginTest : public WirelessPluginTest {
 protected:
  void TearDown() override {
    if (plugin_) plugin_->Stop();
    plugin_.reset();
    WirelessPluginTest::TearDown();
  }

  void StartPlugin(std::vector<std::string> interfaces) {
    plugin_ = std::make_unique<Nl80211StationPlugin>(std::move(interfaces));
    plugin_->Initialize(&monitor_);
    plugin_->Start();
    loop_.RunUntilIdle();
  }

  // The uploaded messages, in the order they were recorded.
  std::vector<WifiClientStats> Uploads() {
    return monitor_.Uploaded<WifiClientStats>("RecordOfflineData");
  }

  static FakeNetlinkKernel::StationInfo Info(int8_t signal_avg,
                                             bool authorized = true) {
    FakeNetlinkKernel::StationInfo info;
    info.signal_avg_dbm = signal_avg;
    // The last frame's signal differs: the metric is the average.
    info.signal_dbm = static_cast<int8_t>(signal_avg - 4);
    info.authorized = authorized;
    info.tx_bytes = 1000;
    return info;
  }

  std::unique_ptr<Nl80211StationPlugin> plugin_;
};

TEST_F(Nl80211StationPluginTest,
       OneMessagePerInterfaceWithAuthorizedStationsAndOneMetricPerStation) {
  Associate("wlan-5000mhz", kPhone, Info(-56));
  Associate("wlan-5000mhz", kLaptop, Info(-40, /*authorized=*/false));
  Associate("guest-5000mhz", kTablet, Info(-70));
  // wlan-2400mhz has no station; guest-2400mhz does not exist.
  StartPlugin(
      {"wlan-2400mhz", "wlan-5000mhz", "guest-2400mhz", "guest-5000mhz"});

  // One dump per existing interface.
  int dumps = 0;
  for (const auto& request : kernel_.requests()) {
    if (request.command() == NL80211_CMD_GET_STATION && request.is_dump()) {
      ++dumps;
    }
  }
  EXPECT_EQ(dumps, 3);

  std::vector<WifiClientStats> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].wlan_interface(), harrowgate::proto::WLAN_5000MHZ);
  ASSERT_EQ(uploads[0].client_stats_size(), 1);
  EXPECT_EQ(uploads[0].client_stats(0).shmac(), StationId(kPhone));
  EXPECT_EQ(uploads[0].client_stats(0).generic_wifi_stats().tx_bytes(), 1000);
  EXPECT_EQ(uploads[0]
                .client_stats(0)
                .generic_wifi_stats()
                .average_signal_strength_in_dbm(),
            200);
  EXPECT_FALSE(uploads[0].client_stats(0).has_throughput());
  EXPECT_EQ(uploads[0].client_stats(0).mcs_histogram_stats_size(), 0);
  EXPECT_EQ(uploads[1].wlan_interface(), harrowgate::proto::GUEST_5000MHZ);
  ASSERT_EQ(uploads[1].client_stats_size(), 1);
  EXPECT_EQ(uploads[1].client_stats(0).shmac(), StationId(kTablet));

  ASSERT_EQ(monitor_.metric_points().size(), 2u);
  const auto& phone = monitor_.metric_points()[0];
  EXPECT_EQ(phone.name, "ap/network/signal_strength");
  EXPECT_EQ(phone.labels,
            (std::map<std::string, std::string>{
                {"client_index", StationId(kPhone)}, {"band", "5"}}));
  EXPECT_EQ(phone.value, stavro::Any(uint8_t{200}));
  const auto& tablet = monitor_.metric_points()[1];
  EXPECT_EQ(tablet.labels.at("client_index"), StationId(kTablet));
  EXPECT_EQ(tablet.value, stavro::Any(uint8_t{186}));
}

TEST_F(Nl80211StationPluginTest, EveryThreeHundredSecondsAFreshPass) {
  Associate("wlan-2400mhz", kPhone, Info(-60));
  StartPlugin({"wlan-2400mhz"});
  ASSERT_EQ(Uploads().size(), 1u);
  EXPECT_EQ(monitor_.metric_points()[0].labels.at("band"), "2");

  Associate("wlan-2400mhz", kLaptop, Info(-50));
  loop_.FastForwardBy(Nl80211StationPlugin::kInterval -
                      base::TimeDelta::Seconds(1));
  EXPECT_EQ(Uploads().size(), 1u);
  loop_.FastForwardBy(base::TimeDelta::Seconds(1));
  std::vector<WifiClientStats> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  // Nothing of the first pass is carried over.
  EXPECT_EQ(uploads[1].client_stats_size(), 2);

  // A pass whose stations all left records nothing.
  Disassociate("wlan-2400mhz", kPhone);
  Disassociate("wlan-2400mhz", kLaptop);
  loop_.FastForwardBy(Nl80211StationPlugin::kInterval);
  EXPECT_EQ(Uploads().size(), 2u);
  EXPECT_EQ(monitor_.metric_points().size(), 3u);
}

TEST_F(Nl80211StationPluginTest, ADumpErrorOnOneInterfaceDoesNotBlockAnother) {
  Associate("wlan-2400mhz", kPhone, Info(-60));
  Associate("wlan-5000mhz", kLaptop, Info(-60));
  FailRequests("wlan-2400mhz", EBUSY);
  logging::ScopedLogCapture log;
  StartPlugin({"wlan-2400mhz", "wlan-5000mhz"});

  EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING, "Error: "));
  std::vector<WifiClientStats> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].wlan_interface(), harrowgate::proto::WLAN_5000MHZ);
  EXPECT_EQ(uploads[0].client_stats(0).shmac(), StationId(kLaptop));
}

TEST_F(Nl80211StationPluginTest, AnswersAfterThePluginIsGoneAreDropped) {
  Associate("wlan-5000mhz", kPhone, Info(-60));
  plugin_ = std::make_unique<Nl80211StationPlugin>(
      std::vector<std::string>{"wlan-5000mhz"});
  plugin_->Initialize(&monitor_);
  // The dump is sent in Start; its answer waits on the loop.
  plugin_->Start();
  plugin_->Stop();
  plugin_.reset();
  loop_.RunUntilIdle();
  EXPECT_TRUE(monitor_.uploads().empty());
  EXPECT_TRUE(monitor_.metric_points().empty());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
