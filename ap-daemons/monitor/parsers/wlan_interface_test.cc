// One radio's interface data and channel surveys on the fake kernel, on
// virtual time: the operating channel and network, the plausibility checks
// of the operating channel's counters, the off-channel surveys after the
// dwells, and what the radio writes into the report.

#include "ap-daemons/monitor/parsers/wlan_interface.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/external/report.pb.h"
#include "ap-daemons/monitor/parsers/fake_radios.h"
#include "platform/base/logging.h"
#include "testing/fake_nl80211_test.h"

namespace quorvane {
namespace ap {
namespace {

using base::TimeDelta;
using kestro::ByteString;
using tolvane::ap::logs::ApRadio;
using tolvane::ap::logs::Ieee80211Channel;
using tolvane::ap::logs::OperatingNetworkReport;
using Survey = FakeRadios::Survey;

const ByteString kMac = ByteString::CreateFromHexString("001a2b3c4d5e");

TEST(ScanIdentifiersTest, ChannelsAndHashes) {
  struct Case {
    uint32_t frequency;
    int channel;
  } cases[] = {{2412, 1}, {2472, 13}, {2484, 14}, {5180, 36}, {5825, 165},
               {5000, 0}, {2413, 0},  {4920, 0},  {0, 0},     {5830, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frequency);
    logging::ScopedLogCapture log;
    EXPECT_EQ(c.channel, FrequencyToChannel(c.frequency));
    EXPECT_EQ(c.channel == 0 && c.frequency != 5000,
              log.Contains(logging::LOGGING_WARNING,
                           "Invalid channel frequency: " +
                               std::to_string(c.frequency) + " MHz"));
  }
  EXPECT_EQ("00:1a:2b:3c:4d:5e", FormatBssid(kMac));
  EXPECT_EQ("", FormatBssid(ByteString()));
  EXPECT_EQ("ZFBPsV_QuYStzAEMAt0uiWYWWdVsshmmDk4JzIgDrXI", HashBssid(kMac));
  EXPECT_EQ("NFmVI_u4ZKVxGirtGk7y4gf8Ptg6xNIso-aBqH4ZxtI",
            HashSsidAndBssid("home", kMac));
  EXPECT_EQ(43u, HashIdentifier("").size());
}

class WlanInterfaceTest : public aptest::FakeNl80211Test {
 protected:
  void SetUp() override {
    aptest::FakeNl80211Test::SetUp();
    ASSERT_TRUE(netlink_manager_.SubscribeToEvents(
        kestro::Nl80211Message::kMessageTypeString,
        kestro::NetlinkManager::kEventTypeMlme));
    FakeRadios::Radio& radio = radios_.radio(interface_index_);
    radio.wiphy = 1;
    radio.frequency_mhz = 5180;
    radio.channel_type = 3;   // HT40+
    radio.channel_width = 3;  // 80 MHz
    radio.center_freq1 = 5210;
    radio.ssid = "home";
    radio.mac = kMac;
  }
  void TearDown() override {
    interface_.reset();
    aptest::FakeNl80211Test::TearDown();
  }

  void Make(const std::vector<uint32_t>& off_channel = {}) {
    interface_ = std::make_unique<WlanInterface>(
        ApRadio::RADIO_5GHZ, kInterface, off_channel,
        TimeDelta::Milliseconds(30), TimeDelta::Milliseconds(100));
    interface_->SetNetlinkManager(&netlink_manager_);
    interface_->set_ap_radio(&radio_);
  }
  std::vector<int> FetchOperating() {
    std::vector<int> statuses;
    interface_->FetchOperatingChannelLoad(
        [&statuses](int status) { statuses.push_back(status); });
    // Long enough for a request without answer to time out.
    loop_.FastForwardBy(TimeDelta::Seconds(6));
    return statuses;
  }
  std::vector<int> FetchOffChannel() {
    std::vector<int> statuses;
    interface_->FetchOffChannelLoad(
        [&statuses](int status) { statuses.push_back(status); });
    loop_.FastForwardBy(TimeDelta::Seconds(1));
    return statuses;
  }
  void SetOperatingSurvey(uint64_t time, uint64_t busy, uint64_t rx,
                          uint64_t tx, uint32_t frequency = 5180) {
    radios_.radio(interface_index_).surveys = {
        FakeRadios::SurveyOf(frequency, -92, time, busy, rx, tx)};
  }

  FakeRadios radios_{&kernel_, &loop_};
  ApRadio radio_;
  std::unique_ptr<WlanInterface> interface_;
};

TEST_F(WlanInterfaceTest, InterfaceDataGivesTheOperatingNetwork) {
  Make();
  EXPECT_EQ(std::vector<int>{0}, FetchOperating());
  OperatingNetworkReport report;
  interface_->FillOperatingNetworkReport(&report);
  EXPECT_EQ(HashSsidAndBssid("home", kMac),
            report.network_id().ssid_bssid_hash());
  EXPECT_EQ(tolvane::ap::logs::ObservationTime::LOCAL_RTC,
            report.observation_time().time_source_type());
  EXPECT_EQ(loop_.Now().ToMillisecondsSinceUnixEpoch(),
            report.observation_time().observation_time_millis());
  const Ieee80211Channel& channel = report.channel();
  EXPECT_EQ(36, channel.channel());
  EXPECT_EQ(Ieee80211Channel::HT40_PLUS, channel.ht_capab());
  EXPECT_EQ(Ieee80211Channel::WIDTH_80_MHZ, channel.vht_oper_chwidth());
  EXPECT_EQ(42, channel.vht_oper_centr_freq_seg0_idx());
  // All five fields are written, zeros included.
  EXPECT_TRUE(channel.has_vht_oper_centr_freq_seg1_idx());
  EXPECT_EQ(0, channel.vht_oper_centr_freq_seg1_idx());

  interface_->FillApRadio();
  EXPECT_EQ(ApRadio::RADIO_5GHZ, radio_.identifier());
  EXPECT_EQ("phy1", radio_.radio_id().name());
  ASSERT_EQ(1, radio_.serviced_networks_size());
  EXPECT_EQ(HashSsidAndBssid("home", kMac),
            radio_.serviced_networks(0).ssid_bssid_hash());
}

TEST_F(WlanInterfaceTest, ChannelTypeAndWidthMapping) {
  struct Case {
    int type, width;
    Ieee80211Channel::HtCapab ht;
    Ieee80211Channel::VhtOperChwidth vht;
  } cases[] = {
      {1, 1, Ieee80211Channel::HT20, Ieee80211Channel::WIDTH_20_OR_40_MHZ},
      {2, 2, Ieee80211Channel::HT40_MINUS,
       Ieee80211Channel::WIDTH_20_OR_40_MHZ},
      {3, 5, Ieee80211Channel::HT40_PLUS, Ieee80211Channel::WIDTH_160_MHZ},
      {3, 4, Ieee80211Channel::HT40_PLUS,
       Ieee80211Channel::WIDTH_80_PLUS_80_MHZ},
      {-1, -1, Ieee80211Channel::HT_CAPAB_UNSPECIFIED,
       Ieee80211Channel::VHT_OPER_CHWIDTH_UNSPECIFIED},
      {0, 0, Ieee80211Channel::HT_CAPAB_UNSPECIFIED,
       Ieee80211Channel::VHT_OPER_CHWIDTH_UNSPECIFIED},
      {7, 6, Ieee80211Channel::HT_CAPAB_UNSPECIFIED,
       Ieee80211Channel::VHT_OPER_CHWIDTH_UNSPECIFIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type * 100 + c.width);
    radios_.radio(interface_index_).channel_type = c.type;
    radios_.radio(interface_index_).channel_width = c.width;
    radios_.radio(interface_index_).center_freq1 = 5250;
    radios_.radio(interface_index_).center_freq2 = 5775;
    Make();
    FetchOperating();
    OperatingNetworkReport report;
    interface_->FillOperatingNetworkReport(&report);
    EXPECT_EQ(c.ht, report.channel().ht_capab());
    EXPECT_EQ(c.vht, report.channel().vht_oper_chwidth());
    EXPECT_EQ(50, report.channel().vht_oper_centr_freq_seg0_idx());
    EXPECT_EQ(155, report.channel().vht_oper_centr_freq_seg1_idx());
  }
}

TEST_F(WlanInterfaceTest, InterfaceDataFailuresKeepWhatWasKnown) {
  Make();
  FetchOperating();
  struct Case {
    const char* name;
    kestro::FakeNetlinkKernel::Response response;
  } cases[] = {
      {"error", kestro::FakeNetlinkKernel::Response::Error(ENODEV)},
      {"no frequency", kestro::FakeNetlinkKernel::Response::Replies({[this] {
         kestro::Nl80211Message m(NL80211_CMD_NEW_INTERFACE);
         m.attributes()->SetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                              interface_index_);
         m.attributes()->SetU32AttributeValue(NL80211_ATTR_WIPHY, 1);
         return m;
       }()})},
      {"other index", kestro::FakeNetlinkKernel::Response::Replies({[this] {
         kestro::Nl80211Message m(NL80211_CMD_NEW_INTERFACE);
         m.attributes()->SetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                              interface_index_ + 100);
         m.attributes()->SetU32AttributeValue(NL80211_ATTR_WIPHY_FREQ, 2412);
         return m;
       }()})},
      {"no index", kestro::FakeNetlinkKernel::Response::Replies(
                       {kestro::Nl80211Message(NL80211_CMD_NEW_INTERFACE)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kernel_.SetResponse(NL80211_CMD_GET_INTERFACE, c.response);
    // The status is that of the survey that follows either way; what
    // matters is one completion and an unchanged operating channel.
    EXPECT_EQ(1u, FetchOperating().size());
    EXPECT_EQ(5180u, interface_->operating_frequency());
    OperatingNetworkReport report;
    interface_->FillOperatingNetworkReport(&report);
    EXPECT_EQ(36, report.channel().channel());
    EXPECT_EQ(HashSsidAndBssid("home", kMac),
              report.network_id().ssid_bssid_hash());
  }
}

TEST_F(WlanInterfaceTest, OperatingSurveyIncreasesAreChecked) {
  constexpr uint64_t A = FakeRadios::kAbsent;
  struct Case {
    const char* name;
    uint64_t last_busy;
    uint64_t time, busy, rx, tx;  // the second survey's counters
    uint32_t frequency;
    const char* log;  // the reason for rejecting; null when accepted
  } cases[] = {
      {"300 s in 300 s", 1000, 1300000, 151000, 60500, 30500, 5180, nullptr},
      {"200 s in 300 s", 1000, 1200000, 151000, 60500, 30500, 5180,
       "delta dwell msecs(=200000) !~= elapsed msecs(=300000)"},
      {"400 s in 300 s", 1000, 1400000, 151000, 60500, 30500, 5180,
       "delta dwell msecs(=400000)"},
      {"counter reset", 1000, 100000, 151000, 60500, 30500, 5180,
       "dwell msecs(=100000) < elapsed msecs(=300000)"},
      {"busy now missing", 1000, 1300000, A, 60500, 30500, 5180,
       "Delta tx(1), rx(1), and/or busy(0) not valid."},
      {"busy missing before", A, 1300000, 151000, 60500, 30500, 5180,
       "Last tx(1), rx(1), and/or busy(0) not valid."},
      {"channel change", 1000, 1300000, 151000, 60500, 30500, 5200,
       "Channel change detected on 2 from 5180 MHz to 5200 MHz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    SetOperatingSurvey(1000000, c.last_busy, 500, 500);
    FetchOperating();
    // The first survey only primes.
    EXPECT_TRUE(interface_->channel_surveys().empty());
    loop_.FastForwardBy(TimeDelta::Seconds(294));

    radios_.radio(interface_index_).frequency_mhz = c.frequency;
    SetOperatingSurvey(c.time, c.busy, c.rx, c.tx, c.frequency);
    logging::ScopedLogCapture log;
    FetchOperating();
    radios_.radio(interface_index_).frequency_mhz = 5180;
    if (!c.log) {
      ASSERT_EQ(1u, interface_->channel_surveys().size());
      const ChannelSurvey& d = interface_->channel_surveys()[0];
      EXPECT_EQ(300000u, d.channel_time_msecs);
      EXPECT_EQ(150000u, d.busy_msecs);
      EXPECT_EQ(60000u, d.rx_msecs);
      EXPECT_EQ(30000u, d.tx_msecs);
      EXPECT_EQ(ChannelSurvey::kNotReported, d.ext_busy_msecs);
      EXPECT_EQ(1u, interface_->surveys_used());
    } else {
      EXPECT_TRUE(interface_->channel_surveys().empty());
      EXPECT_TRUE(log.Contains(logging::LOGGING_INFO, c.log));
      EXPECT_EQ(0u, interface_->surveys_used());
    }
    EXPECT_EQ(2u, interface_->surveys_received());
  }
}

TEST_F(WlanInterfaceTest, OffChannelSurveysFollowTheDwells) {
  radios_.radio(interface_index_).frequency_mhz = 2437;
  Make({2412, 2437, 2462, 2412});
  auto survey = [](uint32_t frequency, uint64_t busy, uint64_t rx,
                   uint8_t noise) {
    Survey s = FakeRadios::SurveyOf(frequency, static_cast<int8_t>(noise), 30,
                                    busy, rx, 2);
    s.ext_busy_ms = 1;
    return s;
  };
  constexpr uint64_t A = FakeRadios::kAbsent;
  radios_.radio(interface_index_).surveys = {
      survey(2412, 20, 10, 0xA1),  // used
      survey(2437, 25, 5, 0xA0),   // the operating channel: not here
      survey(2462, A, A, 0xA2),    // neither busy nor receive time
      survey(2472, 20, 10, 0xA3),  // not on this interface's list
  };
  // The operating phase takes only the operating channel (which primes).
  FetchOperating();
  EXPECT_TRUE(interface_->channel_surveys().empty());

  EXPECT_EQ(std::vector<int>{0}, FetchOffChannel());
  EXPECT_EQ((std::vector<uint32_t>{2412, 2462, 2412}),
            radios_.DwellFrequencies(interface_index_));
  ASSERT_EQ(1u, interface_->channel_surveys().size());
  EXPECT_EQ(8u, interface_->surveys_received());
  EXPECT_EQ(1u, interface_->surveys_used());

  interface_->FillChannelSurveyReports();
  ASSERT_EQ(1, radio_.channel_survey_reports_size());
  const auto& report = radio_.channel_survey_reports(0);
  EXPECT_EQ(1, report.channel().channel());
  EXPECT_FALSE(report.channel().has_ht_capab());
  EXPECT_EQ(-95, report.noise_floor().value());
  EXPECT_EQ(tolvane::ap::logs::SignalStrength::DB_UNKNOWN_REFERENCE,
            report.noise_floor().units());
  EXPECT_EQ(30, report.measurement_duration_millis());
  EXPECT_EQ(20, report.channel_busy_duration_millis());
  EXPECT_EQ(10, report.channel_rx_duration_millis());
  EXPECT_EQ(2, report.channel_tx_duration_millis());
  EXPECT_EQ(1, report.ext_channel_busy_duration_millis());
}

TEST_F(WlanInterfaceTest, SurveyWithoutFiguresLeavesThemUnset) {
  radios_.radio(interface_index_).frequency_mhz = 2437;
  Make({2412});
  Survey s;
  s.frequency_mhz = 2412;
  s.time_ms = 30;
  s.rx_ms = 3;  // no noise, busy, transmit or extension-busy time
  s.has_noise = false;
  radios_.radio(interface_index_).surveys = {s};
  FetchOperating();
  EXPECT_EQ(std::vector<int>{0}, FetchOffChannel());
  interface_->FillChannelSurveyReports();
  ASSERT_EQ(1, radio_.channel_survey_reports_size());
  const auto& report = radio_.channel_survey_reports(0);
  EXPECT_FALSE(report.has_noise_floor());
  EXPECT_TRUE(report.has_measurement_duration_millis());
  EXPECT_FALSE(report.has_channel_busy_duration_millis());
  EXPECT_EQ(3, report.channel_rx_duration_millis());
  EXPECT_FALSE(report.has_channel_tx_duration_millis());
  EXPECT_FALSE(report.has_ext_channel_busy_duration_millis());
}

TEST_F(WlanInterfaceTest, FailuresEndInOneCompletion) {
  // Without its own frequency the interface has no survey to ask for.
  radios_.radio(interface_index_).frequency_mhz = 0;
  Make();
  EXPECT_EQ(std::vector<int>{0}, FetchOperating());
  EXPECT_EQ(0, radios_.survey_dumps());

  // No off-channel frequencies, or no such interface: no sequence.
  std::vector<int> statuses;
  interface_->FetchOffChannelLoad(
      [&statuses](int status) { statuses.push_back(status); });
  WlanInterface missing(ApRadio::RADIO_AUX, "no-such-if0", kAllFrequencies,
                        TimeDelta::Seconds(1), TimeDelta());
  missing.SetNetlinkManager(&netlink_manager_);
  missing.FetchOffChannelLoad(
      [&statuses](int status) { statuses.push_back(status); });
  EXPECT_EQ((std::vector<int>{1, 1}), statuses);
  EXPECT_TRUE(radios_.dwells().empty());

  radios_.radio(interface_index_).frequency_mhz = 5180;
  kernel_.SetResponse(NL80211_CMD_GET_SURVEY,
                      kestro::FakeNetlinkKernel::Response::Error(EBUSY));
  EXPECT_EQ(std::vector<int>{1}, FetchOperating());
  kernel_.SetResponse(NL80211_CMD_GET_SURVEY,
                      kestro::FakeNetlinkKernel::Response::NoReply());
  EXPECT_EQ(std::vector<int>{1}, FetchOperating());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
