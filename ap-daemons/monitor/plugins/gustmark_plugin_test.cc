// Throughput tests against the probe fake on a private bus, with the
// station's link state from the fake kernel, on virtual time with a fixed
// random source.

#include "ap-daemons/monitor/plugins/gustmark_plugin.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ap-daemons/external/wifi_client_stats.pb.h"
#include "ap-daemons/monitor/plugins/wireless_plugin_test.h"
#include "ap/common/upload_type_url.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/logging.h"
#include "testing/run_loop.h"

namespace quorvane {
namespace ap {
namespace {

using harrowgate::proto::WifiClientStats;
using harrowgate::proto::WifiClientThroughputReport;

const char kPhone[] = "0a1b2c3d4e5f";
const char kLaptop[] = "0a1b2c3d4e60";
const char kWired[] = "0a1b2c3d4e01";
const char kGone[] = "0a1b2c3d4e02";

TEST(GustmarkDelayTest, ParkMillerDrawsFromTheLow32BitsOfTheSeed) {
  const struct {
    uint64_t random;
    int32_t interval;
    int32_t delay;
  } kCases[] = {
      {1, 3600, 507},
      // The seed is reduced modulo 2^31 - 1, and 0 becomes 1.
      {2147483647, 3600, 507},
      {0, 3600, 507},
      // The high 32 bits are not used.
      {0xffffffff00000001, 3600, 507},
      {123456789, 3600, 11270},
      {0xdeadbeef, 60, 22},
      // Below one second: at once.
      {42, 1, 0},
  };
  for (const auto& test : kCases) {
    EXPECT_EQ(GustmarkPlugin::DrawDelaySeconds(test.random, test.interval),
              test.delay)
        << test.random;
  }
}

TEST(GustmarkDelayTest, DelaysAreExponentialWithTheIntervalAsMean) {
  std::mt19937_64 random(20261217);
  constexpr int kDraws = 10000;
  constexpr int32_t kInterval = 3600;
  double sum = 0;
  int below_mean = 0;
  int32_t longest = 0;
  for (int i = 0; i < kDraws; ++i) {
    const int32_t delay = GustmarkPlugin::DrawDelaySeconds(random(), kInterval);
    ASSERT_GE(delay, 0);
    sum += delay;
    if (delay < kInterval) ++below_mean;
    longest = std::max(longest, delay);
  }
  // Whole seconds cut half a second off on average.
  EXPECT_NEAR(sum / kDraws, kInterval, 0.03 * kInterval);
  // An exponential puts 1 - 1/e of its draws below the mean (a uniform
  // draw over twice the mean would put half there) and has a long tail.
  EXPECT_NEAR(static_cast<double>(below_mean) / kDraws, 1 - std::exp(-1.0),
              0.02);
  EXPECT_GT(longest, 5 * kInterval);
}

TEST(GustmarkDelayTest, HugeIntervalsStayInRange) {
  EXPECT_EQ(GustmarkPlugin::DrawDelaySeconds(0x7ffffffe, 2147483647),
            std::numeric_limits<int32_t>::max());
}

class GustmarkPluginTest : public WirelessPluginTest {
 protected:
  void SetUp() override {
    WirelessPluginTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SetSchedule(true, 3600);
  }
  void TearDown() override {
    if (plugin_) plugin_->Stop();
    plugin_.reset();
    WirelessPluginTest::TearDown();
  }

  void SetSchedule(bool enabled, int32_t interval_seconds) {
    DeviceConfiguration configuration;
    configuration.mutable_gustmark()->set_enabled(enabled);
    configuration.mutable_gustmark()->set_interval_seconds(interval_seconds);
    monitor_.SetConfiguration(configuration);
  }
  void StartPlugin() {
    plugin_ = std::make_unique<GustmarkPlugin>([this] {
      ++draws_;
      if (randoms_.empty()) return uint64_t{1};
      const uint64_t value = randoms_.front();
      randoms_.pop_front();
      return value;
    });
    plugin_->Initialize(&monitor_);
    plugin_->Start();
  }

  // The phone, connected on wlan-5000mhz and known to the kernel there.
  void ConnectPhone() {
    AddStationRecord(kPhone, true, "wlan-5000mhz");
    StationInfo info;
    info.signal_dbm = -56;
    info.signal_avg_dbm = -60;
    info.inactive_time_ms = 450;
    info.tx_rate.bitrate_100kbps = 1500;
    info.rx_rate.bitrate_100kbps = 8667;
    Associate("wlan-5000mhz", kPhone, info);
  }
  void SetProbeAnswer(const std::string& throughput,
                      const std::string& power_save) {
    ASSERT_TRUE(fakes_client_->SetValue("gustmark", "throughput", throughput));
    ASSERT_TRUE(fakes_client_->SetValue("gustmark", "power_save", power_save));
  }

  int Scheduled(const logging::ScopedLogCapture& log) const {
    int count = 0;
    for (const auto& record : log.records()) {
      if (record.message.rfind("Next blast scheduled in ", 0) == 0) ++count;
    }
    return count;
  }
  // Runs virtual time by |delay|, then real time until the test it started
  // has ended: the next delay is drawn.
  void RunOneTest(const logging::ScopedLogCapture& log, base::TimeDelta delay) {
    const int before = Scheduled(log);
    loop_.FastForwardBy(delay);
    ASSERT_TRUE(aptest::RunLoopUntil([&] { return Scheduled(log) > before; }));
    EXPECT_EQ(Scheduled(log), before + 1);
  }
  WifiClientStats LastUpload() {
    std::vector<WifiClientStats> uploads =
        monitor_.Uploaded<WifiClientStats>("RecordOfflineData");
    EXPECT_FALSE(uploads.empty());
    return uploads.empty() ? WifiClientStats() : uploads.back();
  }

  std::deque<uint64_t> randoms_;
  int draws_ = 0;
  std::unique_ptr<GustmarkPlugin> plugin_;
};

TEST_F(GustmarkPluginTest, WhileDisabledTheConfigurationIsReadEveryMinute) {
  ASSERT_NO_FATAL_FAILURE(StartProbe());
  ConnectPhone();
  const struct {
    const char* name;
    bool enabled;
    int32_t interval;
  } kCases[] = {
      {"switched off", false, 3600},
      {"no interval", true, 0},
      {"negative interval", true, -5},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    SetSchedule(test.enabled, test.interval);
    draws_ = 0;
    StartPlugin();
    loop_.FastForwardBy(base::TimeDelta::Hours(2));
    EXPECT_EQ(draws_, 0);
    plugin_->Stop();
  }
  EXPECT_TRUE(ProbeCalls().empty());

  // Switched on between two looks: the next look draws a fresh delay.
  SetSchedule(false, 60);
  logging::ScopedLogCapture log;
  StartPlugin();
  loop_.FastForwardBy(base::TimeDelta::Seconds(90));
  SetSchedule(true, 60);
  randoms_ = {0xdeadbeef};
  loop_.FastForwardBy(base::TimeDelta::Seconds(29));
  EXPECT_EQ(draws_, 0);
  loop_.FastForwardBy(base::TimeDelta::Seconds(1));
  EXPECT_EQ(draws_, 1);
  EXPECT_TRUE(
      log.Contains(logging::LOGGING_INFO, "Next blast scheduled in 22s"));
  loop_.FastForwardBy(base::TimeDelta::Seconds(21));
  EXPECT_TRUE(ProbeCalls().empty());
  loop_.FastForwardBy(base::TimeDelta::Seconds(1));
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return !ProbeCalls().empty(); }));
  EXPECT_EQ(ProbeCalls()[0],
            "GetSpeeds wlan-5000mhz 0a:1b:2c:3d:4e:5f 1000 10");
}

TEST_F(GustmarkPluginTest, TestsAConnectedWirelessStationAndUploadsTheResult) {
  ASSERT_NO_FATAL_FAILURE(StartProbe());
  SetProbeAnswer("100,50,300", "0,1,0");
  ConnectPhone();
  AddStationRecord(kWired, true, "");
  AddStationRecord(kGone, false, "wlan-2400mhz");
  logging::ScopedLogCapture log;
  StartPlugin();
  ASSERT_EQ(Scheduled(log), 1);

  ASSERT_NO_FATAL_FAILURE(RunOneTest(log, base::TimeDelta::Seconds(507)));
  EXPECT_EQ(ProbeCalls(),
            std::vector<std::string>{
                "GetSpeeds wlan-5000mhz 0a:1b:2c:3d:4e:5f 1000 10"});
  EXPECT_TRUE(log.Contains(logging::LOGGING_INFO,
                           "Starting packet blast to 0a:1b:2c:3d:4e:5f"));
  ASSERT_EQ(monitor_.uploads().size(), 1u);
  const WifiClientStats stats = LastUpload();
  EXPECT_EQ(stats.wlan_interface(), harrowgate::proto::WLAN_5000MHZ);
  ASSERT_EQ(stats.client_stats_size(), 1);
  EXPECT_EQ(stats.client_stats(0).shmac(), StationId(kPhone));
  EXPECT_FALSE(stats.client_stats(0).has_generic_wifi_stats());
  const WifiClientThroughputReport& report = stats.client_stats(0).throughput();
  EXPECT_EQ(report.duration_in_milliseconds(), 1000);
  EXPECT_TRUE(report.has_number_of_packets());
  EXPECT_EQ(report.number_of_packets(), 0);
  EXPECT_EQ(report.size_of_packets_in_bytes(), 1420);
  EXPECT_EQ(report.number_of_samples(), 10);
  EXPECT_FALSE(report.has_test_type());
  EXPECT_EQ(std::vector<int64_t>(report.per_sample_throughput_in_bps().begin(),
                                 report.per_sample_throughput_in_bps().end()),
            (std::vector<int64_t>{100, 50, 300}));
  EXPECT_EQ(std::vector<int32_t>(report.power_save_state().begin(),
                                 report.power_save_state().end()),
            (std::vector<int32_t>{0, 1, 0}));
  EXPECT_EQ(report.average_throughput_in_bps_all_samples(), 150);
  EXPECT_EQ(report.average_throughput_in_bps_active_samples(), 200);
  const auto& over_test = report.wifi_stats_over_test_duration();
  EXPECT_EQ(over_test.tx_bytes(), 450);
  EXPECT_EQ(over_test.signal_strength_in_dbm(), 200);
  EXPECT_EQ(over_test.last_tx_packet_datarate().bitrate_kbps(), 150000);
  EXPECT_EQ(over_test.last_rx_packet_datarate().bitrate_kbps(), 866700);
  EXPECT_FALSE(over_test.has_rx_bytes());
  EXPECT_FALSE(over_test.has_average_signal_strength_in_dbm());
  EXPECT_FALSE(over_test.last_tx_packet_datarate().has_mcs_index());
  EXPECT_TRUE(log.Contains(
      logging::LOGGING_INFO,
      "Gustmark result: version=1 shmac=" + StationId(kPhone) +
          " throughput (all samples)=150 sample_speeds=100,50,300"
          " sample_power_save_states=0,1,0 rssi=200 inactive_time=450"
          " tx_bitrate=150000 rx_bitrate=866700"));

  // The wired and the departed station are never picked, whatever the
  // random source says; a second wireless station is, on an interface
  // outside the fixed table.
  AddStationRecord(kLaptop, true, "aux-radio0");
  Associate("aux-radio0", kLaptop, StationInfo());
  for (uint64_t pick : {0, 1, 2, 3}) {
    randoms_ = {pick};
    ASSERT_NO_FATAL_FAILURE(RunOneTest(log, base::TimeDelta::Seconds(507)));
    EXPECT_EQ(LastUpload().client_stats(0).shmac(),
              StationId(pick % 2 ? kLaptop : kPhone));
    EXPECT_EQ(LastUpload().wlan_interface(),
              pick % 2 ? harrowgate::proto::UNKNOWN
                       : harrowgate::proto::WLAN_5000MHZ);
  }
  EXPECT_EQ(ProbeCalls().size(), 5u);
}

TEST_F(GustmarkPluginTest, ReportFollowsTheShapeOfTheProbesLists) {
  ASSERT_NO_FATAL_FAILURE(StartProbe());
  ConnectPhone();
  const struct {
    const char* name;
    const char* throughput;
    const char* power_save;
    std::vector<int32_t> states;
    int64_t all;
    int64_t active;  // -1: unset
    const char* logged_states;
  } kCases[] = {
      {"one state per sample",
       "100,50,300",
       "0,1,0",
       {0, 1, 0},
       150,
       200,
       "0,1,0"},
      {"fewer states", "100,50,300", "0,1", {2, 2, 2}, 150, -1, "2,2,2"},
      {"more states", "100,50,300", "0,0,0,0", {2, 2, 2}, 150, -1, "2,2,2"},
      {"never awake", "100,50,301", "1,2,1", {1, 2, 1}, 150, -1, "1,2,1"},
      {"twelve samples",
       "1,2,3,4,5,6,7,8,9,10,11,12",
       "0,0,0,0,0,0,0,0,0,0,0,1",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       6,
       6,
       "0,0,0,0,0,0,0,0,0,0,0,1"},
  };
  logging::ScopedLogCapture log;
  StartPlugin();
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    ASSERT_NO_FATAL_FAILURE(SetProbeAnswer(test.throughput, test.power_save));
    ASSERT_NO_FATAL_FAILURE(RunOneTest(log, base::TimeDelta::Seconds(507)));
    const WifiClientThroughputReport report =
        LastUpload().client_stats(0).throughput();
    EXPECT_EQ(std::vector<int32_t>(report.power_save_state().begin(),
                                   report.power_save_state().end()),
              test.states);
    EXPECT_EQ(report.per_sample_throughput_in_bps_size(),
              static_cast<int>(test.states.size()));
    EXPECT_EQ(report.number_of_samples(), 10);
    EXPECT_EQ(report.average_throughput_in_bps_all_samples(), test.all);
    if (test.active < 0) {
      EXPECT_FALSE(report.has_average_throughput_in_bps_active_samples());
    } else {
      EXPECT_EQ(report.average_throughput_in_bps_active_samples(), test.active);
    }
    EXPECT_TRUE(log.Contains(std::string("sample_power_save_states=") +
                             test.logged_states + " rssi="));
  }
}

TEST_F(GustmarkPluginTest, EveryFailureRecordsNothingAndDrawsTheNextDelay) {
  ASSERT_NO_FATAL_FAILURE(StartProbe());
  ConnectPhone();
  const struct {
    const char* name;
    std::function<void()> arrange;
    base::TimeDelta wait;  // beyond the test's own delay
    const char* logged;    // null: nothing in particular
  } kCases[] = {
      {"probe error",
       [&] {
         fakes_client_->Script("gustmark", "GetSpeeds",
                               "once:error:org.salvetto.Error:busy");
       },
       {},
       nullptr},
      {"no answer in time",
       [&] { fakes_client_->Script("gustmark", "GetSpeeds", "once:noreply"); },
       base::TimeDelta::Seconds(30), nullptr},
      {"one list only",
       [&] { fakes_client_->SetValue("gustmark", "malformed", "true"); },
       {},
       nullptr},
      {"no samples", [&] { SetProbeAnswer("", "0"); }, {}, nullptr},
      {"kernel error",
       [&] { FailRequests("wlan-5000mhz", EBUSY); },
       {},
       "Netlink error -16: "},
      {"station left",
       [&] { Disassociate("wlan-5000mhz", kPhone); },
       {},
       "Netlink error -2: "},
      {"interface gone",
       [&] {
         map_->FindStation(MacAddress(kPhone))
             ->set_wireless_interface("guest-2400mhz");
       },
       {},
       "Unable to get station for gustmark results"},
  };
  logging::ScopedLogCapture log;
  StartPlugin();
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    fakes_client_->SetValue("gustmark", "malformed", "");
    SetProbeAnswer("100", "0");
    FailRequests("wlan-5000mhz", 0);
    ConnectPhone();
    test.arrange();
    log.Clear();
    const size_t calls = ProbeCalls().size();
    loop_.FastForwardBy(base::TimeDelta::Seconds(507));
    ASSERT_TRUE(
        aptest::RunLoopUntil([&] { return ProbeCalls().size() > calls; }));
    if (!test.wait.is_zero()) {
      // The call is with the fake: only its time-out ends it.
      EXPECT_EQ(Scheduled(log), 0);
      loop_.FastForwardBy(test.wait);
    }
    ASSERT_TRUE(aptest::RunLoopUntil([&] { return Scheduled(log) > 0; }));
    EXPECT_EQ(Scheduled(log), 1);
    EXPECT_TRUE(monitor_.uploads().empty());
    if (test.logged) {
      EXPECT_TRUE(log.Contains(logging::LOGGING_ERROR, test.logged));
    }
  }
}

TEST_F(GustmarkPluginTest, OneTestEndsInOneReportAndOneDelay) {
  ASSERT_NO_FATAL_FAILURE(StartProbe());
  SetProbeAnswer("100", "0");
  ConnectPhone();
  logging::ScopedLogCapture log;
  StartPlugin();

  // A record whose address does not parse is never sent to the probe.
  map_->FindStation(MacAddress(kPhone))->set_mac_address("0a1bzz");
  loop_.FastForwardBy(base::TimeDelta::Seconds(507));
  EXPECT_TRUE(log.Contains(logging::LOGGING_ERROR,
                           "Bad station address for gustmark: 0a1bzz"));
  EXPECT_EQ(Scheduled(log), 2);
  EXPECT_TRUE(ProbeCalls().empty());
  map_->FindStation(MacAddress(kPhone))->set_mac_address(kPhone);

  // A kernel that answers the station query twice: the second answer
  // neither records a second report nor draws a second delay.
  const uint32_t index = Index("wlan-5000mhz");
  StationInfo info;
  info.signal_dbm = -56;
  kernel_.SetResponder(
      NL80211_CMD_GET_STATION, [index, info](const kestro::Nl80211Message&) {
        const kestro::ByteString address = MacAddress(kPhone).address();
        return kestro::FakeNetlinkKernel::Response::Replies(
            {kestro::FakeNetlinkKernel::MakeStation(index, address, info),
             kestro::FakeNetlinkKernel::MakeStation(index, address, info)});
      });
  ASSERT_NO_FATAL_FAILURE(RunOneTest(log, base::TimeDelta::Seconds(507)));
  aptest::RunLoopUntil([] { return false; },
                       base::TimeDelta::Milliseconds(200));
  EXPECT_EQ(Scheduled(log), 3);
  EXPECT_EQ(monitor_.uploads().size(), 1u);
}

TEST_F(GustmarkPluginTest, AnswersAfterStopOrDestructionAreDropped) {
  ASSERT_NO_FATAL_FAILURE(StartProbe());
  ConnectPhone();
  fakes_client_->Script("gustmark", "GetSpeeds", "delay:100");
  logging::ScopedLogCapture log;
  StartPlugin();
  loop_.FastForwardBy(base::TimeDelta::Seconds(507));
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return !ProbeCalls().empty(); }));
  plugin_->Stop();
  // The answer comes and finds the plugin stopped.
  aptest::RunLoopUntil([] { return false; },
                       base::TimeDelta::Milliseconds(300));
  EXPECT_EQ(Scheduled(log), 1);
  EXPECT_TRUE(monitor_.uploads().empty());
  loop_.FastForwardBy(base::TimeDelta::Hours(10));
  EXPECT_EQ(ProbeCalls().size(), 1u);

  // Destroyed with a test under way.
  StartPlugin();
  loop_.FastForwardBy(base::TimeDelta::Seconds(507));
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return ProbeCalls().size() == 2; }));
  plugin_->Stop();
  plugin_.reset();
  aptest::RunLoopUntil([] { return false; },
                       base::TimeDelta::Milliseconds(300));
  EXPECT_TRUE(monitor_.uploads().empty());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
