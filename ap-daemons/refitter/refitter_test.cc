// The refitter binary on a private bus with the real controller and fakes
// of its other peers (update engine, cloud-registration daemon, group
// monitor, monitor, power manager, connection manager and the management
// API over HTTP): UpdateRequired, the cloud state, the reboot decisions, the
// cohort hint and the channel commands.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/common/configuration_writer.h"
#include "ap-daemons/common/controller_configuration_proxy.h"
#include "ap-daemons/refitter/update_manager_daemon.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/file_util.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "platform/stavro/any.h"
#include "platform/stavro/variant_dictionary.h"
#include "testing/child_process.h"
#include "testing/controller_node.h"
#include "testing/fakes/fake_group_monitor.h"
#include "testing/fakes/fake_monitor.h"
#include "testing/fakes/fake_ombrelin.h"
#include "testing/fakes/fake_plovenix.h"
#include "testing/fakes/fake_tessaly.h"
#include "testing/fakes/fake_update_engine.h"
#include "testing/fakes/variant_text.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/privileged.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::FakeGroupMonitor;
using aptest::FakeTessaly;
using aptest::FakeUpdateEngine;
using ::testing::Contains;
using ::testing::Not;

constexpr char kAttempt[] = "AttemptUpdateWithFlags ||1";
constexpr char kRestart[] = "RequestRestart 1";
constexpr char kStatusPath[] = "/v2/apSoftware/3.4.0/boards/gale/status";

class RefitterTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    root_ = std::make_unique<aptest::TempFilesystemRoot>();
    ASSERT_TRUE(root_->WriteFile("/etc/lsb-release",
                                 "QUORVANE_RELEASE_VERSION=3.4.5\n"
                                 "QUORVANE_RELEASE_BUILD_TYPE=Developer Build\n"
                                 "QUORVANE_RELEASE_BOARD=gale\n"));
    controller_ = std::make_unique<aptest::ControllerNode>(root_.get());
    ASSERT_TRUE(controller_->Start(
        AP_HELMSMAN_PATH, AP_CONTROLLER_DEFAULTS_PBF,
        {"plovenix", FakeTessaly::kName, FakeUpdateEngine::kName,
         FakeGroupMonitor::kName, "power-manager", aptest::FakeOmbrelin::kName,
         aptest::FakeMonitor::kName}))
        << controller_->error();
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    fakes_ = std::make_unique<aptest::FakesClient>(bus_.get());
    ASSERT_TRUE(aptest::PlovenixControl(bus_.get())
                    .AddWan("198.51.100.7", "198.51.100.1"));
    // Busy at start, so UpdateRequired stays true until an idle status.
    ASSERT_TRUE(
        fakes_->SetValue(FakeUpdateEngine::kName, "last_checked", "100"));
    ASSERT_TRUE(SetOperation("UPDATE_STATUS_CHECKING_FOR_UPDATE"));
  }

  void TearDown() override {
    refitter_.Terminate();
    if (bus_) bus_->ShutdownAndBlock();
    controller_.reset();
    root_.reset();
    aptest::PrivateBusTest::TearDown();
  }

  void StartRefitter(int reboot_delay_minutes = 0) {
    ASSERT_TRUE(
        refitter_.Start({"/bin/sh", "-c",
                         std::string("exec '") + AP_REFITTER_PATH +
                             "' --reboot_delay_minutes=" +
                             std::to_string(reboot_delay_minutes) + " 2>>'" +
                             root_->Resolve("/refitter.log") + "'"}));
    ASSERT_TRUE(aptest::RunLoopUntil([&] {
      return !bus_->GetServiceOwnerAndBlock(kUpdateManagerServiceName)
                  .empty() ||
             !refitter_.IsRunning();
    }));
    ASSERT_TRUE(refitter_.IsRunning()) << Log();
  }

  std::string Log() const {
    std::string log;
    base::ReadFileToString(base::FilePath(root_->Resolve("/refitter.log")),
                           &log);
    return log;
  }

  bool SetOperation(const std::string& operation) {
    return fakes_->SetValue(FakeUpdateEngine::kName, "operation", operation);
  }
  // The update engine announces its status values.
  bool EmitStatus() {
    return fakes_->CallFakeMethod(FakeUpdateEngine::kPath,
                                  FakeUpdateEngine::kControlInterface,
                                  "EmitStatusUpdate");
  }
  bool SetGroupMonitor(const std::string& name, const std::string& value) {
    return fakes_->CallFakeMethod(FakeGroupMonitor::kControlPath,
                                  FakeGroupMonitor::kControlInterface,
                                  "SetProperty", {name, value});
  }
  bool SetWanIdle(bool idle) {
    return fakes_->CallFakeMethod(aptest::FakeMonitor::kControlPath,
                                  aptest::FakeMonitor::kControlInterface,
                                  "SetWanIdle", {idle ? "true" : "false"});
  }

  bool WaitForRecord(const std::string& fake, const std::string& line) {
    return aptest::RunLoopUntil([&] {
      std::vector<std::string> record = fakes_->GetRecord(fake);
      return std::find(record.begin(), record.end(), line) != record.end();
    });
  }
  size_t CountRecord(const std::string& fake, const std::string& line) {
    std::vector<std::string> record = fakes_->GetRecord(fake);
    return std::count(record.begin(), record.end(), line);
  }
  // Lets refitter work through what it was sent: a round trip to it.
  void Settle() { ReadUpdateRequired(); }

  // Records every UpdateRequired that PropertiesChanged announces.
  void WatchUpdateRequired() {
    dbus::ObjectProxy* proxy = bus_->GetObjectProxy(
        kUpdateManagerServiceName, dbus::ObjectPath(kUpdateManagerPath));
    bool connected = false;
    proxy->ConnectToSignal(
        "org.freedesktop.DBus.Properties", "PropertiesChanged",
        [this](dbus::Signal* signal) {
          dbus::MessageReader reader(signal);
          std::string interface;
          dbus::MessageReader changed(nullptr);
          if (!reader.PopString(&interface) || !reader.PopArray(&changed)) {
            return;
          }
          while (changed.HasMoreData()) {
            dbus::MessageReader entry(nullptr);
            std::string name;
            bool value = false;
            if (changed.PopDictEntry(&entry) && entry.PopString(&name) &&
                name == kUpdateRequiredProperty &&
                entry.PopVariantOfBool(&value)) {
              announced_.push_back(value);
            }
          }
        },
        [&connected](const std::string&, const std::string&, bool success) {
          connected = success;
        });
    ASSERT_TRUE(aptest::RunLoopUntil([&] { return connected; }));
  }

  bool ReadUpdateRequired() {
    dbus::ObjectProxy* proxy = bus_->GetObjectProxy(
        kUpdateManagerServiceName, dbus::ObjectPath(kUpdateManagerPath));
    dbus::MethodCall call(*proxy, "org.freedesktop.DBus.Properties", "Get");
    dbus::MessageWriter writer(&call);
    writer.AppendString(kUpdateManagerInterface);
    writer.AppendString(kUpdateRequiredProperty);
    std::unique_ptr<dbus::Response> response = proxy->CallMethodAndBlock(
        &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);
    bool value = false;
    EXPECT_TRUE(response);
    if (response) {
      dbus::MessageReader reader(response.get());
      EXPECT_TRUE(reader.PopVariantOfBool(&value));
    }
    return value;
  }

  // The state dictionaries refitter sent to the cloud daemon, as text (the
  // controller sends its own).
  std::vector<std::string> CloudStates() {
    std::vector<std::string> states;
    for (const stavro::Any& value :
         fakes_->GetRecordedValues(FakeTessaly::kName)) {
      std::string text = aptest::VariantText(value);
      if (text.find("_autoUpdate") != std::string::npos) {
        states.push_back(text);
      }
    }
    return states;
  }

  size_t CountLog(const std::string& text) const {
    const std::string log = Log();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos;
         at = log.find(text, at + 1)) {
      ++count;
    }
    return count;
  }
  // Waits until refitter logged |text| |count| times in all.
  bool WaitForLog(const std::string& text, size_t count = 1) {
    return aptest::RunLoopUntil([&] { return CountLog(text) >= count; });
  }

  DeviceConfiguration GetConfiguration() {
    org::salvetto::ap::Controller::ConfigurationProxy proxy(bus_.get());
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(proxy.Get(&bytes, nullptr));
    DeviceConfiguration configuration;
    EXPECT_TRUE(configuration.ParseFromArray(bytes.data(), bytes.size()));
    return configuration;
  }
  void SetConfiguration(const DeviceConfiguration& configuration) {
    stavro::ErrorPtr error;
    ASSERT_TRUE(SetDeviceConfiguration(bus_.get(), configuration, &error));
  }

  // Points the management API at the HTTP fake through a custom API
  // environment, which only root may provide.
  void UseFakeManagementApi() {
    dbus::ObjectProxy* proxy = bus_->GetObjectProxy(
        aptest::kFakesService,
        dbus::ObjectPath(aptest::FakeOmbrelin::kControlPath));
    dbus::MethodCall call(*proxy, aptest::FakeOmbrelin::kControlInterface,
                          "GetUrl");
    std::unique_ptr<dbus::Response> response = proxy->CallMethodAndBlock(
        &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);
    std::string url;
    ASSERT_TRUE(response);
    ASSERT_TRUE(dbus::MessageReader(response.get()).PopString(&url));
    ASSERT_TRUE(root_->WriteFile(
        "/tmp/custom-api-environment",
        "zeq_client_id=id\nzeq_client_secret=secret\nzeq_api=api\n"
        "oauth_url=http://127.0.0.1:9/\nservice_url=http://127.0.0.1:9/\n"
        "tallyrum_url=http://127.0.0.1:9/\nombrelin_url=" +
            url + "\nombrelin_api_key=omb key\n"));
    DeviceConfiguration configuration = GetConfiguration();
    configuration.set_api_environment(
        DeviceConfiguration::API_ENVIRONMENT_CUSTOM);
    ASSERT_NO_FATAL_FAILURE(SetConfiguration(configuration));
  }

  std::unique_ptr<aptest::TempFilesystemRoot> root_;
  std::unique_ptr<aptest::ControllerNode> controller_;
  std::shared_ptr<dbus::Bus> bus_;
  std::unique_ptr<aptest::FakesClient> fakes_;
  aptest::ChildProcess refitter_;
  std::vector<bool> announced_;
};

// UpdateRequired is true from the start until the engine is idle; the
// engine's state reaches the cloud once per change; an online WAN and a new
// API environment each ask for an update.
// A watcher from before the start hears UpdateRequired become true.
TEST_F(RefitterTest, StartUpAnnouncesUpdateRequired) {
  ASSERT_NO_FATAL_FAILURE(WatchUpdateRequired());
  ASSERT_NO_FATAL_FAILURE(StartRefitter());
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return !announced_.empty(); }))
      << Log();
  EXPECT_TRUE(announced_.front());
}

TEST_F(RefitterTest, FollowsTheEngineAndAsksForUpdates) {
  ASSERT_NO_FATAL_FAILURE(StartRefitter());
  ASSERT_NO_FATAL_FAILURE(WatchUpdateRequired());
  EXPECT_TRUE(ReadUpdateRequired());
  ASSERT_TRUE(WaitForRecord(FakeUpdateEngine::kName, kAttempt)) << Log();
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return CloudStates().size() >= 2; }));
  EXPECT_EQ(CloudStates()[0],
            R"({"_apState._autoUpdate": {"_channel": "stable-channel", )"
            R"("_newVersion": "", "_status": "checking"}})");
  EXPECT_EQ(CloudStates()[1],
            R"({"_apConfiguration._autoUpdateChannelConfiguration": )"
            R"({"_channel": "stable-channel"}, "_apState._autoUpdate": )"
            R"({"_channel": "stable-channel", "_newVersion": "", )"
            R"("_status": "checking"}})");

  // Progress alone publishes nothing.
  ASSERT_TRUE(SetOperation("UPDATE_STATUS_DOWNLOADING"));
  ASSERT_TRUE(
      fakes_->SetValue(FakeUpdateEngine::kName, "new_version", "3.5.0"));
  ASSERT_TRUE(fakes_->SetValue(FakeUpdateEngine::kName, "progress", "0.1"));
  ASSERT_TRUE(EmitStatus());
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    return CloudStates().back().find(R"("_newVersion": "3.5.0", )"
                                     R"("_status": "downloading")") !=
           std::string::npos;
  }));
  size_t states = CloudStates().size();
  ASSERT_TRUE(fakes_->SetValue(FakeUpdateEngine::kName, "progress", "0.6"));
  ASSERT_TRUE(fakes_->SetValue(FakeUpdateEngine::kName, "new_size", "900"));
  ASSERT_TRUE(EmitStatus());
  Settle();
  EXPECT_EQ(CloudStates().size(), states);
  EXPECT_TRUE(ReadUpdateRequired());

  ASSERT_TRUE(SetOperation("UPDATE_STATUS_IDLE"));
  ASSERT_TRUE(EmitStatus());
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return !ReadUpdateRequired(); }));
  EXPECT_EQ(CloudStates().size(), states + 1);
  EXPECT_THAT(CloudStates().back(),
              ::testing::HasSubstr(R"("_status": "idle")"));
  // One announcement; a second idle status announces nothing. (The
  // start-up's true may come first, when the watch began early enough.)
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    return std::find(announced_.begin(), announced_.end(), false) !=
           announced_.end();
  }));
  ASSERT_TRUE(EmitStatus());
  Settle();
  aptest::RunLoopUntil([] { return false; },
                       base::TimeDelta::Milliseconds(200));
  if (!announced_.empty() && announced_.front()) {
    announced_.erase(announced_.begin());
  }
  EXPECT_EQ(announced_, std::vector<bool>{false});

  // The WAN back online asks again.
  size_t attempts = CountRecord(FakeUpdateEngine::kName, kAttempt);
  aptest::PlovenixControl plovenix(bus_.get());
  ASSERT_TRUE(plovenix.SetProperty("/", "ConnectionState",
                                   stavro::Any(std::string("idle"))));
  ASSERT_TRUE(plovenix.SetProperty("/", "ConnectionState",
                                   stavro::Any(std::string("online"))));
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    return CountRecord(FakeUpdateEngine::kName, kAttempt) > attempts;
  }));
  Settle();
  attempts = CountRecord(FakeUpdateEngine::kName, kAttempt);

  // Another API environment asks again and sends the whole state again.
  DeviceConfiguration configuration = GetConfiguration();
  configuration.set_api_environment(
      DeviceConfiguration::API_ENVIRONMENT_STAGING);
  ASSERT_NO_FATAL_FAILURE(SetConfiguration(configuration));
  ASSERT_TRUE(WaitForLog("API environment is now API_ENVIRONMENT_STAGING"));
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    return CountRecord(FakeUpdateEngine::kName, kAttempt) == attempts + 1;
  }));
  states = CloudStates().size();
  // The push before the attempt carried the whole cache, unchanged.
  EXPECT_EQ(CloudStates()[states - 1], CloudStates()[states - 2]);
  // The same environment again: nothing.
  configuration.set_enable_upnp(!configuration.enable_upnp());
  ASSERT_NO_FATAL_FAILURE(SetConfiguration(configuration));
  Settle();
  EXPECT_EQ(CountRecord(FakeUpdateEngine::kName, kAttempt), attempts + 1);
  EXPECT_EQ(CloudStates().size(), states);
}

// After an installed update: what the management API answers decides
// between an immediate reboot and one once the WAN is idle.
TEST_F(RefitterTest, InstalledUpdateRebootsAsTheManagementApiSays) {
  if (getuid() != 0) {
    AP_SKIP_WITHOUT_PRIVILEGE("a custom API environment needs root");
  }
  ASSERT_NO_FATAL_FAILURE(UseFakeManagementApi());
  const struct {
    const char* name;
    const char* script;  // for "GET"
    bool at_once;
  } kCases[] = {
      {"not blocking", "", false},
      {"blocking", R"(reply:200:{"blockingUpdateRequired": true})", true},
      {"server error", R"(reply:500:{})", true},
      {"not an object", "reply:200:[false]", true},
      {"connection dropped", "drop", true},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    ASSERT_TRUE(SetOperation("UPDATE_STATUS_CHECKING_FOR_UPDATE"));
    ASSERT_TRUE(SetWanIdle(false));
    ASSERT_NO_FATAL_FAILURE(StartRefitter(0));
    ASSERT_TRUE(WaitForLog("API environment is now API_ENVIRONMENT_CUSTOM",
                           &test - kCases + 1));
    ASSERT_TRUE(fakes_->ClearRecord("power-manager"));
    ASSERT_TRUE(fakes_->ClearRecord(aptest::FakeOmbrelin::kName));
    ASSERT_TRUE(
        fakes_->Script(aptest::FakeOmbrelin::kName, "GET", test.script));
    ASSERT_TRUE(SetOperation("UPDATE_STATUS_UPDATED_NEED_REBOOT"));
    ASSERT_TRUE(EmitStatus());
    ASSERT_TRUE(
        WaitForRecord(aptest::FakeOmbrelin::kName,
                      std::string("GET ") + kStatusPath + "?key=omb%20key"))
        << Log();
    if (test.at_once) {
      EXPECT_TRUE(WaitForRecord("power-manager", kRestart)) << Log();
    } else {
      // The delay (none here) has run out, but the WAN is busy.
      ASSERT_TRUE(aptest::RunLoopUntil([&] {
        return Log().find("Reboot delay expired") != std::string::npos;
      }));
      EXPECT_FALSE(ReadUpdateRequired());
      EXPECT_THAT(fakes_->GetRecord("power-manager"), Not(Contains(kRestart)));
      ASSERT_TRUE(SetWanIdle(true));
      EXPECT_TRUE(WaitForRecord("power-manager", kRestart)) << Log();
    }
    refitter_.Terminate();
  }
}

// Lost while the reboot waits reboots; the group monitor leaving the bus
// clears lost, so the next installed update asks the management API again.
TEST_F(RefitterTest, LostNodeRebootsAndGroupMonitorLeavingClearsIt) {
  if (getuid() != 0) {
    AP_SKIP_WITHOUT_PRIVILEGE("a custom API environment needs root");
  }
  ASSERT_NO_FATAL_FAILURE(UseFakeManagementApi());
  ASSERT_NO_FATAL_FAILURE(StartRefitter(60));
  ASSERT_TRUE(WaitForLog("API environment is now API_ENVIRONMENT_CUSTOM"));
  ASSERT_TRUE(SetOperation("UPDATE_STATUS_UPDATED_NEED_REBOOT"));
  ASSERT_TRUE(EmitStatus());
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    return Log().find("Scheduling idle-based reboot") != std::string::npos;
  })) << Log();
  ASSERT_TRUE(SetGroupMonitor("Lost", "true"));
  ASSERT_TRUE(WaitForRecord("power-manager", kRestart)) << Log();

  // Lost at install time: no question, a reboot at once.
  ASSERT_TRUE(fakes_->ClearRecord("power-manager"));
  ASSERT_TRUE(fakes_->ClearRecord(aptest::FakeOmbrelin::kName));
  ASSERT_TRUE(EmitStatus());
  ASSERT_TRUE(WaitForRecord("power-manager", kRestart)) << Log();
  EXPECT_TRUE(fakes_->GetRecord(aptest::FakeOmbrelin::kName).empty());

  ASSERT_TRUE(fakes_->CallFakeMethod(FakeGroupMonitor::kControlPath,
                                     FakeGroupMonitor::kControlInterface,
                                     "ReleaseName"));
  ASSERT_TRUE(fakes_->ClearRecord("power-manager"));
  Settle();
  ASSERT_TRUE(EmitStatus());
  ASSERT_TRUE(
      WaitForRecord(aptest::FakeOmbrelin::kName,
                    std::string("GET ") + kStatusPath + "?key=omb%20key"))
      << Log();
  Settle();
  EXPECT_TRUE(fakes_->GetRecord("power-manager").empty());
}

// A mesh child asks for its root's version as cohort; a root never does.
TEST_F(RefitterTest, MeshChildSetsTheCohortHint) {
  ASSERT_TRUE(SetGroupMonitor("RootSoftwareVersion", "7.1.0"));
  ASSERT_NO_FATAL_FAILURE(StartRefitter());
  ASSERT_TRUE(EmitStatus());
  Settle();
  DeviceConfiguration configuration = GetConfiguration();
  configuration.mutable_mesh_network()->set_enabled(true);
  configuration.mutable_mesh_network()->set_root_node(true);
  ASSERT_NO_FATAL_FAILURE(SetConfiguration(configuration));
  ASSERT_TRUE(EmitStatus());
  Settle();
  EXPECT_EQ(CountRecord(FakeUpdateEngine::kName, "SetCohortHint root_is_7.1.0"),
            0u);

  configuration.mutable_wireless_network()->set_ssid("Harbor");
  configuration.mutable_wireless_network()->set_primary_psk("harbor-secret");
  configuration.mutable_mesh_network()->set_root_node(false);
  ASSERT_NO_FATAL_FAILURE(SetConfiguration(configuration));
  // Until refitter has the new configuration, a status sets no hint.
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    EmitStatus();
    return CountRecord(FakeUpdateEngine::kName, "SetCohortHint root_is_7.1.0") >
           0;
  })) << Log();
  // The statuses sent while waiting may still be answering: each later
  // status sets the hint again.
  Settle();
  const size_t hints =
      CountRecord(FakeUpdateEngine::kName, "SetCohortHint root_is_7.1.0");
  ASSERT_TRUE(EmitStatus());
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    return CountRecord(FakeUpdateEngine::kName, "SetCohortHint root_is_7.1.0") >
           hints;
  }));
  ASSERT_TRUE(SetGroupMonitor("RootSoftwareVersion", "7.2.0"));
  EXPECT_TRUE(
      WaitForRecord(FakeUpdateEngine::kName, "SetCohortHint root_is_7.2.0"));
}

TEST_F(RefitterTest, ChannelCommands) {
  ASSERT_NO_FATAL_FAILURE(StartRefitter());
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return CloudStates().size() >= 2; }));
  // The cloud daemon's manager may appear after the first status, and its
  // push of the whole cache comes before refitter answers this.
  Settle();
  const std::string target_key =
      "_apConfiguration._autoUpdateChannelConfiguration";
  constexpr char kRefused[] = "once:error:org.freedesktop.DBus.Error.Failed:x";
  const struct {
    const char* id;
    const char* name;
    stavro::VariantDictionary parameters;
    const char* engine_script;   // for SetChannel
    const char* tessaly_script;  // for UpdateState
    const char* outcome;
    const char* published_channel;  // null: nothing published
  } kCases[] = {
      {"c1", kSetAutoUpdateChannelCommand, {}, "", "", "Abort c1  ", nullptr},
      {"c2",
       kSetAutoUpdateChannelCommand,
       {{"_channel", stavro::Any(7)}},
       "",
       "",
       "Abort c2  ",
       nullptr},
      {"c3",
       kConfigureAutoUpdateChannelCommand,
       {{"_channel", stavro::Any(std::string())}},
       "",
       "",
       "Abort c3  ",
       nullptr},
      // The cloud daemon refuses the new channel: it is sent again next time.
      {"c4",
       kSetAutoUpdateChannelCommand,
       {{"_channel", stavro::Any(std::string("beta-channel"))}},
       "",
       kRefused,
       "Complete c4 {}",
       "beta-channel"},
      {"c5",
       kConfigureAutoUpdateChannelCommand,
       {{"_channel", stavro::Any(std::string("beta-channel"))}},
       "",
       "",
       "Complete c5 {}",
       "beta-channel"},
      {"c6",
       kSetAutoUpdateChannelCommand,
       {{"_channel", stavro::Any(std::string("beta-channel"))}},
       "",
       "",
       "Complete c6 {}",
       nullptr},
      {"c7",
       kSetAutoUpdateChannelCommand,
       {{"_channel", stavro::Any(std::string("dev-channel"))}},
       "error:org.freedesktop.DBus.Error.Failed:no",
       "",
       "Abort c7  ",
       nullptr},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.id);
    ASSERT_TRUE(fakes_->Script(FakeUpdateEngine::kName, "SetChannel",
                               test.engine_script));
    // Only refitter's pushes: the controller beside it pushes its own state
    // whenever it likes.
    ASSERT_TRUE(fakes_->Script(FakeTessaly::kName, "UpdateState:" + target_key,
                               test.tessaly_script));
    const size_t states = CloudStates().size();
    ASSERT_TRUE(fakes_->AddTessalyCommand(test.id, test.name, "queued",
                                          test.parameters));
    ASSERT_TRUE(WaitForRecord(FakeTessaly::kName, test.outcome)) << Log();
    Settle();
    if (test.published_channel) {
      ASSERT_EQ(CloudStates().size(), states + 1);
      EXPECT_THAT(
          CloudStates().back(),
          ::testing::HasSubstr("\"" + target_key + "\": {\"_channel\": \"" +
                               test.published_channel + "\"}"));
    } else {
      EXPECT_EQ(CloudStates().size(), states);
    }
  }

  // The cloud's channel name goes into the log quoted and cut short.
  ASSERT_TRUE(fakes_->Script(FakeUpdateEngine::kName, "SetChannel",
                             "error:org.freedesktop.DBus.Error.Failed:no"));
  ASSERT_TRUE(fakes_->AddTessalyCommand(
      "c8", kSetAutoUpdateChannelCommand, "queued",
      {{"_channel",
        stavro::Any("dev\nERROR forged line" + std::string(4096, 'x'))}}));
  ASSERT_TRUE(WaitForRecord(FakeTessaly::kName, "Abort c8  ")) << Log();
  Settle();
  EXPECT_THAT(Log(), ::testing::HasSubstr(
                         "Failed to set channel to \"dev\\nERROR forged line" +
                         std::string(256 - 21, 'x') + "\""));
  EXPECT_THAT(Log(), ::testing::Not(::testing::HasSubstr("\nERROR forged")));

  // A restarted cloud daemon gets the whole cache once.
  const size_t states = CloudStates().size();
  ASSERT_TRUE(fakes_->CallFakeMethod(FakeTessaly::kControlPath,
                                     FakeTessaly::kControlInterface,
                                     "WithdrawManager"));
  ASSERT_TRUE(fakes_->CallFakeMethod(FakeTessaly::kControlPath,
                                     FakeTessaly::kControlInterface,
                                     "ExportManager"));
  ASSERT_TRUE(
      aptest::RunLoopUntil([&] { return CloudStates().size() == states + 1; }));
  Settle();
  EXPECT_EQ(CloudStates().size(), states + 1);
  EXPECT_EQ(CloudStates().back(), CloudStates()[states - 1]);
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
