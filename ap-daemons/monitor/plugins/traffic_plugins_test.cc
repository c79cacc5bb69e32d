// The traffic plugins: the WAN's state from the connection-manager fake and
// fixture interface files; WAN counters, realtime rates and per-station
// totals from scripted counters on virtual time, with the real station map;
// and the identifier-to-address command.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/common/kestro_client.h"
#include "ap-daemons/monitor/fake_network_interfaces.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap-daemons/monitor/plugins/realtime_metrics_plugin.h"
#include "ap-daemons/monitor/plugins/station_map_plugin.h"
#include "ap-daemons/monitor/plugins/station_usage_plugin.h"
#include "ap-daemons/monitor/plugins/wan_plugins.h"
#include "ap-daemons/monitor/test_monitor.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/test_message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/metrics/metrics_library_mock.h"
#include "platform/stavro/key_value_store.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_plovenix.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr char kPhone[] = "0a0000000001";
constexpr char kLaptop[] = "0a0000000002";
constexpr char kTablet[] = "0a0000000003";
constexpr char kWatch[] = "0a0000000004";
constexpr char kStranger[] = "0a00000000ff";

constexpr char kWanTxBytes[] = "/sys/class/net/wan0/statistics/tx_bytes";
constexpr char kWanRxBytes[] = "/sys/class/net/wan0/statistics/rx_bytes";

TEST(ParseTcOutputTest, KeepsDisciplinesAndTheirTotals) {
  const std::string output =
      "qdisc fq_codel 0: root refcnt 2 limit 10240p flows 1024\n"
      " Sent 1234 bytes 56 pkt (dropped 0, overlimits 0 requeues 0)\n"
      " backlog 0b 0p requeues 0\n"
      "\n"
      "qdisc ingress ffff: parent ffff:fff1 ----------------\n"
      " Sent 99 bytes 1 pkt\n"
      "qdisc short\n"
      "Sent 1 2 3\n";
  EXPECT_THAT(ParseTcOutput(output),
              ElementsAre("Qdisc: fq_codel", "(Bytes/Pkts): 1234/56",
                          "Qdisc: ingress", "(Bytes/Pkts): 99/1"));
  EXPECT_THAT(ParseTcOutput(""), IsEmpty());
}

// Plugins on virtual time with the real station map and the WAN's sysfs
// files under a temporary filesystem root.
class TrafficPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 2026-12-17 10:00 UTC.
    loop_.test_clock()->SetNow(base::Time::FromTimeT(1797501600));
    map_ = std::make_unique<MutableStationMap>(
        &monitor_, root_.Resolve("/var/lib/ap/monitor"),
        std::make_unique<TimeProvider>(loop_.test_clock()),
        std::make_unique<NoDiskSync>(),
        std::make_shared<FakeNetworkInterfaces>());
    ASSERT_TRUE(root_.CreateDirectory("/var/lib/ap/monitor"));
    map_->Init();
    monitor_.set_station_map(map_.get());
    monitor_.set_metrics_provider(&provider_);
  }
  void TearDown() override {
    for (auto& plugin : plugins_) plugin->Stop();
    plugins_.clear();
  }

  template <typename T>
  T* StartPlugin(std::unique_ptr<T> plugin) {
    T* raw = plugin.get();
    plugin->Initialize(&monitor_);
    plugin->Start();
    plugins_.push_back(std::move(plugin));
    return raw;
  }

  void AddStation(const std::string& mac, bool connected,
                  const std::string& wireless_interface = "") {
    Station* station = map_->FindOrAddStation(MacAddress(mac));
    station->set_connected(connected);
    station->set_wireless(!wireless_interface.empty());
    station->set_wireless_interface(wireless_interface);
  }
  std::string StationId(const std::string& mac) {
    std::string id;
    EXPECT_TRUE(map_->GetStationId(MacAddress(mac), &id));
    return id;
  }
  // The provider's running totals of |mac|.
  void Bytes(const std::string& mac, uint64_t received, uint64_t sent) {
    provider_.station_bytes[MacAddress(mac)] = {received, sent};
  }
  void WanCounters(uint64_t tx, uint64_t rx) {
    ASSERT_TRUE(root_.WriteFile(kWanTxBytes, std::to_string(tx) + "\n"));
    ASSERT_TRUE(root_.WriteFile(kWanRxBytes, std::to_string(rx) + "\n"));
  }

  base::TestMessageLoop loop_;
  aptest::TempFilesystemRoot root_;
  TestMonitor monitor_;
  ScriptedMetricsProvider provider_;
  std::unique_ptr<MutableStationMap> map_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
};

// What a metric point says, in one line.
std::string Point(const TestMonitor::MetricPoint& point) {
  std::string text = point.name;
  for (const auto& [key, value] : point.labels) text += " " + key + "=" + value;
  return text + " " + std::to_string(point.value.TryGet<uint64_t>());
}

std::vector<std::string> Points(const TestMonitor& monitor, size_t from = 0) {
  std::vector<std::string> points;
  for (size_t i = from; i < monitor.metric_points().size(); ++i) {
    points.push_back(Point(monitor.metric_points()[i]));
  }
  return points;
}

TEST_F(TrafficPluginTest, WanUsageUploadsTheRunningCountersEvery15s) {
  WanCounters(5000000000, 6000000000);
  StartPlugin(std::make_unique<WanUsagePlugin>());
  EXPECT_THAT(Points(monitor_),
              ElementsAre("ap/network/wan_received_bytes_count 6000000000",
                          "ap/network/wan_sent_bytes_count 5000000000"));

  WanCounters(5000000100, 6000000200);
  loop_.FastForwardBy(base::TimeDelta::Seconds(14));
  EXPECT_EQ(monitor_.metric_points().size(), 2u);
  loop_.FastForwardBy(base::TimeDelta::Seconds(1));
  EXPECT_THAT(Points(monitor_, 2),
              ElementsAre("ap/network/wan_received_bytes_count 6000000200",
                          "ap/network/wan_sent_bytes_count 5000000100"));

  // Without the received counter nothing is uploaded, and the plugin goes
  // on trying.
  ASSERT_TRUE(base::DeleteFile(base::FilePath(root_.Resolve(kWanRxBytes))));
  loop_.FastForwardBy(base::TimeDelta::Seconds(30));
  EXPECT_EQ(monitor_.metric_points().size(), 4u);
  WanCounters(7, 8);
  loop_.FastForwardBy(base::TimeDelta::Seconds(15));
  EXPECT_EQ(monitor_.metric_points().size(), 6u);
}

// The traffic-control tool's statistics of wan0 reach the verbose log every
// 15 s; a tool that fails leaves a line saying so and is tried again.
TEST_F(TrafficPluginTest, TrafficControlStatisticsAreLoggedEvery15s) {
  aptest::ScopedTempDir bin("tcbin");
  const std::string path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin.path() + ":" + path).c_str(), 1);
  const base::FilePath tool(bin.path() + "/tc");
  const base::FilePath arguments(bin.path() + "/arguments");
  auto script = [&](const std::string& body) {
    ASSERT_TRUE(base::WriteFile(tool, "#!/bin/sh\necho \"$@\" >> " +
                                          arguments.string() + "\n" + body +
                                          "\n"));
    ASSERT_EQ(chmod(tool.string().c_str(), 0755), 0);
  };
  script(
      "printf 'qdisc fq_codel 0: root refcnt 2 limit 10240p\\n"
      " Sent 1234 bytes 56 pkt (dropped 0, overlimits 0 requeues 0)\\n"
      " backlog 0b 0p requeues 0\\n'");
  const int verbosity = logging::GetVerbosity();
  logging::SetVerbosity(1);
  logging::ScopedLogCapture log;
  StartPlugin(std::make_unique<TrafficControlMetricsPlugin>());
  EXPECT_TRUE(log.Contains(logging::LOGGING_VERBOSE,
                           "Qdisc: fq_codel (Bytes/Pkts): 1234/56"))
      << (log.records().empty() ? "" : log.records().back().message);
  std::string asked;
  ASSERT_TRUE(base::ReadFileToString(arguments, &asked));
  EXPECT_EQ(asked, "-s qdisc show dev wan0\n");

  script("exit 2");
  log.Clear();
  loop_.FastForwardBy(TrafficControlMetricsPlugin::kInterval);
  EXPECT_TRUE(
      log.Contains(logging::LOGGING_VERBOSE, "Failed to read output of tc"));
  ASSERT_TRUE(base::ReadFileToString(arguments, &asked));
  EXPECT_EQ(asked, "-s qdisc show dev wan0\n-s qdisc show dev wan0\n");
  // Nothing of it is uploaded.
  EXPECT_THAT(monitor_.metric_points(), IsEmpty());

  logging::SetVerbosity(verbosity);
  setenv("PATH", path.c_str(), 1);
}

// The results a command completed with, or a failure.
stavro::VariantDictionary Complete(TestMonitor* monitor, const std::string& name,
                              stavro::VariantDictionary parameters = {}) {
  RecordingCommand command(name, std::move(parameters));
  command.RunOn(monitor);
  EXPECT_THAT(command.endings, ElementsAre("Complete with results"));
  return command.results();
}

// A station list as "id sent received" texts.
std::vector<std::string> Stations(const stavro::Any& list) {
  std::vector<std::string> texts;
  for (const auto& entry : list.TryGet<std::vector<stavro::VariantDictionary>>()) {
    texts.push_back(entry.at("_id").TryGet<std::string>() + " " +
                    std::to_string(entry.at("_sentBytesPerSecond").TryGet<int32_t>()) +
                    " " +
                    std::to_string(
                        entry.at("_receivedBytesPerSecond").TryGet<int32_t>()));
  }
  return texts;
}

std::string Wan(const stavro::VariantDictionary& wan) {
  return std::to_string(wan.at("_downlinkBytesPerSecond").TryGet<int32_t>()) +
         " down " +
         std::to_string(wan.at("_uplinkBytesPerSecond").TryGet<int32_t>()) +
         " up";
}

TEST_F(TrafficPluginTest, RealtimeRatesFromTheLastTwoSamples) {
  AddStation(kPhone, true, "wlan-5000mhz");
  AddStation(kLaptop, false);
  AddStation(kTablet, true, "wlan-2400mhz");
  AddStation(kWatch, false, "wlan-2400mhz");
  // (received, sent) as the provider counts them, seen from the station.
  Bytes(kPhone, 50000, 10000);
  Bytes(kLaptop, 1000, 1000);
  Bytes(kTablet, 7, 7);
  Bytes(kWatch, 9, 9);
  Bytes(kStranger, 0, 0);
  WanCounters(1000, 2000);
  StartPlugin(std::make_unique<RealtimeMetricsPlugin>(true, loop_.test_clock()));

  // One sample so far: nothing to divide.
  stavro::VariantDictionary results =
      Complete(&monitor_, RealtimeMetricsPlugin::kGetRealtimeMetrics);
  EXPECT_EQ(Wan(results["_wan"].TryGet<stavro::VariantDictionary>()),
            "0 down 0 up");
  EXPECT_THAT(Stations(results["_stations"]), IsEmpty());

  Bytes(kPhone, 150000, 20000);
  Bytes(kLaptop, 1000, 6000);
  Bytes(kStranger, 5000, 5000);
  // 25e9 bytes in 5 s: 5e9 bytes/s, more than 32 bits carry.
  WanCounters(1000 + 25000000000ull, 2000 + 5000);
  loop_.FastForwardBy(RealtimeMetricsPlugin::kInterval);

  results = Complete(&monitor_, RealtimeMetricsPlugin::kGetRealtimeMetrics);
  // Seen from the access point: what the phone received was sent to it.
  // A disconnected station with traffic is listed, a connected one without
  // traffic too, a disconnected one without traffic and one without a
  // record are not.
  EXPECT_THAT(Stations(results["_stations"]),
              ElementsAre(StationId(kPhone) + " 20000 2000",
                          StationId(kLaptop) + " 0 1000",
                          StationId(kTablet) + " 0 0"));
  EXPECT_EQ(Wan(results["_wan"].TryGet<stavro::VariantDictionary>()),
            "1000 down 705032704 up");

  results = Complete(&monitor_, RealtimeMetricsPlugin::kGetInstantaneousPerClientSpeed);
  EXPECT_EQ(results.size(), 1u);
  EXPECT_THAT(Stations(results["_clients"]),
              ElementsAre(StationId(kPhone) + " 20000 2000",
                          StationId(kLaptop) + " 0 1000",
                          StationId(kTablet) + " 0 0"));

  results = Complete(&monitor_, RealtimeMetricsPlugin::kGetInstantaneousWanSpeed);
  EXPECT_EQ(results.size(), 2u);
  EXPECT_EQ(Wan(results), "1000 down 705032704 up");

  // Without connection tracking the stations are left out, the WAN is not.
  provider_.supported = false;
  results = Complete(&monitor_, RealtimeMetricsPlugin::kGetRealtimeMetrics);
  EXPECT_THAT(Stations(results["_stations"]), IsEmpty());
  EXPECT_EQ(Wan(results["_wan"].TryGet<stavro::VariantDictionary>()),
            "1000 down 705032704 up");
}

TEST_F(TrafficPluginTest, RealtimeCountersResetAndClockSteps) {
  AddStation(kPhone, true, "wlan-5000mhz");
  Bytes(kPhone, 50000, 10000);
  WanCounters(100000, 200000);
  StartPlugin(std::make_unique<RealtimeMetricsPlugin>(true, loop_.test_clock()));
  Bytes(kPhone, 100000, 20000);
  WanCounters(150000, 300000);
  loop_.FastForwardBy(RealtimeMetricsPlugin::kInterval);
  stavro::VariantDictionary results =
      Complete(&monitor_, RealtimeMetricsPlugin::kGetRealtimeMetrics);
  EXPECT_THAT(Stations(results["_stations"]),
              ElementsAre(StationId(kPhone) + " 10000 2000"));
  EXPECT_EQ(Wan(results["_wan"].TryGet<stavro::VariantDictionary>()),
            "20000 down 10000 up");

  // Counters below the previous sample were reset: rate 0 for this pair,
  // never a wrapped difference, and the next pair counts from them.
  Bytes(kPhone, 500, 20000);
  WanCounters(100, 300000);
  loop_.FastForwardBy(RealtimeMetricsPlugin::kInterval);
  results = Complete(&monitor_, RealtimeMetricsPlugin::kGetRealtimeMetrics);
  EXPECT_THAT(Stations(results["_stations"]),
              ElementsAre(StationId(kPhone) + " 0 0"));
  EXPECT_EQ(Wan(results["_wan"].TryGet<stavro::VariantDictionary>()),
            "0 down 0 up");
  Bytes(kPhone, 5500, 21000);
  WanCounters(5100, 305000);
  loop_.FastForwardBy(RealtimeMetricsPlugin::kInterval);
  results = Complete(&monitor_, RealtimeMetricsPlugin::kGetRealtimeMetrics);
  EXPECT_THAT(Stations(results["_stations"]),
              ElementsAre(StationId(kPhone) + " 1000 200"));
  EXPECT_EQ(Wan(results["_wan"].TryGet<stavro::VariantDictionary>()),
            "1000 down 1000 up");

  // The wall clock set back an hour: the pair has no meaningful interval
  // and is skipped, not divided by zero; the next one counts again.
  loop_.test_clock()->SetNow(loop_.Now() - base::TimeDelta::Hours(1));
  Bytes(kPhone, 6500, 22000);
  loop_.FastForwardBy(RealtimeMetricsPlugin::kInterval);
  results = Complete(&monitor_, RealtimeMetricsPlugin::kGetRealtimeMetrics);
  EXPECT_THAT(Stations(results["_stations"]), IsEmpty());
  Bytes(kPhone, 7500, 23000);
  loop_.FastForwardBy(RealtimeMetricsPlugin::kInterval);
  results = Complete(&monitor_, RealtimeMetricsPlugin::kGetRealtimeMetrics);
  EXPECT_THAT(Stations(results["_stations"]),
              ElementsAre(StationId(kPhone) + " 200 200"));
}

TEST_F(TrafficPluginTest, RealtimeWithoutWanAndFailedCompletion) {
  AddStation(kPhone, true, "wlan-5000mhz");
  WanCounters(1000, 1000);
  StartPlugin(std::make_unique<RealtimeMetricsPlugin>(false, loop_.test_clock()));
  WanCounters(50000, 50000);
  loop_.FastForwardBy(RealtimeMetricsPlugin::kInterval);
  EXPECT_EQ(Wan(Complete(&monitor_, RealtimeMetricsPlugin::kGetInstantaneousWanSpeed)),
            "0 down 0 up");

  RecordingCommand command(RealtimeMetricsPlugin::kGetInstantaneousWanSpeed);
  command.complete_fails = true;
  command.RunOn(&monitor_);
  EXPECT_THAT(command.endings, ElementsAre("Complete with results", "Abort(,)"));

  // The commands stay registered until the plugin is destroyed.
  plugins_.back()->Stop();
  EXPECT_NE(monitor_.FindZeqCommand(RealtimeMetricsPlugin::kGetRealtimeMetrics),
            nullptr);
  plugins_.clear();
  EXPECT_EQ(monitor_.FindZeqCommand(RealtimeMetricsPlugin::kGetRealtimeMetrics),
            nullptr);
}

class StationUsageTest : public TrafficPluginTest {
 protected:
  std::string Directory() { return root_.Resolve(StationUsagePlugin::kDirectory); }
  std::string CounterFile(const std::string& direction, const std::string& band) {
    return Directory() + "/" +
           StationUsagePlugin::CounterFileName(direction, band);
  }
  // The file's entry for |mac|, as stored.
  std::string Stored(const std::string& direction, const std::string& band,
                     const std::string& mac) {
    stavro::KeyValueStore store;
    std::string value;
    if (!store.Load(CounterFile(direction, band))) return "no file";
    store.GetString(mac, &value);
    return value;
  }
  void StartUsage() {
    StartPlugin(std::make_unique<StationUsagePlugin>(Directory()));
  }
  std::string Metric(const std::string& direction, const std::string& mac,
                     const std::string& band, uint64_t total) {
    return "ap/network/" + direction + "_bytes_count band=" + band +
           " client_index=" + StationId(mac) + " " + std::to_string(total);
  }
};

TEST_F(StationUsageTest, TotalsByBandAndDirectionSurviveInSixFiles) {
  AddStation(kPhone, true, "wlan-2400mhz");
  AddStation(kLaptop, true);
  AddStation(kTablet, true, "wlan-5000mhz");
  // Totals from an earlier run of the daemon.
  ASSERT_TRUE(root_.WriteFile(
      std::string(StationUsagePlugin::kDirectory) +
          "/station_monitor_bytes_sent-2",
      std::string(kPhone) + "=100,100\n"));
  Bytes(kPhone, 100, 50);
  Bytes(kTablet, 0, 0);
  StartUsage();
  // Traffic before the start is not traffic of the first period.
  EXPECT_THAT(Points(monitor_), IsEmpty());
  for (const char* band : {"0", "2", "5"}) {
    for (const char* direction : {"sent", "received"}) {
      EXPECT_TRUE(base::PathExists(base::FilePath(CounterFile(direction, band))))
          << direction << "-" << band;
    }
  }

  Bytes(kPhone, 5100, 1050);
  Bytes(kLaptop, 0, 700);  // first seen: counted from 0
  Bytes(kStranger, 9000, 9000);  // no record: skipped
  loop_.FastForwardBy(StationUsagePlugin::kInterval);
  EXPECT_THAT(Points(monitor_),
              ElementsAre(Metric("sent", kPhone, "2", 1100),
                          Metric("received", kPhone, "2", 5000),
                          Metric("sent", kLaptop, "0", 700)));
  EXPECT_EQ(Stored("sent", "2", kPhone), "1100,1100");
  EXPECT_EQ(Stored("received", "2", kPhone), "5000,5000");
  EXPECT_EQ(Stored("sent", "0", kLaptop), "700,700");

  // A quiet period sends nothing but still writes every file.
  for (const char* band : {"0", "2", "5"}) {
    base::DeleteFile(base::FilePath(CounterFile("sent", band)));
  }
  loop_.FastForwardBy(StationUsagePlugin::kInterval);
  EXPECT_EQ(monitor_.metric_points().size(), 3u);
  EXPECT_EQ(Stored("sent", "2", kPhone), "1100,1100");
  EXPECT_EQ(Stored("sent", "5", kPhone), "");

  // The phone moves to 5 GHz: a separate total there.
  AddStation(kPhone, true, "wlan-5000mhz");
  Bytes(kPhone, 5100, 1060);
  loop_.FastForwardBy(StationUsagePlugin::kInterval);
  EXPECT_THAT(Points(monitor_, 3), ElementsAre(Metric("sent", kPhone, "5", 10)));

  // A new plugin (a new plugin set) continues from the files.
  plugins_.back()->Stop();
  plugins_.clear();
  StartUsage();
  Bytes(kPhone, 5100, 1070);
  loop_.FastForwardBy(StationUsagePlugin::kInterval);
  EXPECT_THAT(Points(monitor_, 4), ElementsAre(Metric("sent", kPhone, "5", 20)));
}

TEST_F(StationUsageTest, ResetCountersAndUnknownBandsAddNothing) {
  AddStation(kPhone, true, "wlan-2400mhz");
  AddStation(kWatch, true, "wlan9");
  Bytes(kPhone, 10000, 10000);
  Bytes(kWatch, 0, 0);
  StartUsage();

  // The provider's counters went back (it was restarted): no wrapped
  // 64-bit difference reaches the totals; the next period counts from the
  // new values. A wireless record on an interface without a band is left
  // out, and the daemon lives on.
  Bytes(kPhone, 10, 5);
  Bytes(kWatch, 300, 300);
  loop_.FastForwardBy(StationUsagePlugin::kInterval);
  EXPECT_THAT(Points(monitor_), IsEmpty());
  EXPECT_EQ(Stored("received", "2", kPhone), "");

  Bytes(kPhone, 1010, 5);
  loop_.FastForwardBy(StationUsagePlugin::kInterval);
  EXPECT_THAT(Points(monitor_),
              ElementsAre(Metric("received", kPhone, "2", 1000)));
}

TEST_F(TrafficPluginTest, StationIdentifiersBackToAddresses) {
  AddStation(kPhone, true, "wlan-2400mhz");
  AddStation(kLaptop, false);
  StartPlugin(std::make_unique<StationMapPlugin>());
  const char* name = StationMapPlugin::kCommandName;

  auto macs = [](const stavro::VariantDictionary& results) {
    return results.at("_macAddresses").TryGet<std::vector<std::string>>();
  };
  EXPECT_THAT(macs(Complete(&monitor_, name,
                       {{"_ids", std::vector<std::string>{
                                     StationId(kLaptop), StationId(kPhone)}}})),
              ElementsAre(kLaptop, kPhone));
  // Missing, empty, or not a list of texts: an empty answer.
  for (const stavro::VariantDictionary& parameters :
       std::vector<stavro::VariantDictionary>{
           {},
           {{"_ids", std::vector<std::string>{}}},
           {{"_ids", StationId(kPhone)}}}) {
    RecordingCommand command(name, parameters);
    command.RunOn(&monitor_);
    EXPECT_THAT(command.endings, ElementsAre("Complete with results"));
    EXPECT_THAT(macs(command.results()), IsEmpty());
  }

  // One unknown identifier aborts the whole command, with nothing sent.
  RecordingCommand unknown(
      name, {{"_ids", std::vector<std::string>{StationId(kPhone),
                                               StationId(kStranger)}}});
  unknown.RunOn(&monitor_);
  EXPECT_THAT(unknown.endings, ElementsAre("Abort(,)"));

  RecordingCommand refused(
      name, {{"_ids", std::vector<std::string>{StationId(kPhone)}}});
  refused.complete_fails = true;
  refused.RunOn(&monitor_);
  EXPECT_THAT(refused.endings, ElementsAre("Complete with results", "Abort(,)"));

  plugins_.back()->Stop();
  EXPECT_EQ(monitor_.FindZeqCommand(name), nullptr);
}

// The WAN monitor against the connection-manager fake on a private bus.
class WanMonitorPluginTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    root_ = std::make_unique<aptest::TempFilesystemRoot>();
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    ASSERT_TRUE(aptest::StartFakes(&fakes_, bus_.get(),
                                   {aptest::FakePlovenix::kName}));
    plovenix_ = std::make_unique<aptest::PlovenixControl>(bus_.get());
    monitor_.set_metrics_library(&metrics_library_);
  }
  void TearDown() override {
    if (plugin_) plugin_->Stop();
    plugin_.reset();
    client_.reset();
    bus_->ShutdownAndBlock();
    fakes_.Terminate();
    root_.reset();
    aptest::PrivateBusTest::TearDown();
  }

  void StartPlugin() {
    if (!client_) {
      client_ = std::make_unique<KestroClient>(bus_);
      monitor_.set_kestro_client(client_.get());
    }
    if (plugin_) plugin_->Stop();
    plugin_ = std::make_unique<WanMonitorPlugin>();
    plugin_->Initialize(&monitor_);
    plugin_->Start();
  }
  // Waits for the next publication of the WAN state.
  stavro::VariantDictionary NextWanState() {
    const size_t before = monitor_.zeq_updates().size();
    EXPECT_TRUE(aptest::RunLoopUntil(
        [&] { return monitor_.zeq_updates().size() > before; }));
    if (monitor_.zeq_updates().size() <= before) return {};
    const stavro::VariantDictionary& update = monitor_.zeq_updates().back();
    auto it = update.find(WanMonitorPlugin::kWanStateKey);
    if (it == update.end()) return {};
    return it->second.TryGet<stavro::VariantDictionary>();
  }
  void Link(const char* operstate, const char* speed) {
    const std::string dir = "/sys/class/net/wan0/";
    base::DeleteFile(base::FilePath(root_->Resolve(dir + "operstate")));
    base::DeleteFile(base::FilePath(root_->Resolve(dir + "speed")));
    if (operstate) {
      ASSERT_TRUE(root_->WriteFile(dir + "operstate", operstate));
    }
    if (speed) {
      ASSERT_TRUE(root_->WriteFile(dir + "speed", speed));
    }
  }

  base::MessageLoop loop_;
  std::unique_ptr<aptest::TempFilesystemRoot> root_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_;
  std::unique_ptr<aptest::PlovenixControl> plovenix_;
  std::unique_ptr<KestroClient> client_;
  ::testing::StrictMock<metrics::MetricsLibraryMock> metrics_library_;
  TestMonitor monitor_;
  std::unique_ptr<WanMonitorPlugin> plugin_;
};

TEST_F(WanMonitorPluginTest, PublishesAddressGatewayAndLinkSpeed) {
  ASSERT_TRUE(plovenix_->AddWan("100.64.1.2", "100.64.1.1"));
  Link("up\n", "1000\n");
  StartPlugin();
  // No address before the first report: no daily sample.
  plugin_->ReportDailyMetrics();
  stavro::VariantDictionary wan = NextWanState();
  EXPECT_EQ(wan["_ipAddress"].TryGet<std::string>(), "100.64.1.2");
  EXPECT_EQ(wan["_gatewayAddress"].TryGet<std::string>(), "100.64.1.1");
  EXPECT_EQ(wan["_linkSpeedMbps"].TryGet<int32_t>(), 1000);
  EXPECT_EQ(wan.size(), 3u);

  EXPECT_CALL(metrics_library_,
              SendBoolToVIX("AccessPoint.PrivateWanIpAddress", true));
  plugin_->ReportDailyMetrics();
  ::testing::Mock::VerifyAndClearExpectations(&metrics_library_);

  // A new address is published at once, link files read again.
  Link("up\n", "100\n");
  ASSERT_TRUE(plovenix_->SetProperty("/ipconfig/wan", "Address",
                                     std::string("1.2.3.4"), true));
  wan = NextWanState();
  EXPECT_EQ(wan["_ipAddress"].TryGet<std::string>(), "1.2.3.4");
  EXPECT_EQ(wan["_linkSpeedMbps"].TryGet<int32_t>(), 100);
  EXPECT_CALL(metrics_library_,
              SendBoolToVIX("AccessPoint.PrivateWanIpAddress", false));
  plugin_->ReportDailyMetrics();
}

TEST_F(WanMonitorPluginTest, LinkSpeedFromTheInterfaceFiles) {
  ASSERT_TRUE(plovenix_->AddWan("203.0.113.5", "203.0.113.1"));
  struct Case {
    const char* operstate;
    const char* speed;
    int expected;
  } cases[] = {
      {"up\n", "-1\n", -1},        // no speed reported
      {"down\n", "1000\n", 0},     // the speed file is not read
      {nullptr, "1000\n", 0},      // no operation state
      {"up\n", nullptr, 0},        // no speed file
      {"up\n", "fast\n", 0},       // not a number
      {" up \n", " 2500 \n", 2500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operstate ? c.operstate : "(none)") + "/" +
                 (c.speed ? c.speed : "(none)"));
    Link(c.operstate, c.speed);
    StartPlugin();
    stavro::VariantDictionary wan = NextWanState();
    EXPECT_EQ(wan["_linkSpeedMbps"].TryGet<int32_t>(), c.expected);
    EXPECT_EQ(wan["_ipAddress"].TryGet<std::string>(), "203.0.113.5");
  }
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
