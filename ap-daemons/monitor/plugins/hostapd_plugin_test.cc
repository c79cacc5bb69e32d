// The hostapd plugin on virtual time, fed events through stand-in
// monitors: the steering outcomes and their metrics, connection times, and
// the taxonomy signatures it stores in the station map.

#include "ap-daemons/monitor/plugins/hostapd_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap-daemons/monitor/test_monitor.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/base/test_message_loop.h"
#include "platform/metrics/metrics_library_mock.h"
#include "testing/fakes/fake.h"
#include "testing/fakes/fake_control_sockets.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::NiceMock;
using Type = HostapdEventType;

constexpr char k24[] = "wlan-2400mhz";
constexpr char k50[] = "wlan-5000mhz";
constexpr char kStation[] = "02:00:00:00:00:17";

// Stands in for the monitor of one interface: keeps the plugin's callback.
class StandInMonitor : public HostapdMonitor {
 public:
  explicit StandInMonitor(bool* initialized) : initialized_(initialized) {}
  void Initialize() override { *initialized_ = true; }

 private:
  bool* initialized_;
};

class HostapdPluginTest : public ::testing::Test {
 protected:
  HostapdPluginTest() : dir_("hostapdplugin") {
    loop_.test_clock()->SetNow(base::Time::FromTimeT(1797501600));
    map_ = CreateTestStationMap(&monitor_, dir_.path(), loop_.test_clock());
    monitor_.set_station_map(map_.get());
    monitor_.set_metrics_library(&metrics_);
    start_ = loop_.Now();
    ON_CALL(metrics_, SendEnumToVIX(_, _, _))
        .WillByDefault([this](const std::string& name, int sample, int max) {
          EXPECT_EQ(max, 4) << name;
          AddSample(name, sample);
          return true;
        });
    ON_CALL(metrics_, SendSparseToVIX(_, _))
        .WillByDefault([this](const std::string& name, int sample) {
          AddSample(name, sample);
          return true;
        });
    plugin_ = std::make_unique<HostapdPlugin>(
        std::vector<std::string>{k24, k50},
        [this](HostapdEventCallback callback, const std::string& directory,
               const std::string& interface_name) {
          EXPECT_EQ(directory, "/var/run/hostapd/");
          callbacks_[interface_name] = callback;
          return std::make_unique<StandInMonitor>(
              &initialized_[interface_name]);
        },
        loop_.test_clock());
    plugin_->Initialize(&monitor_);
    plugin_->Start();
  }
  ~HostapdPluginTest() override {
    if (plugin_) plugin_->Stop();
  }

  // "<seconds since start>s <name>=<sample>"
  void AddSample(const std::string& name, int sample) {
    samples_.push_back(std::to_string((loop_.Now() - start_).InSeconds()) +
                       "s " + name + "=" + std::to_string(sample));
  }
  void Event(const std::string& interface_name, Type type,
             const std::string& station,
             const std::vector<std::string>& arguments = {}) {
    ASSERT_TRUE(callbacks_.count(interface_name)) << interface_name;
    callbacks_[interface_name](type, station, arguments);
  }
  // Moves to |seconds| after the start of the test.
  void At(int seconds) {
    loop_.FastForwardBy(start_ + base::TimeDelta::Seconds(seconds) -
                        loop_.Now());
  }
  Station* AddRecord(const std::string& mac) {
    return map_->FindOrAddStation(MacAddress(mac));
  }

  base::TestMessageLoop loop_;
  aptest::ScopedTempDir dir_;
  TestMonitor monitor_;
  NiceMock<metrics::MetricsLibraryMock> metrics_;
  std::unique_ptr<MutableStationMap> map_;
  base::Time start_;
  std::map<std::string, HostapdEventCallback> callbacks_;
  std::map<std::string, bool> initialized_;
  std::vector<std::string> samples_;
  std::unique_ptr<HostapdPlugin> plugin_;
};

TEST_F(HostapdPluginTest, OneInitializedMonitorPerInterface) {
  EXPECT_EQ(initialized_,
            (std::map<std::string, bool>{{k24, true}, {k50, true}}));
  // Attach notices change nothing.
  Event(k24, Type::kAttach, "");
  At(120);
  EXPECT_THAT(samples_, IsEmpty());
}

TEST_F(HostapdPluginTest, SteeringOutcomesAndTheirMetrics) {
  struct Step {
    int at;  // seconds
    const char* interface_name;
    Type type;
    std::vector<std::string> arguments;
  };
  const std::string kEvent = "AccessPoint.HostapdSteeringEvent=";
  const std::string kRoaming = "AccessPoint.HostapdSteeringRoamingEvent=";
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> samples;
  } kCases[] = {
      {"steered, connects on another interface",
       {{0, k24, Type::kStationSteering, {}},
        {5, k50, Type::kStationConnected, {}}},
       {"0s " + kEvent + "0", "5s " + kEvent + "3",
        "5s AccessPoint.HostapdSteeringSuccessConnectionTime=5"}},
      {"steered, connects where it was steered from",
       {{0, k24, Type::kStationSteering, {}},
        {7, k24, Type::kStationConnected, {}}},
       {"0s " + kEvent + "0", "7s " + kEvent + "2",
        "7s AccessPoint.HostapdSteeringFailureConnectionTime=7"}},
      {"steered, never connects",
       {{0, k24, Type::kStationSteering, {}},
        {20, k50, Type::kStationSteering, {}},
        {30, k24, Type::kStationDisconnected, {}}},
       {"0s " + kEvent + "0", "60s " + kEvent + "1"}},
      {"not steered for a weak signal, connects",
       {{0, k24, Type::kStationNoSteering, {"weak-signal"}},
        {3, k24, Type::kStationConnected, {}}},
       {"3s AccessPoint.HostapdNoSteeringWeakSignalEvent=3",
        "3s AccessPoint.HostapdNoSteeringConnectionTime=3"}},
      {"not steered for a reason outside the table, connects",
       {{0, k24, Type::kStationNoSteering, {"sticky"}},
        {4, k50, Type::kStationConnected, {}}},
       {"4s AccessPoint.HostapdNoSteeringConnectionTime=4"}},
      {"not steered, the reason changes, never connects",
       {{0, k50, Type::kStationNoSteering, {"new-station"}},
        {10, k50, Type::kStationNoSteering, {"reassoc"}}},
       {"60s AccessPoint.HostapdNoSteeringReassocEvent=1"}},
      {"not steered without a reason word, never connects",
       {{0, k50, Type::kStationNoSteering, {}}},
       {}},
      {"not steered, then steered, connects elsewhere",
       {{0, k24, Type::kStationNoSteering, {"non-candidate"}},
        {5, k24, Type::kStationSteering, {}},
        {8, k50, Type::kStationConnected, {}}},
       {"8s " + kEvent + "3",
        "8s AccessPoint.HostapdSteeringSuccessConnectionTime=3"}},
      {"connected, steered away and back on the same interface",
       {{0, k50, Type::kStationConnected, {}},
        {10, k50, Type::kStationSteering, {}},
        {12, k50, Type::kStationDisconnected, {}},
        {20, k50, Type::kStationConnected, {}}},
       {"10s " + kRoaming + "0", "12s AccessPoint.StationConnectedSeconds=12",
        "40s " + kRoaming + "2"}},
      {"connected, steered to the other interface",
       {{0, k50, Type::kStationConnected, {}},
        {10, k50, Type::kStationSteering, {}},
        {11, k50, Type::kStationDisconnected, {}},
        {15, k24, Type::kStationConnected, {}}},
       {"10s " + kRoaming + "0", "11s AccessPoint.StationConnectedSeconds=11",
        "40s " + kRoaming + "3"}},
      {"connected, steered, gone",
       {{0, k50, Type::kStationConnected, {}},
        {10, k50, Type::kStationSteering, {}},
        {12, k50, Type::kStationDisconnected, {}}},
       {"10s " + kRoaming + "0", "12s AccessPoint.StationConnectedSeconds=12",
        "40s " + kRoaming + "1"}},
      {"connected twice, then a no-steering event, then gone",
       {{0, k24, Type::kStationConnected, {}},
        {90, k50, Type::kStationConnected, {}},
        {95, k50, Type::kStationNoSteering, {"weak-signal"}},
        {100, k50, Type::kStationDisconnected, {}},
        {101, k50, Type::kStationDisconnected, {}}},
       {"100s AccessPoint.StationConnectedSeconds=10"}},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    plugin_->Stop();
    samples_.clear();
    start_ = loop_.Now();
    for (const Step& step : test.steps) {
      At(step.at);
      Event(step.interface_name, step.type, kStation, step.arguments);
    }
    At(200);
    EXPECT_EQ(samples_, test.samples);
  }
}

TEST_F(HostapdPluginTest, UnusableEventsAreDroppedWithAWarning) {
  logging::ScopedLogCapture log;
  Event(k24, Type::kStationSteering, "not-a-station");
  Event(k24, Type::kStationConnected, "");
  Station* record = AddRecord("020000000017");
  Event(k24, Type::kStationTaxonomy, kStation);
  At(120);
  EXPECT_THAT(samples_, IsEmpty());
  EXPECT_TRUE(
      log.Contains(logging::LOGGING_WARNING, "invalid station: \"not-a-station\""));
  EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING, "without signature"));
  EXPECT_FALSE(record->has_hostapd_taxonomy());
  // Nor did the empty event start the day's window.
  Event(k24, Type::kStationTaxonomy, kStation, {"wifi4|probe:0"});
  EXPECT_EQ(record->hostapd_taxonomy(), "wifi4|probe:0");
}

TEST_F(HostapdPluginTest, TaxonomyIsTakenOncePerDayAndSaved) {
  const std::string kFirst = "wifi4|probe:0,1,50|assoc:0,1,50";
  const std::string kSecond = "wifi4|probe:0,1,45|assoc:0,1,45";
  // Without a record nothing is made, and no window starts.
  Event(k24, Type::kStationTaxonomy, kStation, {kFirst});
  EXPECT_EQ(map_->FindStation(MacAddress("020000000017")), nullptr);

  AddRecord("020000000017");
  Event(k50, Type::kStationTaxonomy, kStation, {kFirst});
  EXPECT_EQ(map_->FindStation(MacAddress("020000000017"))->hostapd_taxonomy(),
            kFirst);
  // A save follows on its own.
  At(MutableStationMap::kSyncDelay.InSeconds());
  std::string contents;
  ASSERT_TRUE(base::ReadFileToString(
      base::FilePath(dir_.path() + "/station_map"), &contents));
  StationList saved;
  ASSERT_TRUE(saved.ParseFromString(contents));
  ASSERT_EQ(saved.station_size(), 1);
  EXPECT_EQ(saved.station(0).hostapd_taxonomy(), kFirst);

  const struct {
    int64_t at_seconds;
    const std::string& signature;
    const std::string& stored;
  } kSteps[] = {
      {23 * 3600, kSecond, kFirst},
      {24 * 3600 - 1, kSecond, kFirst},
      {24 * 3600, kSecond, kSecond},
      {48 * 3600 - 1, kFirst, kSecond},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.at_seconds);
    At(step.at_seconds);
    Event(k24, Type::kStationTaxonomy, kStation, {step.signature});
    EXPECT_EQ(map_->FindStation(MacAddress("020000000017"))->hostapd_taxonomy(),
              step.stored);
  }
}

// The plugin's record of when it took a signature follows the station map:
// a station the map dropped (ever new addresses on an open network push the
// oldest out) leaves nothing behind, and is a new station when it comes back.
TEST_F(HostapdPluginTest, TaxonomyTimesFollowTheStationMap) {
  const std::string kFirst = "wifi4|probe:0,1,50|assoc:0,1,50";
  const std::string kSecond = "wifi4|probe:0,1,45|assoc:0,1,45";
  AddRecord("020000000017");
  Event(k24, Type::kStationTaxonomy, kStation, {kFirst});
  ASSERT_EQ(map_->FindStation(MacAddress("020000000017"))->hostapd_taxonomy(),
            kFirst);

  // Newer stations, each with a signature, fill the map and push it out.
  At(3600);
  const int32_t seen = static_cast<int32_t>(loop_.Now().ToTimeT());
  for (size_t i = 0; i < MutableStationMap::kMaxStations; ++i) {
    const std::string mac = base::StringPrintf("020100%06zx", i);
    map_->FindOrAddStation(MacAddress(mac))
        ->set_last_seen_seconds_since_epoch(seen);
    Event(k50, Type::kStationTaxonomy, mac, {kFirst});
  }
  ASSERT_EQ(map_->FindStation(MacAddress("020000000017")), nullptr);

  // Back within the day, as a new record: its signature is taken again.
  AddRecord("020000000017");
  Event(k24, Type::kStationTaxonomy, kStation, {kSecond});
  EXPECT_EQ(map_->FindStation(MacAddress("020000000017"))->hostapd_taxonomy(),
            kSecond);
}

// The same through hostapd's sockets: the plugin's own monitors attach to
// the fake hostapd of both radios and its event lines become metrics.
TEST_F(HostapdPluginTest, EventLinesFromHostapdSocketsBecomeMetrics) {
  plugin_->Stop();
  aptest::TempFilesystemRoot root;
  ASSERT_TRUE(root.CreateDirectory(HostapdMonitorImpl::kLocalDirectory));
  aptest::FakeHost host(nullptr);
  aptest::FakeControlSockets hostapd(&host, "hostapd", "/var/run/hostapd",
                                     {k24, k50});
  ASSERT_TRUE(hostapd.Start(nullptr));
  plugin_ = std::make_unique<HostapdPlugin>(
      std::vector<std::string>{k24, k50},
      [](HostapdEventCallback callback, const std::string& directory,
         const std::string& interface_name) {
        return std::make_unique<HostapdMonitorImpl>(callback, directory,
                                                    interface_name);
      },
      loop_.test_clock());
  plugin_->Initialize(&monitor_);
  plugin_->Start();
  loop_.RunUntilIdle();
  ASSERT_EQ(hostapd.AttachedCount(k24), 1u);
  ASSERT_EQ(hostapd.AttachedCount(k50), 1u);

  auto line = [&](const char* interface_name, const std::string& text) {
    ASSERT_TRUE(hostapd.SendToAttached(interface_name, "<3>" + text));
    loop_.RunUntilIdle();
  };
  line(k24, "AP-STA-STEERING 02:00:00:00:00:17");
  line(k24, "AP-STA-STEERING 02:00:00:00:00:18");
  line(k24, "AP-STA-NO-STEERING 02:00:00:00:00:19 target-interface");
  At(4);
  line(k50, "AP-STA-CONNECTED 02:00:00:00:00:17");
  line(k24, "AP-STA-CONNECTED 02:00:00:00:00:19");
  At(100);
  line(k50, "AP-STA-DISCONNECTED 02:00:00:00:00:17");
  EXPECT_EQ(samples_,
            (std::vector<std::string>{
                "0s AccessPoint.HostapdSteeringEvent=0",
                "0s AccessPoint.HostapdSteeringEvent=0",
                "4s AccessPoint.HostapdSteeringEvent=3",
                "4s AccessPoint.HostapdSteeringSuccessConnectionTime=4",
                "4s AccessPoint.HostapdNoSteeringTargetInterfaceEvent=3",
                "4s AccessPoint.HostapdNoSteeringConnectionTime=4",
                "60s AccessPoint.HostapdSteeringEvent=1",
                "100s AccessPoint.StationConnectedSeconds=96",
            }));
  plugin_->Stop();
  plugin_.reset();
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
