// The monitor daemon in this process on a private bus, with the fakes in a
// process of their own: its services to plugins (cloud commands, uploads),
// the station metrics and the configuration it follows from the real
// helmsman.

#include "ap-daemons/monitor/monitor_daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/common/configuration_writer.h"
#include "ap-daemons/external/report.pb.h"
#include "ap-daemons/external/signatures.pb.h"
#include "ap-daemons/external/wifi_client_stats.pb.h"
#include "ap-daemons/monitor/monitor_test_util.h"
#include "ap-daemons/monitor/plugin.h"
#include "ap/common/platform_settings.h"
#include "ap/common/tessaly_command_proxy.h"
#include "ap/common/upload_type_url.h"
#include "ap/proto/runtime_state.pb.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "platform/kestro/fake_netlink_kernel.h"
#include "platform/metrics/metrics_library.h"
#include "platform/stavro/dbus/data_serialization.h"
#include "testing/child_process.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using org::salvetto::Tessaly::CommandProxyInterface;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TestDaemon : public MonitorDaemon {
 public:
  using MonitorDaemon::MonitorDaemon;
  using MonitorDaemon::OnConfigurationChanged;
  using MonitorDaemon::OnRuntimeStateChanged;
  int Init() { return OnInit(); }
};

// Stands in for every plugin of the set and writes down its life.
class RecordingPlugin : public Plugin {
 public:
  RecordingPlugin(const std::string& name, std::vector<std::string>* events,
                  std::function<void()> on_stop)
      : name_(name), events_(events), on_stop_(std::move(on_stop)) {}
  void Start() override {
    events_->push_back("start " + name_ + (monitor() ? "" : " uninitialised"));
  }
  void Stop() override {
    if (on_stop_) on_stop_();
    events_->push_back("stop " + name_);
  }

 private:
  const std::string name_;
  std::vector<std::string>* events_;
  std::function<void()> on_stop_;
};

// A plugin that takes one cloud command while it runs.
class CommandPlugin : public Plugin {
 public:
  CommandPlugin(const std::string& name, Monitor::ZeqCommandHandler handler)
      : name_(name), handler_(std::move(handler)) {}
  void Start() override { monitor()->RegisterZeqCommand(name_, handler_); }
  void Stop() override { monitor()->UnregisterZeqCommand(name_); }

 private:
  const std::string name_;
  const Monitor::ZeqCommandHandler handler_;
};

class MonitorDaemonTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    root_ = std::make_unique<aptest::TempFilesystemRoot>();
    ASSERT_TRUE(root_->CreateDirectory("/var/lib/ap/monitor"));
    // The daemon makes the message loop of this thread.
    daemon_ = std::make_unique<TestDaemon>(&platform_settings_);
    daemon_->SetNetlinkSocketForTesting(kernel_.CreateSocket());
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    fakes_client_ = std::make_unique<aptest::FakesClient>(bus_.get());
  }

  void TearDown() override {
    // Plugins a test made may call back into it.
    daemon_->StopPlugins();
    helmsman_.Terminate();
    fakes_.Terminate();
    // The test's bus runs on the daemon's loop, which ends with the daemon.
    bus_->ShutdownAndBlock();
    daemon_.reset();
    root_.reset();
    aptest::PrivateBusTest::TearDown();
  }

  void StartFakes(const std::vector<std::string>& fakes) {
    ASSERT_TRUE(aptest::StartFakes(&fakes_, bus_.get(), fakes));
  }
  void InitDaemon() {
    ASSERT_EQ(daemon_->Init(), 0);
    ASSERT_TRUE(aptest::RunLoopUntil([&]() {
      return !bus_->GetServiceOwnerAndBlock(kMonitorServiceName).empty();
    }));
  }

  void AddCommand(const std::string& id, const std::string& name,
                  const std::string& state) {
    ASSERT_TRUE(
        fakes_client_->AddTessalyCommand(id, name, state, {{"_id", id}}));
  }

  // Lets the daemon see every signal the fakes sent before now: a round
  // trip on the daemon's own connection returns after them.
  void Settle() {
    aptest::FakesClient(daemon_->bus().get()).GetRecord("tessaly");
    base::MessageLoop::current()->RunUntilIdle();
  }

  std::vector<metrics::MetricSample> MetricsEvents() {
    std::vector<metrics::MetricSample> samples;
    metrics::ReadMetricsEvents(
        base::FilePath(root_->Resolve(metrics::kMetricsEventsPath)), &samples);
    return samples;
  }
  std::vector<std::string> MetricLines() {
    std::vector<std::string> lines;
    for (const auto& sample : MetricsEvents()) {
      lines.push_back(sample.name + "=" + std::to_string(sample.sample));
    }
    return lines;
  }

  kestro::FakeNetlinkKernel kernel_;
  PlatformSettings platform_settings_;
  std::unique_ptr<aptest::TempFilesystemRoot> root_;
  std::unique_ptr<TestDaemon> daemon_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_;
  aptest::ChildProcess helmsman_;
  std::unique_ptr<aptest::FakesClient> fakes_client_;
};

TEST_F(MonitorDaemonTest, CommandsInQueuedOrInProgressReachTheirHandler) {
  ASSERT_NO_FATAL_FAILURE(StartFakes({"tessaly"}));
  ASSERT_NO_FATAL_FAILURE(InitDaemon());

  std::vector<std::string> handled;
  auto handler = [&](CommandProxyInterface* command) {
    handled.push_back(command->name() + " " + command->id() + " " +
                      stavro::GetVariantValueOrDefault<std::string>(
                          command->parameters(), "_id"));
    EXPECT_TRUE(command->Complete({{"_done", true}}, nullptr));
  };
  daemon_->RegisterZeqCommand("_apInsights._first", handler);
  daemon_->RegisterZeqCommand("_apInsights._last", handler);

  AddCommand("c1", "_apInsights._first", "queued");
  AddCommand("c2", "_apInsights._first", "inProgress");
  AddCommand("c3", "_apInsights._first", "done");
  AddCommand("c4", "_apInsights._first", "aborted");
  AddCommand("c5", "_apInsights._first", "error");
  // Another daemon's command.
  AddCommand("c6", "_apConfiguration._setRuntimeFlag", "queued");
  AddCommand("c7", "_apInsights._last", "queued");
  ASSERT_TRUE(aptest::RunLoopUntil([&]() { return handled.size() >= 3; }));

  // A command that came while its name had no handler waits, still queued,
  // for the handler to register (as plugins do once the configuration is
  // there); the commands handled before are not handed over again.
  daemon_->UnregisterZeqCommand("_apInsights._first");
  AddCommand("c8", "_apInsights._first", "queued");
  AddCommand("c9", "_apInsights._last", "queued");
  ASSERT_TRUE(aptest::RunLoopUntil([&]() { return handled.size() >= 4; }));
  EXPECT_EQ(handled.back(), "_apInsights._last c9 c9");
  daemon_->RegisterZeqCommand("_apInsights._first", handler);
  AddCommand("c10", "_apInsights._first", "queued");
  ASSERT_TRUE(aptest::RunLoopUntil([&]() { return handled.size() >= 6; }));
  Settle();

  EXPECT_THAT(
      handled,
      ElementsAre("_apInsights._first c1 c1", "_apInsights._first c2 c2",
                  "_apInsights._last c7 c7", "_apInsights._last c9 c9",
                  "_apInsights._first c8 c8", "_apInsights._first c10 c10"));
  // Only what the handler did reached the commands: nothing for the ones
  // left alone.
  std::vector<std::string> command_calls;
  for (const std::string& line : fakes_client_->GetRecord("tessaly")) {
    if (line.rfind("UpdateState", 0) != 0) command_calls.push_back(line);
  }
  EXPECT_THAT(command_calls, ElementsAre("Complete c1 {\"_done\": true}",
                                         "Complete c2 {\"_done\": true}",
                                         "Complete c7 {\"_done\": true}",
                                         "Complete c9 {\"_done\": true}",
                                         "Complete c8 {\"_done\": true}",
                                         "Complete c10 {\"_done\": true}"));
}

// A configuration change that came while a command ran rebuilds the plugin
// set once the handler returns, before the monitor has read the State the
// handler gave the command: the new set's handler must not take the
// finished command for a queued one.
TEST_F(MonitorDaemonTest, CommandRunsOnceWhenThePluginSetIsRebuiltMeanwhile) {
  ASSERT_NO_FATAL_FAILURE(StartFakes({"tessaly"}));
  ASSERT_NO_FATAL_FAILURE(InitDaemon());
  const std::string kName = "_apInsights._uploadDiagnosticReport";
  std::vector<std::string> runs;
  TestDaemon* daemon = daemon_.get();
  auto handler = [&runs, daemon](CommandProxyInterface* command) {
    runs.push_back(command->id());
    EXPECT_TRUE(command->Complete({}, nullptr));
    if (runs.size() > 1) return;
    // The change that was waiting on the bus behind the command.
    DeviceConfiguration configuration = *daemon->configuration();
    configuration.set_api_environment(
        DeviceConfiguration::API_ENVIRONMENT_STAGING);
    daemon->OnConfigurationChanged(configuration);
  };
  daemon_->SetPluginFactoryForTesting(
      [handler, kName](PluginKind kind,
                       const PluginSetContext&) -> std::unique_ptr<Plugin> {
        if (kind != PluginKind::kDiagnosticReport) return nullptr;
        return std::make_unique<CommandPlugin>(kName, handler);
      });
  daemon_->OnRuntimeStateChanged(RuntimeState());
  daemon_->OnConfigurationChanged(DeviceConfiguration());

  AddCommand("u1", kName, "queued");
  ASSERT_TRUE(aptest::RunLoopUntil([&]() { return !runs.empty(); }));
  // The next command runs as ever, once.
  AddCommand("u2", kName, "queued");
  ASSERT_TRUE(aptest::RunLoopUntil([&]() { return runs.size() >= 2; }));
  Settle();
  EXPECT_THAT(runs, ElementsAre("u1", "u2"));
  std::vector<std::string> completions;
  for (const std::string& line : fakes_client_->GetRecord("tessaly")) {
    if (line.rfind("Complete", 0) == 0) completions.push_back(line);
  }
  EXPECT_THAT(completions, ElementsAre("Complete u1 {}", "Complete u2 {}"));
}

// The lines of the cloud-registration fake that are UpdateState calls.
std::vector<std::string> UpdateStateLines(aptest::FakesClient* fakes) {
  std::vector<std::string> lines;
  for (const std::string& line : fakes->GetRecord("tessaly")) {
    if (line.rfind("UpdateState", 0) == 0) lines.push_back(line);
  }
  return lines;
}

TEST_F(MonitorDaemonTest, CloudStateSendsChangesAndTheWholeCacheWhenDue) {
  ASSERT_NO_FATAL_FAILURE(StartFakes({"tessaly"}));
  ASSERT_NO_FATAL_FAILURE(InitDaemon());
  aptest::FakesClient* fakes = fakes_client_.get();
  // The Manager's arrival sends the cache: the developer-mode key so far.
  ASSERT_TRUE(
      aptest::RunLoopUntil([&]() { return !UpdateStateLines(fakes).empty(); }));
  EXPECT_THAT(UpdateStateLines(fakes),
              ElementsAre("UpdateState _apState._developerMode"));
  std::vector<stavro::Any> sent = fakes->GetRecordedValues("tessaly");
  ASSERT_EQ(sent.size(), 1u);
  const auto& first = sent[0].Get<stavro::VariantDictionary>();
  EXPECT_EQ(first.at("_apState._developerMode")
                .Get<stavro::VariantDictionary>()
                .at("_enabled"),
            stavro::Any(false));

  const struct {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> sent;
  } kSteps[] = {
      {"a new key goes out alone",
       [&] {
         daemon_->UpdateZeqState({{"_test._a", 1}});
       },
       {"UpdateState _test._a"}},
      {"an unchanged key sends nothing",
       [&] {
         daemon_->UpdateZeqState({{"_test._a", 1}});
       },
       {}},
      {"a value of another type is a change",
       [&] {
         daemon_->UpdateZeqState({{"_test._a", std::string("1")}});
       },
       {"UpdateState _test._a"}},
      {"one changed key takes the unchanged ones of its call along",
       [&] {
         daemon_->UpdateZeqState(
             {{"_test._a", std::string("1")}, {"_test._b", true}});
       },
       {"UpdateState _test._a _test._b"}},
      {"a failed push is retried in full by the next call",
       [&] {
         fakes->Script("tessaly", "UpdateState", "once:error:org.x.E:down");
         daemon_->UpdateZeqState({{"_test._c", 3}});
         daemon_->UpdateZeqState({{"_test._a", std::string("1")}});
       },
       {"UpdateState _test._c",
        "UpdateState _apState._developerMode _test._a _test._b _test._c"}},
      {"and then partial pushes again",
       [&] {
         daemon_->UpdateZeqState({{"_test._c", 4}});
       },
       {"UpdateState _test._c"}},
      {"nothing is sent while the Manager is away",
       [&] {
         fakes->CallFakeMethod("/org/quorvane/ap/Testing/Tessaly",
                               "org.quorvane.ap.Testing.Tessaly",
                               "WithdrawManager", {});
         Settle();
         daemon_->UpdateZeqState({{"_test._d", 5}});
       },
       {}},
      {"its return sends the whole cache once",
       [&] {
         fakes->CallFakeMethod("/org/quorvane/ap/Testing/Tessaly",
                               "org.quorvane.ap.Testing.Tessaly",
                               "ExportManager", {});
         aptest::RunLoopUntil(
             [&]() { return !UpdateStateLines(fakes).empty(); });
         Settle();
         daemon_->UpdateZeqState({{"_test._d", 5}});
       },
       {"UpdateState _apState._developerMode _test._a _test._b _test._c "
        "_test._d"}},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    fakes->ClearRecord("tessaly");
    step.act();
    EXPECT_EQ(UpdateStateLines(fakes), step.sent);
  }
}

TEST(MonitorDaemonDeathTest, DuplicateCommandNameIsAProgrammingError) {
  EXPECT_DEATH(
      {
        PlatformSettings settings;
        MonitorDaemon daemon(&settings);
        daemon.RegisterZeqCommand("_apInsights._dismissEvent",
                                  [](CommandProxyInterface*) {});
        daemon.RegisterZeqCommand("_apInsights._dismissEvent",
                                  [](CommandProxyInterface*) {});
      },
      "Duplicate ZEQ command registered: _apInsights._dismissEvent");
}

TEST_F(MonitorDaemonTest, UploadsReachTheUploaderWithTheirSignatures) {
  ASSERT_NO_FATAL_FAILURE(StartFakes({"tallyrum"}));
  ASSERT_NO_FATAL_FAILURE(InitDaemon());

  tolvane::ap::logs::Report report;
  report.set_software_version("v");
  harrowgate::proto::WifiClientStats stats;
  stats.set_wlan_interface(harrowgate::proto::MESH_5000MHZ);
  const std::string report_url =
      UploadTypeUrl(report.GetDescriptor()->full_name());
  const std::string stats_url =
      UploadTypeUrl(stats.GetDescriptor()->full_name());
  EXPECT_EQ(report_url, "type.salvetto.com/tolvane.ap.logs.Report");

  EXPECT_TRUE(daemon_->RecordMetric("ap/network/wan_received_bytes_count",
                                    {{"interface", "wan0"}},
                                    stavro::Any(uint64_t{123})));
  EXPECT_TRUE(daemon_->RecordMetric("ap/network/signal_strength", {},
                                    stavro::Any(-56)));
  EXPECT_TRUE(daemon_->RecordStructuredData(report_url, report));
  EXPECT_TRUE(daemon_->RecordOfflineData(stats_url, stats));
  EXPECT_THAT(fakes_client_->GetRecord("tallyrum"),
              ElementsAre("RecordMetric ap/network/wan_received_bytes_count "
                          "{\"interface\": \"wan0\"} u64:123",
                          "RecordMetric ap/network/signal_strength {} -56",
                          "RecordStructuredData " + report_url + " 3a0176",
                          "RecordOfflineData " + stats_url + " 0807"));

  // A message missing a required field is never sent.
  {
    tolvane::tallyrum::taxonomy::TaxonomySignatures signatures;
    signatures.add_devices();
    logging::ScopedLogCapture log;
    EXPECT_FALSE(daemon_->RecordStructuredData("type.x/s", signatures));
    EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                             "Error serializing proto: type.x/s"));
    EXPECT_EQ(fakes_client_->GetRecord("tallyrum").size(), 4u);
  }

  // A failing uploader: each call reports failure with its own warning.
  for (const char* method :
       {"RecordMetric", "RecordStructuredData", "RecordOfflineData"}) {
    fakes_client_->Script("tallyrum", method,
                          "error:org.salvetto.Error:queue full");
  }
  logging::ScopedLogCapture log;
  EXPECT_FALSE(daemon_->RecordMetric("m", {}, stavro::Any(true)));
  EXPECT_FALSE(daemon_->RecordStructuredData(report_url, report));
  EXPECT_FALSE(daemon_->RecordOfflineData(stats_url, stats));
  EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                           "Error recording metric: m: queue full"));
  EXPECT_TRUE(log.Contains(
      logging::LOGGING_WARNING,
      "Error recording structured data: " + report_url + ": queue full"));
  EXPECT_TRUE(log.Contains(
      logging::LOGGING_WARNING,
      "Error recording offline data: " + stats_url + ": queue full"));
}

TEST_F(MonitorDaemonTest, AbsentUploaderFailsEachCallWithOneWarning) {
  ASSERT_NO_FATAL_FAILURE(InitDaemon());
  tolvane::ap::logs::Report report;
  logging::ScopedLogCapture log;
  EXPECT_FALSE(daemon_->RecordMetric("m", {}, stavro::Any(1.5)));
  EXPECT_FALSE(daemon_->RecordStructuredData("type.x/a", report));
  EXPECT_FALSE(daemon_->RecordOfflineData("type.x/b", report));
  std::vector<std::string> warnings;
  for (const auto& record : log.records()) {
    if (record.severity == logging::LOGGING_WARNING) {
      warnings.push_back(record.message.substr(0, record.message.find(':')));
    }
  }
  EXPECT_THAT(warnings, ElementsAre("Error recording metric",
                                    "Error recording structured data",
                                    "Error recording offline data"));
}

TEST_F(MonitorDaemonTest, HourlyAndDailyStationCounts) {
  ASSERT_NO_FATAL_FAILURE(InitDaemon());
  const int64_t now = base::Time::Now().ToTimeT();
  const int64_t long_ago = now - MutableStationMap::kExpirySeconds - 60;
  StationList list;
  auto add = [&](const std::string& mac, bool connected, bool wireless,
                 const std::string& interface, int64_t last_seen) {
    Station* station = list.add_station();
    station->set_mac_address(mac);
    if (connected) station->set_connected(true);
    if (wireless) station->set_wireless(true);
    if (!interface.empty()) station->set_wireless_interface(interface);
    if (last_seen) station->set_last_seen_seconds_since_epoch(last_seen);
  };
  add("000000000001", true, false, "", 0);               // wired
  add("000000000002", true, true, "wlan-5000mhz", 0);    // Wi-Fi
  add("000000000003", true, true, "guest-2400mhz", 0);   // guest Wi-Fi
  add("000000000004", false, true, "guest-5000mhz", 0);  // gone, no time
  add("000000000005", false, false, "", long_ago);       // expired
  add("000000000006", true, false, "", long_ago);        // connected
  add("000000000007", false, false, "", now - 3600);     // recent
  ASSERT_TRUE(root_->WriteFile("/var/lib/ap/monitor/station_map",
                               list.SerializeAsString()));
  daemon_->station_map()->Reload();

  daemon_->ReportConnectedStationMetrics();
  EXPECT_THAT(MetricLines(),
              ElementsAre("AccessPoint.ConnectedStations=4",
                          "AccessPoint.ConnectedWiredStations=2",
                          "AccessPoint.ConnectedWifiStations=2",
                          "AccessPoint.ConnectedGuestStations=1"));
  base::DeleteFile(base::FilePath(root_->Resolve(metrics::kMetricsEventsPath)));
  daemon_->ReportDailyMetrics();
  EXPECT_THAT(MetricLines(), ElementsAre("AccessPoint.ExpiredStations=1",
                                         "AccessPoint.NonExpiredStations=6",
                                         "AccessPoint.TotalStations=7"));
}

TEST_F(MonitorDaemonTest, FollowsTheControllersConfiguration) {
  std::vector<std::string> fakes(std::begin(monitor_test::kControllerFakes),
                                 std::end(monitor_test::kControllerFakes));
  ASSERT_NO_FATAL_FAILURE(StartFakes(fakes));
  ASSERT_NO_FATAL_FAILURE(InitDaemon());
  EXPECT_EQ(daemon_->configuration(), nullptr);
  ASSERT_TRUE(monitor_test::StartHelmsman(&helmsman_, bus_.get(), *root_));
  ASSERT_TRUE(aptest::RunLoopUntil(
      [&]() { return daemon_->configuration() && daemon_->runtime_state(); }));

  DeviceConfiguration configuration = *daemon_->configuration();
  configuration.mutable_wireless_network()->set_ssid("Monitored");
  ASSERT_TRUE(SetDeviceConfiguration(bus_.get(), configuration));
  ASSERT_TRUE(aptest::RunLoopUntil([&]() {
    return daemon_->configuration()->wireless_network().ssid() == "Monitored";
  }));
}

// Only the stop of the first plugin and the start of the last one of each
// set, which is enough to see whether and in which order a set was rebuilt.
std::vector<std::string> Restarts(const std::vector<std::string>& events) {
  std::vector<std::string> result;
  for (const std::string& event : events) {
    if (event == "stop Taxonomy" || event == "stop DismissEvent" ||
        event == "start WirelessFirmwareStats") {
      result.push_back(event);
    }
  }
  return result;
}

TEST_F(MonitorDaemonTest, PluginSetFollowsTheRuntimeStatesWanInterface) {
  ASSERT_NO_FATAL_FAILURE(InitDaemon());
  auto shared_events = std::make_shared<std::vector<std::string>>();
  std::vector<std::string>& events = *shared_events;
  daemon_->SetPluginFactoryForTesting(
      [shared_events](PluginKind kind, const PluginSetContext&) {
        return std::make_unique<RecordingPlugin>(PluginKindName(kind),
                                                 shared_events.get(), nullptr);
      });

  RuntimeState runtime_state;
  {
    logging::ScopedLogCapture log;
    daemon_->OnRuntimeStateChanged(runtime_state);
    EXPECT_TRUE(log.Contains(
        logging::LOGGING_INFO,
        "Missing configuration or runtime state, not starting plugins"));
    EXPECT_THAT(events, IsEmpty());
    EXPECT_EQ(daemon_->kestro_client(), nullptr);
  }

  DeviceConfiguration configuration;
  daemon_->OnConfigurationChanged(configuration);
  EXPECT_THAT(
      events,
      ElementsAre("start Mdns(br-lan)", "start RealtimeMetrics",
                  "start DismissEvent", "start MdnsQuery",
                  "start ClientConnectivity", "start ClientWirelessInterface",
                  "start DiagnosticReport", "start Hostapd", "start StationMap",
                  "start WirelessFirmwareStats"));
  EXPECT_NE(daemon_->kestro_client(), nullptr);

  const struct {
    const char* name;
    std::function<void(RuntimeState*)> change;
    std::vector<std::string> restarts;
  } kSteps[] = {
      {"a new WAN address keeps the set",
       [](RuntimeState* r) { r->set_wan_ipv4_address("203.0.113.5"); },
       {}},
      {"a WAN interface appears",
       [](RuntimeState* r) { r->set_wan_interface("wan0"); },
       {"stop DismissEvent", "start WirelessFirmwareStats"}},
      {"the same interface again", [](RuntimeState*) {}, {}},
      {"the WAN interface goes",
       [](RuntimeState* r) { r->clear_wan_interface(); },
       {"stop DismissEvent", "start WirelessFirmwareStats"}},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    events.clear();
    step.change(&runtime_state);
    daemon_->OnRuntimeStateChanged(runtime_state);
    EXPECT_EQ(Restarts(events), step.restarts);
    EXPECT_EQ(daemon_->runtime_state()->wan_interface(),
              runtime_state.wan_interface());
  }
  // With a WAN the set has the WAN plugins.
  events.clear();
  runtime_state.set_wan_interface("wan0");
  daemon_->OnRuntimeStateChanged(runtime_state);
  EXPECT_THAT(events, ::testing::Contains("start WanMonitor"));
  EXPECT_THAT(events, ::testing::Contains("start WanIdle"));

  events.clear();
  daemon_->StopPlugins();
  EXPECT_EQ(events.size(), 12u);
  EXPECT_EQ(daemon_->kestro_client(), nullptr);
}

TEST_F(MonitorDaemonTest, PluginSetRestartsOnTheControllersRelevantChanges) {
  std::vector<std::string> fakes(std::begin(monitor_test::kControllerFakes),
                                 std::end(monitor_test::kControllerFakes));
  fakes.push_back("tessaly");
  ASSERT_NO_FATAL_FAILURE(StartFakes(fakes));
  ASSERT_NO_FATAL_FAILURE(InitDaemon());
  auto events = std::make_shared<std::vector<std::string>>();
  aptest::FakesClient* tessaly = fakes_client_.get();
  daemon_->SetPluginFactoryForTesting(
      [events, tessaly](PluginKind kind, const PluginSetContext&) {
        std::function<void()> on_stop;
        if (kind == PluginKind::kDismissEvent) {
          // What the monitor had sent the cloud when the set began to stop
          // (the controller publishes its own keys too).
          on_stop = [events, tessaly]() {
            for (const std::string& line : UpdateStateLines(tessaly)) {
              if (line.find("_test._a") != std::string::npos) {
                events->push_back(line);
              }
            }
          };
        }
        return std::make_unique<RecordingPlugin>(PluginKindName(kind),
                                                 events.get(), on_stop);
      });
  ASSERT_TRUE(monitor_test::StartHelmsman(&helmsman_, bus_.get(), *root_));
  ASSERT_TRUE(
      aptest::RunLoopUntil([&]() { return !Restarts(*events).empty(); }));
  daemon_->UpdateZeqState({{"_test._a", 1}});

  const struct {
    const char* name;
    std::function<void(DeviceConfiguration*)> change;
    // Handed to the monitor directly rather than through the controller,
    // which would switch its own cloud environment too.
    bool direct;
    std::vector<std::string> restarts;
  } kSteps[] = {
      {"the SSID",
       [](auto* c) { c->mutable_wireless_network()->set_ssid("S"); },
       false,
       {}},
      {"the guest SSID",
       [](auto* c) { c->mutable_guest_network()->set_ssid("Visitors"); },
       false,
       {"stop DismissEvent", "start WirelessFirmwareStats"}},
      {"the API environment: the whole cloud state goes out first",
       [](auto* c) {
         c->set_api_environment(DeviceConfiguration::API_ENVIRONMENT_STAGING);
       },
       true,
       {"UpdateState _apState._developerMode _test._a", "stop DismissEvent",
        "start WirelessFirmwareStats"}},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    DeviceConfiguration configuration = *daemon_->configuration();
    step.change(&configuration);
    tessaly->ClearRecord("tessaly");
    events->clear();
    if (step.direct) {
      daemon_->OnConfigurationChanged(configuration);
    } else {
      ASSERT_TRUE(SetDeviceConfiguration(bus_.get(), configuration));
    }
    ASSERT_TRUE(aptest::RunLoopUntil([&]() {
      return daemon_->configuration()->SerializeAsString() ==
             configuration.SerializeAsString();
    }));
    std::vector<std::string> restarts;
    for (const std::string& event : *events) {
      if (event.rfind("UpdateState", 0) == 0 || event == "stop DismissEvent" ||
          event == "start WirelessFirmwareStats") {
        restarts.push_back(event);
      }
    }
    EXPECT_EQ(restarts, step.restarts);
  }
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
