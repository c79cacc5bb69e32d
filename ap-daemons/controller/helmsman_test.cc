// The helmsman program as a process on a private bus, with the platform
// fakes and a temporary filesystem root.

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ap-daemons/common/api_environment.h"
#include "ap-daemons/common/configuration_monitor.h"
#include "ap/proto/runtime_state.pb.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/base/process.h"
#include "platform/base/sha256.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "platform/dbus/scoped_dbus_error.h"
#include "platform/kestro/fake_netlink_kernel.h"
#include "platform/kestro/nl80211_message.h"
#include "platform/metrics/metrics_library.h"
#include "platform/stavro/dbus/data_serialization.h"
#include "platform/stavro/dbus/dbus_error.h"
#include "platform/stavro/error.h"
#include "platform/stavro/variant_dictionary.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_group_monitor.h"
#include "testing/fakes/fake_nl80211.h"
#include "testing/fakes/fake_plovenix.h"
#include "testing/fakes/fake_tessaly.h"
#include "testing/fakes_client.h"
#include "testing/http_stub/http_stub_server.h"
#include "testing/private_bus.h"
#include "testing/privileged.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kStatefulRoot[] = "/var/lib/ap/controller";
constexpr char kStatelessRoot[] = "/var/run/ap/controller";
std::string ReadFile(const std::string& path) {
  std::string contents;
  base::ReadFileToString(path, &contents);
  return contents;
}

class HelmsmanTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    root_ = std::make_unique<aptest::TempFilesystemRoot>();
    ASSERT_TRUE(root_->PrepareDeviceImage(AP_CONTROLLER_DEFAULTS_PBF));

    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    ASSERT_TRUE(aptest::StartFakes(&fakes_, bus_.get(), FakeNames()));
    fakes_client_ = std::make_unique<aptest::FakesClient>(bus_.get());
    proxy_ = bus_->GetObjectProxy(
        kControllerServiceName, dbus::ObjectPath(kControllerConfigurationPath));
  }

  // The platform fakes on the bus; the cloud-registration daemon is absent
  // unless a test adds it.
  virtual std::vector<std::string> FakeNames() const {
    return {"upstart", "tlsdate", "wifi-manager"};
  }

  void TearDown() override {
    monitor_.reset();
    helmsman_.Terminate();
    fakes_.Terminate();
    bus_->ShutdownAndBlock();
    root_.reset();
    aptest::PrivateBusTest::TearDown();
  }

  std::string Path(const std::string& absolute) const {
    return root_->Resolve(absolute);
  }
  std::string StderrPath() const { return Path("/helmsman.stderr"); }

  // Starts helmsman with `flags` (its standard error to StderrPath()).
  void StartHelmsman(const std::string& flags) {
    std::string program = aptest::GetExecutableDirectory() + "/helmsman";
    ASSERT_TRUE(helmsman_.Start(
        {"/bin/sh", "-c",
         "exec '" + program + "' " + flags + " 2>>'" + StderrPath() + "'"}));
  }
  std::string DefaultFlags() const {
    return "--stateful_root=" + Path(kStatefulRoot) +
           " --stateless_root=" + Path(kStatelessRoot);
  }
  // Starts helmsman and waits until it serves.
  void StartAndWait() {
    ASSERT_NO_FATAL_FAILURE(StartHelmsman(DefaultFlags()));
    ASSERT_TRUE(aptest::RunLoopUntil([&]() {
      return !bus_->GetServiceOwnerAndBlock(kControllerServiceName).empty() ||
             !helmsman_.IsRunning();
    }));
    ASSERT_TRUE(helmsman_.IsRunning()) << ReadFile(StderrPath());
  }

  std::unique_ptr<dbus::Response> Call(const std::string& method,
                                       const Bytes* argument,
                                       dbus::ScopedDBusError* error) {
    dbus::MethodCall call(*proxy_, kControllerConfigurationInterface, method);
    if (argument) dbus::MessageWriter(&call).AppendArrayOfBytes(*argument);
    return proxy_->CallMethodAndBlockWithErrorDetails(
        &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT, error);
  }
  Bytes Get() {
    dbus::ScopedDBusError error;
    std::unique_ptr<dbus::Response> response = Call("Get", nullptr, &error);
    Bytes bytes;
    EXPECT_TRUE(response) << error.message();
    if (response) {
      EXPECT_TRUE(
          dbus::MessageReader(response.get()).PopArrayOfBytesAsVector(&bytes));
    }
    return bytes;
  }
  DeviceConfiguration GetConfiguration() {
    Bytes bytes = Get();
    DeviceConfiguration configuration;
    EXPECT_TRUE(configuration.ParseFromArray(bytes.data(), bytes.size()));
    return configuration;
  }
  bool GetSetupCompleted() {
    dbus::ScopedDBusError error;
    std::unique_ptr<dbus::Response> response =
        Call("GetSetupCompleted", nullptr, &error);
    bool completed = false;
    EXPECT_TRUE(response &&
                dbus::MessageReader(response.get()).PopBool(&completed));
    return completed;
  }
  // Empty error on success; otherwise the error the reply carried.
  stavro::ErrorPtr Set(const Bytes& bytes) {
    dbus::ScopedDBusError error;
    std::unique_ptr<dbus::Response> response = Call("Set", &bytes, &error);
    stavro::ErrorPtr result;
    if (!response) {
      stavro::dbus_utils::AddDBusError(&result, error.name(), error.message(),
                                       error.details());
    }
    return result;
  }
  stavro::ErrorPtr Set(const DeviceConfiguration& configuration) {
    std::string bytes = configuration.SerializeAsString();
    return Set(Bytes(bytes.begin(), bytes.end()));
  }

  std::vector<std::string> UpstartRecord() {
    return fakes_client_->GetRecord("upstart");
  }
  std::vector<metrics::MetricSample> MetricsEvents() {
    std::vector<metrics::MetricSample> samples;
    metrics::ReadMetricsEvents(Path(metrics::kMetricsEventsPath), &samples);
    return samples;
  }
  std::string Settings() {
    return ReadFile(Path(kStatelessRoot) + "/settings");
  }

  // A monitor whose callbacks log what they see.
  void StartMonitor() {
    monitor_ = std::make_unique<ConfigurationMonitor>(bus_);
    monitor_->SetConfigurationChangedCallback(
        [this](const DeviceConfiguration& configuration) {
          events_.push_back("configuration " +
                            configuration.wireless_network().ssid());
        });
    monitor_->SetRuntimeStateChangedCallback([this](const RuntimeState& state) {
      events_.push_back(std::string("runtime ") +
                        (state.disable_lan() ? "lan-off" : "lan-on"));
    });
  }
  bool WaitForEvents(size_t count) {
    return aptest::RunLoopUntil([&]() { return events_.size() >= count; });
  }
  // Lets every signal sent before now arrive: a round trip to helmsman
  // returns after them.
  void Settle() {
    Get();
    loop_.RunUntilIdle();
  }

  base::MessageLoop loop_;
  std::unique_ptr<aptest::TempFilesystemRoot> root_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_;
  aptest::ChildProcess helmsman_;
  std::unique_ptr<aptest::FakesClient> fakes_client_;
  dbus::ObjectProxy* proxy_ = nullptr;
  std::unique_ptr<ConfigurationMonitor> monitor_;
  std::vector<std::string> events_;
};

TEST_F(HelmsmanTest, UnusableStartUpInputStopsIt) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string flags;
    std::string text;
  } cases[] = {
      {"no stateless root", [] {}, "--stateful_root=" + Path(kStatefulRoot),
       "stateful_root and stateless_root flags must be set"},
      {"no set-up network file",
       [this] { base::DeleteFile(Path("/var/cache/ap/setup-network")); },
       DefaultFlags(), "Failed to load configuration"},
      {"unreadable wan0 address",
       [this] { base::DeleteFile(Path("/sys/class/net/wan0/address")); },
       DefaultFlags(),
       "ReadMacAddress(interface_names::kWan0, "
       "&interface_addresses_[interface_names::kWan0])"},
      {"unreadable 5 GHz radio address",
       [this] {
         base::DeleteFile(Path("/sys/class/net/wlan-5000mhz/address"));
       },
       DefaultFlags(),
       "ReadMacAddress(interface_names::kWlan5000Mhz, "
       "&wlan_5000_mhz_address)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::DeleteFile(StderrPath());
    ASSERT_TRUE(root_->PrepareDeviceImage(AP_CONTROLLER_DEFAULTS_PBF));
    c.prepare();
    ASSERT_NO_FATAL_FAILURE(StartHelmsman(c.flags));
    int status = helmsman_.Wait();
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(std::string::npos, ReadFile(StderrPath()).find(c.text))
        << ReadFile(StderrPath());
    EXPECT_FALSE(base::PathExists(Path(kStatelessRoot) + "/settings"));
  }
}

TEST_F(HelmsmanTest, FirstStartAppliesDefaultsThenSendsMetrics) {
  ASSERT_NO_FATAL_FAILURE(StartAndWait());

  // The defaults went through the whole pipeline.
  base::FilePath stable;
  ASSERT_TRUE(base::ReadSymbolicLink(Path(kStatefulRoot) + "/stable", &stable));
  EXPECT_EQ(0u, stable.filename().string().rfind("configuration.", 0));
  EXPECT_FALSE(base::PathExists(Path(kStatefulRoot) + "/latest"));
  std::string stored = ReadFile(stable.string() + "/device-configuration");
  ASSERT_FALSE(stored.empty());
  EXPECT_NE(std::string::npos, Settings().find("SETTING_"));
  std::vector<std::string> upstart = UpstartRecord();
  ASSERT_EQ(2u, upstart.size());
  EXPECT_EQ(0u, upstart[0].rfind("EmitEvent stop-ap-services", 0));
  EXPECT_EQ(0u, upstart[1].rfind("EmitEvent start-ap-services", 0));
  EXPECT_EQ(1u, fakes_client_->GetRecord("wifi-manager").size());

  // Get returns the stored, upgraded configuration.
  DeviceConfiguration configuration = GetConfiguration();
  EXPECT_EQ(6u, configuration.version());
  EXPECT_EQ(stored, configuration.SerializeAsString());
  EXPECT_FALSE(GetSetupCompleted());

  // Controller event 1 from the apply, the configuration metrics, then the
  // start event last.
  std::vector<metrics::MetricSample> samples = MetricsEvents();
  ASSERT_GE(samples.size(), 17u);
  EXPECT_EQ("AccessPoint.Controller.ControllerEvent", samples[0].name);
  EXPECT_EQ(1, samples[0].sample);
  EXPECT_EQ("AccessPoint.Configuration.WanConnectionType", samples[1].name);
  EXPECT_EQ(2, samples[1].max);
  const metrics::MetricSample& last = samples.back();
  EXPECT_EQ("AccessPoint.Controller.ControllerEvent", last.name);
  EXPECT_EQ(0, last.sample);
  EXPECT_EQ(4, last.max);
}

// The platform's stop jobs read the settings file to take down what the
// settings in force brought up (the PPPoE session, the interfaces): every
// stop event sees the file the previous start saw, and every start event
// the new one. Checked on the first start, a change of WAN from PPPoE to
// DHCP and a Set that changes only enable_ipv6.
TEST_F(HelmsmanTest, StopEventSeesTheOldSettingsAndStartTheNew) {
  const std::string settings = Path(kStatelessRoot) + "/settings";
  ASSERT_TRUE(fakes_client_->SetValue("upstart", "watch", settings));
  ASSERT_NO_FATAL_FAILURE(StartAndWait());
  std::vector<std::string> expected_starts = {"File start-ap-services sha256:" +
                                              base::SHA256HashHex(Settings())};

  DeviceConfiguration configuration = GetConfiguration();
  Wan* wan = configuration.mutable_wan();
  wan->set_connection_type(Wan::CONNECTION_TYPE_PPPOE);
  wan->mutable_pppoe_configuration()->set_username("dsl-user");
  wan->mutable_pppoe_configuration()->set_password("pppoe-secret");
  std::vector<std::function<void()>> changes = {
      [&]() {},
      [&]() {
        configuration.mutable_wan()->set_connection_type(
            Wan::CONNECTION_TYPE_DHCP);
        configuration.mutable_wan()->clear_pppoe_configuration();
      },
      [&]() { configuration.set_enable_ipv6(!configuration.enable_ipv6()); },
  };
  for (const auto& change : changes) {
    change();
    const std::string before = Settings();
    ASSERT_EQ(nullptr, Set(configuration));
    ASSERT_NE(before, Settings());
    expected_starts.push_back("File start-ap-services sha256:" +
                              base::SHA256HashHex(Settings()));
  }

  // Each event's record line is followed by what the file held as it was
  // handled: the first stop found none, each later stop the file of the
  // start before it.
  std::vector<std::string> upstart = UpstartRecord();
  std::vector<std::string> stops;
  std::vector<std::string> starts;
  for (size_t i = 0; i + 1 < upstart.size(); ++i) {
    if (upstart[i].rfind("EmitEvent stop-ap-services ", 0) == 0) {
      stops.push_back(upstart[i + 1]);
    } else if (upstart[i].rfind("EmitEvent start-ap-services ", 0) == 0) {
      starts.push_back(upstart[i + 1]);
    }
  }
  EXPECT_EQ(expected_starts, starts);
  ASSERT_EQ(starts.size(), stops.size());
  EXPECT_EQ("File stop-ap-services absent", stops[0]);
  for (size_t i = 1; i < stops.size(); ++i) {
    std::string seen_by_start = starts[i - 1];
    seen_by_start.replace(0, strlen("File start-ap-services"),
                          "File stop-ap-services");
    EXPECT_EQ(seen_by_start, stops[i]) << "event pair " << i;
  }
}

// The bus enforces the installed policy: the configuration holds the network
// passphrases, so only root may read or change it.
TEST_F(HelmsmanTest, BusRefusesCallersOtherThanRoot) {
  if (!aptest::CanChangeOwners()) {
    AP_SKIP_WITHOUT_PRIVILEGE("needs root to call as another user");
  }
  ASSERT_NO_FATAL_FAILURE(StartAndWait());
  EXPECT_FALSE(Get().empty());

  // Let other users reach the bus socket, then ask as "nobody".
  std::string address = bus_daemon_.address();
  ASSERT_EQ(0u, address.rfind("unix:path=", 0)) << address;
  std::string socket = address.substr(10, address.find(',') - 10);
  ASSERT_EQ(0, chmod(socket.substr(0, socket.rfind('/')).c_str(), 0755));
  for (const char* method : {"Get", "GetSetupCompleted"}) {
    SCOPED_TRACE(method);
    base::ProcessResult result = base::RunProcess(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
         "/bin/sh", "-c",
         std::string("dbus-send --system --print-reply "
                     "--dest=org.salvetto.ap.Controller "
                     "/org/salvetto/ap/Controller/Configuration "
                     "org.salvetto.ap.Controller.Configuration.") +
             method + " 2>&1"});
    ASSERT_TRUE(result.launched);
    EXPECT_NE(0, result.exit_code);
    EXPECT_NE(std::string::npos,
              result.output.find("org.freedesktop.DBus.Error.AccessDenied"))
        << result.output;
  }
  // Nothing reached the controller: root still gets its answer.
  EXPECT_FALSE(Get().empty());
}

TEST_F(HelmsmanTest, SetAppliesBeforeReplyingAndPublishesBothProperties) {
  ASSERT_NO_FATAL_FAILURE(StartAndWait());
  StartMonitor();
  ASSERT_TRUE(WaitForEvents(2));
  EXPECT_EQ(std::vector<std::string>({"configuration ", "runtime lan-on"}),
            events_);
  ASSERT_TRUE(fakes_client_->ClearRecord("upstart"));

  DeviceConfiguration configuration = GetConfiguration();
  configuration.mutable_wireless_network()->set_ssid("Harbor");
  EXPECT_EQ(nullptr, Set(configuration));
  EXPECT_FALSE(GetSetupCompleted());  // The passphrase is still missing.
  configuration.mutable_wireless_network()->set_primary_psk("harborpassphrase");
  configuration.set_enable_bridge_mode(true);
  EXPECT_EQ(nullptr, Set(configuration));

  // When the reply came the whole apply had finished.
  EXPECT_NE(std::string::npos, Settings().find("Harbor"));
  std::vector<std::string> upstart = UpstartRecord();
  ASSERT_FALSE(upstart.empty());
  EXPECT_EQ(0u, upstart.back().rfind("EmitEvent start-ap-services", 0));
  EXPECT_FALSE(base::PathExists(Path(kStatefulRoot) + "/latest"));
  EXPECT_TRUE(GetSetupCompleted());
  EXPECT_EQ("Harbor", GetConfiguration().wireless_network().ssid());

  // Both properties announced: the configuration first, then the runtime
  // state with the LAN off while bridge mode changes.
  ASSERT_TRUE(aptest::RunLoopUntil([&]() {
    return !events_.empty() && events_.back() == "runtime lan-off";
  }));
  EXPECT_EQ("configuration Harbor", events_[events_.size() - 2]);
  EXPECT_EQ("Harbor", monitor_->GetConfiguration()->wireless_network().ssid());

  // A callback set now runs at once with the held value.
  std::string late;
  monitor_->SetConfigurationChangedCallback([&](const DeviceConfiguration& c) {
    late = c.wireless_network().ssid();
  });
  EXPECT_EQ("Harbor", late);
}

TEST_F(HelmsmanTest, RefusedSetsChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(StartAndWait());
  StartMonitor();
  ASSERT_TRUE(WaitForEvents(2));
  const Bytes before = Get();
  const std::string settings_before = Settings();
  ASSERT_TRUE(fakes_client_->ClearRecord("upstart"));

  struct Case {
    const char* name;
    Bytes bytes;
    std::string code, message;
    // The converter's reason, beneath the error callers match on.
    std::string reason;
  } cases[] = {
      {"garbage", Bytes({0xff, 0xff, 0xff, 0x01}), "io_error",
       "Error parsing serialized configuration.", ""},
      // Parses as an empty configuration, which has no LAN to convert.
      {"refused by the converter", Bytes(), "failed_to_apply_configuration",
       "Error applying configuration.",
       "Failed to configure DHCP: invalid IP configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stavro::ErrorPtr error = Set(c.bytes);
    ASSERT_NE(nullptr, error);
    EXPECT_EQ("ap", error->GetDomain());
    EXPECT_EQ(c.code, error->GetCode());
    EXPECT_EQ(c.message, error->GetMessage());
    const stavro::Error* inner = error->GetInnerError();
    EXPECT_EQ(c.reason, inner ? inner->GetMessage() : "") << error->ToString();
    EXPECT_EQ(before, Get());
    EXPECT_EQ(settings_before, Settings());
  }
  EXPECT_TRUE(UpstartRecord().empty());

  // The same bytes again run the pipeline but change no property.
  EXPECT_EQ(nullptr, Set(before));
  Settle();
  EXPECT_EQ(2u, events_.size());
  EXPECT_TRUE(UpstartRecord().empty());
}

TEST_F(HelmsmanTest, RestartRepublishesAndSigtermExitsCleanly) {
  ASSERT_NO_FATAL_FAILURE(StartAndWait());
  DeviceConfiguration configuration = GetConfiguration();
  configuration.mutable_wireless_network()->set_ssid("Harbor");
  ASSERT_EQ(nullptr, Set(configuration));
  StartMonitor();
  ASSERT_TRUE(WaitForEvents(2));
  EXPECT_EQ("configuration Harbor", events_[0]);

  int status = helmsman_.Terminate(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status)) << ReadFile(StderrPath());
  EXPECT_NE(std::string::npos,
            ReadFile(StderrPath()).find("ControllerDaemon done"));

  ASSERT_NO_FATAL_FAILURE(StartAndWait());
  ASSERT_TRUE(WaitForEvents(4));
  EXPECT_EQ(events_[0], events_[2]);
  EXPECT_EQ(events_[1], events_[3]);
  // The stable configuration was loaded, not the defaults.
  configuration = GetConfiguration();
  EXPECT_EQ("Harbor", configuration.wireless_network().ssid());

  // Changes after the restart reach the monitor once each.
  configuration.mutable_wireless_network()->set_ssid("Cove");
  ASSERT_EQ(nullptr, Set(configuration));
  ASSERT_TRUE(aptest::RunLoopUntil(
      [&]() { return events_.back() == "configuration Cove"; }));
  Settle();
  EXPECT_EQ(1, std::count(events_.begin(), events_.end(),
                          std::string("configuration Cove")));
}

// helmsman killed at several moments of an apply and started again: it
// serves the old or the new configuration, the settings file agrees with
// it, services that the apply stopped are started again, and what the
// killed applies left behind does not pile up.
TEST_F(HelmsmanTest, KilledApplyLeavesAWorkingNodeAfterRestart) {
  ASSERT_NO_FATAL_FAILURE(StartAndWait());
  // Two configurations, each applied once so that its settings are known.
  std::map<std::string, std::string> settings_of;
  std::vector<DeviceConfiguration> configurations;
  for (const char* ssid : {"Harbor-A", "Harbor-B"}) {
    DeviceConfiguration configuration = GetConfiguration();
    configuration.mutable_wireless_network()->set_ssid(ssid);
    configuration.mutable_wireless_network()->set_primary_psk("harborpass");
    ASSERT_EQ(nullptr, Set(configuration));
    settings_of[ssid] = Settings();
    configurations.push_back(GetConfiguration());
  }

  // Where the apply is held until it is killed: the fake leaves the call
  // unanswered, and the kill comes once it has recorded it.
  struct Hold {
    const char* name;
    const char* fake;
    const char* key;
    const char* record_prefix;
  } const holds[] = {
      {"Wi-Fi manager call", "wifi-manager", "ApplyConfiguration",
       "ApplyConfiguration"},
      {"stop-ap-services", "upstart", "EmitEvent:stop-ap-services",
       "EmitEvent stop-ap-services"},
      {"start-ap-services", "upstart", "EmitEvent:start-ap-services",
       "EmitEvent start-ap-services"},
  };
  auto has_line = [](const std::vector<std::string>& record,
                     const std::string& prefix) {
    return std::any_of(
        record.begin(), record.end(),
        [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
  };

  // The configuration that is not the current one.
  auto other = [&]() -> const DeviceConfiguration& {
    return configurations[GetConfiguration().wireless_network().ssid() ==
                                  configurations[0].wireless_network().ssid()
                              ? 1
                              : 0];
  };
  for (int round = 0; round < 4; ++round) {
    for (const Hold& hold : holds) {
      SCOPED_TRACE(std::string(hold.name) + ", round " + std::to_string(round));
      const std::string old_ssid = GetConfiguration().wireless_network().ssid();
      const DeviceConfiguration& target = other();
      ASSERT_TRUE(fakes_client_->ClearRecord("upstart"));
      ASSERT_TRUE(fakes_client_->ClearRecord("wifi-manager"));
      ASSERT_TRUE(fakes_client_->Script(hold.fake, hold.key, "once:noreply"));

      const std::string bytes = target.SerializeAsString();
      dbus::MethodCall call(*proxy_, kControllerConfigurationInterface, "Set");
      dbus::MessageWriter(&call).AppendArrayOfBytes(
          reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      proxy_->CallMethod(&call, dbus::ObjectProxy::TIMEOUT_INFINITE,
                         [](dbus::Response*) {});
      ASSERT_TRUE(aptest::RunLoopUntil([&]() {
        return has_line(fakes_client_->GetRecord(hold.fake),
                        hold.record_prefix);
      }));
      helmsman_.Terminate(SIGKILL);
      const bool stopped = has_line(UpstartRecord(), "EmitEvent stop-ap");
      ASSERT_TRUE(fakes_client_->ClearRecord("upstart"));

      ASSERT_NO_FATAL_FAILURE(StartAndWait());
      const std::string ssid = GetConfiguration().wireless_network().ssid();
      EXPECT_TRUE(ssid == old_ssid || ssid == target.wireless_network().ssid())
          << ssid;
      EXPECT_EQ(settings_of[ssid], Settings());
      const std::vector<std::string> upstart = UpstartRecord();
      if (stopped) {
        ASSERT_FALSE(upstart.empty());
        EXPECT_EQ(0u, upstart.back().rfind("EmitEvent start-ap-services", 0))
            << upstart.back();
      } else {
        // Nothing was stopped: the start leaves the services alone.
        EXPECT_TRUE(upstart.empty()) << upstart.front();
      }
    }
    // A completed apply between the rounds.
    ASSERT_EQ(nullptr, Set(other()));
  }

  // Ten configuration directories at most (old ones are pruned after the
  // reply), no temporary file anywhere.
  std::vector<base::FilePath> directories;
  EXPECT_TRUE(aptest::RunLoopUntil([&]() {
    return base::ListDirectory(Path(kStatefulRoot), &directories,
                               base::kDirectories) &&
           directories.size() <= 10u;
  })) << directories.size();
  for (const std::string& root : {Path(kStatefulRoot), Path(kStatelessRoot)}) {
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(root)) {
      EXPECT_EQ(std::string::npos,
                entry.path().filename().string().find(".tmp-"))
          << entry.path();
    }
  }
  EXPECT_FALSE(base::PathExists(Path(kStatelessRoot) + "/services-stopped"));
}

// helmsman with the cloud-registration daemon on the bus.
class HelmsmanCloudTest : public HelmsmanTest {
 protected:
  std::vector<std::string> FakeNames() const override {
    return {"upstart", "tlsdate", "wifi-manager", aptest::FakeTessaly::kName};
  }

  // Waits until no push has reached the cloud fake for a while (pushes
  // that follow earlier changes come late on a loaded machine), then clears
  // its record.
  void WaitForQuietCloudRecord() {
    size_t seen = 0;
    for (int i = 0; i < 20 && CloudRecord().size() != seen; ++i) {
      seen = CloudRecord().size();
      aptest::RunLoopUntil([] { return false; },
                           base::TimeDelta::Milliseconds(300));
      Settle();
    }
  }
  void ClearCloudRecordOnceQuiet() {
    WaitForQuietCloudRecord();
    ASSERT_TRUE(fakes_client_->ClearRecord(aptest::FakeTessaly::kName));
  }
  std::vector<std::string> CloudRecord() {
    return fakes_client_->GetRecord(aptest::FakeTessaly::kName);
  }
  // The keys of an UpdateState record line.
  static std::vector<std::string> Keys(const std::string& line) {
    std::vector<std::string> keys;
    std::istringstream words(line);
    std::string word;
    words >> word;  // UpdateState
    while (words >> word) keys.push_back(word);
    return keys;
  }
  // Waits for |count| records of the cloud-registration fake and for
  // anything sent before now.
  bool WaitForCloudRecords(size_t count) {
    if (!aptest::RunLoopUntil(
            [&]() { return CloudRecord().size() >= count; })) {
      return false;
    }
    Settle();
    return true;
  }
  bool CloudControl(const std::string& method,
                    const std::vector<std::string>& args = {}) {
    return fakes_client_->CallFakeMethod(aptest::FakeTessaly::kControlPath,
                                         aptest::FakeTessaly::kControlInterface,
                                         method, args);
  }
};

TEST_F(HelmsmanCloudTest, PublishesAfterStartUpAndAfterEverySet) {
  // Identifier of 0a:1b:2c:3d:4e:5f with the salt "SALT":
  //   printf 'SALT0a1b2c3d4e5f' | openssl dgst -sha256
  const std::string id =
      "EDB8D3FCF57500356FD6B5654D425117A28A2C2264F9EFD104D58414F5857A8A";
  ASSERT_TRUE(root_->WriteFile("/var/lib/ap/monitor/station_id_salt", "SALT"));
  ASSERT_NO_FATAL_FAILURE(StartAndWait());
  // The start-up apply and the first WAN-interface and WAN-address reports
  // published the blocked stations (on a loaded machine the runtime reports
  // may arrive apart and publish once more each), the daemon's first status
  // report the whole state, once.
  ASSERT_TRUE(WaitForCloudRecords(4));
  std::vector<std::string> start = CloudRecord();
  ASSERT_GE(start.size(), 4u);
  EXPECT_EQ("UpdateState _apState._blockedStations", start[0]);
  size_t full_pushes = 0;
  for (const std::string& line : start) {
    if (line == "UpdateState _apState._blockedStations") continue;
    ++full_pushes;
    // Every key but _apState._dns: the defaults' name servers are automatic.
    EXPECT_EQ(35u, Keys(line).size());
  }
  EXPECT_EQ(1u, full_pushes);
  EXPECT_GE(start.size() - full_pushes, 3u);
  // Late runtime pushes of the start-up must not be counted as the Set's.
  ASSERT_NO_FATAL_FAILURE(ClearCloudRecordOnceQuiet());

  DeviceConfiguration configuration = GetConfiguration();
  configuration.mutable_wireless_network()->set_ssid("Harbor");
  configuration.mutable_wireless_network()->set_primary_psk("harbor-secret");
  Wan* wan = configuration.mutable_wan();
  wan->set_connection_type(Wan::CONNECTION_TYPE_PPPOE);
  wan->mutable_pppoe_configuration()->set_username("dsl-user");
  wan->mutable_pppoe_configuration()->set_password("pppoe-secret");
  wan->set_dns_type(Wan::DNS_TYPE_CUSTOM);
  wan->clear_name_server();
  wan->add_name_server("192.0.2.1");
  wan->add_name_server("192.0.2.2");
  configuration.mutable_guest_network()->set_psk("guest-secret");
  configuration.mutable_mesh_network()->set_psk("mesh-secret");
  auto* reservation = configuration.add_dhcp_reservation();
  reservation->set_mac_address("0a:1b:2c:3d:4e:5f");
  reservation->set_ip_address("192.168.86.20");
  ASSERT_EQ(nullptr, Set(configuration));

  // The apply's runtime push, then the full push, before the reply.
  std::vector<std::string> record = CloudRecord();
  ASSERT_EQ(2u, record.size());
  EXPECT_EQ("UpdateState _apState._blockedStations", record[0]);
  std::vector<std::string> keys = Keys(record[1]);
  ASSERT_EQ(36u, keys.size()) << record[1];
  // The command families' keys come first.
  EXPECT_EQ("_apConfiguration._blockedStationsConfiguration", keys.front());
  EXPECT_EQ("_apConfiguration._wanConfiguration", keys[7]);
  EXPECT_EQ("_apState._dns", keys[8]);
  EXPECT_EQ("_apConfiguration._radiosConfiguration._regulatoryRules",
            keys.back());

  // A runtime push of a late connection-manager report may follow on a
  // loaded machine; the Set's full push is the second either way.
  std::vector<stavro::Any> values =
      fakes_client_->GetRecordedValues(aptest::FakeTessaly::kName);
  ASSERT_GE(values.size(), 2u);
  const auto state = values[1].TryGet<stavro::VariantDictionary>();
  const std::vector<std::string> servers = {"192.0.2.1", "192.0.2.2"};
  EXPECT_EQ(servers,
            stavro::GetVariantValueOrDefault<stavro::VariantDictionary>(
                state, "_apState._dns")["_servers"]
                .TryGet<std::vector<std::string>>());
  EXPECT_EQ(servers,
            stavro::GetVariantValueOrDefault<stavro::VariantDictionary>(
                state, "_apConfiguration._dnsConfiguration")["_servers"]
                .TryGet<std::vector<std::string>>());
  const auto reservations =
      stavro::GetVariantValueOrDefault<std::vector<stavro::VariantDictionary>>(
          state, "_apConfiguration._dhcpReservationConfiguration");
  ASSERT_EQ(1u, reservations.size());
  EXPECT_EQ(id, stavro::GetVariantValueOrDefault<std::string>(reservations[0],
                                                              "_id"));

  // No secret leaves the node, in the state nor in the log.
  const std::vector<std::string> texts = aptest::CollectTexts(values[1]);
  const std::string log = ReadFile(StderrPath());
  for (const char* secret :
       {"harbor-secret", "pppoe-secret", "guest-secret", "mesh-secret"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(texts.end(), std::find(texts.begin(), texts.end(), secret));
    EXPECT_EQ(std::string::npos, log.find(secret));
  }
  EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), "dsl-user"));
}

TEST_F(HelmsmanCloudTest, SetSucceedsWhileTheCloudDaemonIsAway) {
  ASSERT_NO_FATAL_FAILURE(StartAndWait());
  ASSERT_TRUE(WaitForCloudRecords(2));
  // The start-up's late pushes must not land after the record is cleared.
  WaitForQuietCloudRecord();
  ASSERT_TRUE(CloudControl("WithdrawManager"));
  ASSERT_TRUE(fakes_client_->ClearRecord(aptest::FakeTessaly::kName));

  DeviceConfiguration configuration = GetConfiguration();
  configuration.mutable_wireless_network()->set_ssid("Harbor");
  EXPECT_EQ(nullptr, Set(configuration));
  EXPECT_EQ("Harbor", GetConfiguration().wireless_network().ssid());

  // Nothing reached the daemon and nothing is sent again by itself; its
  // first status report when it is back brings one full push.
  EXPECT_TRUE(CloudRecord().empty());
  ASSERT_TRUE(CloudControl("ExportManager"));
  ASSERT_TRUE(WaitForCloudRecords(1));
  std::vector<std::string> record = CloudRecord();
  ASSERT_EQ(1u, record.size());
  EXPECT_EQ(35u, Keys(record[0]).size());
}

// helmsman beside the fake nl80211 kernel and the group monitor.
class HelmsmanRadioTest : public HelmsmanCloudTest {
 protected:
  using Rule = kestro::FakeNetlinkKernel::RegulatoryRule;

  void SetUp() override {
    HelmsmanCloudTest::SetUp();
    // Under the test's root, which the base made.
    aptest::UseFakeNl80211(true);
  }
  void TearDown() override {
    aptest::UseFakeNl80211(false);
    HelmsmanCloudTest::TearDown();
  }
  std::vector<std::string> FakeNames() const override {
    return {"upstart",
            "tlsdate",
            "wifi-manager",
            aptest::FakeTessaly::kName,
            aptest::FakeNl80211::kName,
            aptest::FakeGroupMonitor::kName};
  }

  void StartWithRules(const std::vector<Rule>& rules) {
    ASSERT_TRUE(fakes_client_->ScriptNl80211Replies(
        NL80211_CMD_GET_REG, {kestro::FakeNetlinkKernel::MakeRegulatory(
                                 "US", NL80211_DFS_FCC, rules)}));
    ASSERT_NO_FATAL_FAILURE(StartAndWait());
    ASSERT_TRUE(WaitForLog("Updating Reg Rules")) << ReadFile(StderrPath());
  }
  // The value of |key| in the settings file.
  std::string Setting(const std::string& key) {
    std::istringstream lines(Settings());
    std::string line;
    while (std::getline(lines, line)) {
      if (line.compare(0, key.size() + 1, key + "=") == 0) {
        return line.substr(key.size() + 1);
      }
    }
    return "(absent)";
  }
  size_t LogCount(const std::string& text) {
    const std::string log = ReadFile(StderrPath());
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos;
         at = log.find(text, at + 1)) {
      ++count;
    }
    return count;
  }
  bool WaitForLog(const std::string& text) {
    return aptest::RunLoopUntil([&]() { return LogCount(text) > 0; });
  }
  bool SetGroupMonitorProperty(const std::string& name,
                               const std::string& value) {
    bool done = fakes_client_->CallFakeMethod(
        aptest::FakeGroupMonitor::kControlPath,
        aptest::FakeGroupMonitor::kControlInterface, "SetProperty",
        {name, value});
    Settle();
    return done;
  }
  // Runtime applies reach the cloud daemon as blocked-station pushes.
  size_t RuntimePushes() {
    std::vector<std::string> record = CloudRecord();
    return std::count(record.begin(), record.end(),
                      "UpdateState _apState._blockedStations");
  }
  // The regulatory entry of the last full push recorded.
  stavro::VariantDictionary RegulatoryState() {
    stavro::VariantDictionary regulatory;
    for (const stavro::Any& value :
         fakes_client_->GetRecordedValues(aptest::FakeTessaly::kName)) {
      const auto state = value.TryGet<stavro::VariantDictionary>();
      auto it =
          state.find("_apConfiguration._radiosConfiguration._regulatoryRules");
      if (it != state.end()) {
        regulatory = it->second.TryGet<stavro::VariantDictionary>();
      }
    }
    return regulatory;
  }
  // A Set that changes the name brings a full push.
  void PushEverything() {
    DeviceConfiguration configuration = GetConfiguration();
    configuration.mutable_wireless_network()->set_ssid(
        configuration.wireless_network().ssid() + "x");
    ASSERT_EQ(nullptr, Set(configuration));
  }
};

TEST_F(HelmsmanRadioTest, RuleCovering5745MhzMovesTheNextApplyToChannel149) {
  ASSERT_NO_FATAL_FAILURE(StartWithRules({{5735000, 5835000, 80000, 3000, 0x90},
                                          {2402000, 2472000, 40000, 2000, 0}}));
  // A runtime apply: the group monitor reports.
  ASSERT_TRUE(SetGroupMonitorProperty("ConnectedToRoot", "true"));
  EXPECT_EQ("149", Setting("SETTING_5000_MHZ_CHANNEL"));
  EXPECT_EQ("155", Setting("SETTING_5000_MHZ_VHT_CENTER_FREQUENCY_0"));

  ASSERT_NO_FATAL_FAILURE(PushEverything());
  stavro::VariantDictionary regulatory = RegulatoryState();
  EXPECT_EQ("US", regulatory["_regulationRulesCountry"].TryGet<std::string>());
  EXPECT_EQ("dfs_fcc", regulatory["_dfsRegion"].TryGet<std::string>());
  const auto bands = regulatory["_bandPermissions"]
                         .TryGet<std::vector<stavro::VariantDictionary>>();
  ASSERT_EQ(2u, bands.size());
  EXPECT_EQ((stavro::VariantDictionary{
                {"_lowerFreqMhz", int32_t{5735}},
                {"_upperFreqMhz", int32_t{5835}},
                {"_bandwidthMhz", int32_t{80}},
                {"_maxEirpMbm", int32_t{3000}},
                {"_regRuleFlags", std::vector<std::string>{"dfs", "no_ir"}}}),
            bands[0]);
  EXPECT_EQ(std::vector<std::string>{"unspecified"},
            bands[1].at("_regRuleFlags").TryGet<std::vector<std::string>>());
}

TEST_F(HelmsmanRadioTest, RulesWithout5745MhzKeepChannel36) {
  ASSERT_NO_FATAL_FAILURE(StartWithRules({{5170000, 5330000, 80000, 2300, 0}}));
  ASSERT_TRUE(SetGroupMonitorProperty("ConnectedToRoot", "true"));
  EXPECT_EQ("36", Setting("SETTING_5000_MHZ_CHANNEL"));
}

// On the US domain channel 14 (2484 MHz, outside every rule) is refused as
// channel 99 is, before the Wi-Fi manager or the store sees it; the next
// changes, a bare one among them, go through, and channel 11 is taken.
TEST_F(HelmsmanRadioTest, ChannelOutsideTheKernelsRulesIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartWithRules({{2402000, 2472000, 40000, 3000, 0},
                                          {5170000, 5250000, 80000, 1700, 0},
                                          {5735000, 5835000, 80000, 3000, 0}}));
  // The rules allow channel 149, which the next apply takes up: one apply
  // now, so that what follows starts from it whenever the rules came.
  ASSERT_EQ(nullptr, Set(GetConfiguration()));
  const Bytes before = Get();
  const std::string settings_before = Settings();
  ASSERT_TRUE(fakes_client_->ClearRecord("wifi-manager"));
  ASSERT_TRUE(fakes_client_->ClearRecord("upstart"));

  auto with_channel = [&](int number) {
    DeviceConfiguration configuration = GetConfiguration();
    WirelessNetwork_Channel* channel =
        configuration.mutable_wireless_network()->add_channel_2400mhz();
    channel->set_number(number);
    channel->set_ht_capabilities(WirelessNetwork_Channel::HT_20);
    return configuration;
  };
  for (int refused : {14, 99}) {
    SCOPED_TRACE(refused);
    stavro::ErrorPtr error = Set(with_channel(refused));
    ASSERT_NE(nullptr, error);
    EXPECT_EQ("failed_to_apply_configuration", error->GetCode());
    const stavro::Error* inner = error->GetInnerError();
    ASSERT_NE(nullptr, inner) << error->ToString();
    EXPECT_EQ(0u, inner->GetMessage().find(
                      "Invalid 2400mhz channel: channel " +
                      std::to_string(refused)))
        << inner->GetMessage();
    EXPECT_EQ(before, Get());
    EXPECT_EQ(settings_before, Settings());
  }
  EXPECT_TRUE(fakes_client_->GetRecord("wifi-manager").empty());
  EXPECT_TRUE(UpstartRecord().empty());

  // Nothing was left behind that fails the next change.
  EXPECT_EQ(nullptr, Set(before));
  EXPECT_TRUE(UpstartRecord().empty());
  ASSERT_EQ(nullptr, Set(with_channel(11)));
  EXPECT_EQ("11", Setting("SETTING_2400_MHZ_CHANNEL"));
  EXPECT_EQ(2u, fakes_client_->GetRecord("wifi-manager").size());
}

// Until the kernel answers the cloud state holds empty values; a kernel that
// never answers is logged once the request times out.
TEST_F(HelmsmanRadioTest, UnansweredRequestPublishesEmptyValues) {
  ASSERT_TRUE(fakes_client_->ScriptNl80211NoReply(NL80211_CMD_GET_REG));
  ASSERT_NO_FATAL_FAILURE(StartAndWait());
  ASSERT_TRUE(WaitForCloudRecords(4));
  stavro::VariantDictionary regulatory = RegulatoryState();
  EXPECT_EQ(
      (stavro::VariantDictionary{
          {"_regulationRulesCountry", std::string()},
          {"_dfsRegion", std::string()},
          {"_bandPermissions", std::vector<stavro::VariantDictionary>()}}),
      regulatory);

  ASSERT_TRUE(WaitForLog("Error: ")) << ReadFile(StderrPath());
  EXPECT_TRUE(helmsman_.IsRunning());
  EXPECT_FALSE(Get().empty());
  // Asked once, never again.
  EXPECT_EQ((std::vector<std::string>{"family nl80211", "NL80211_CMD_GET_REG"}),
            fakes_client_->GetRecord(aptest::FakeNl80211::kName));
}

// A reply helmsman cannot use is logged and leaves the domain unknown.
TEST_F(HelmsmanRadioTest, UnusableRepliesAreLoggedAndHelmsmanServes) {
  kestro::Nl80211Message no_country(NL80211_CMD_GET_REG);
  {
    kestro::AttributeListRefPtr attributes = no_country.attributes();
    attributes->CreateNestedAttribute(NL80211_ATTR_REG_RULES, "rules");
    kestro::AttributeListRefPtr rules;
    attributes->GetNestedAttributeList(NL80211_ATTR_REG_RULES, &rules);
    rules->CreateNestedAttribute(0, "rule");
    kestro::AttributeListRefPtr rule;
    rules->GetNestedAttributeList(0, &rule);
    rule->SetU32AttributeValue(NL80211_ATTR_FREQ_RANGE_START, 5735000);
    rule->SetU32AttributeValue(NL80211_ATTR_FREQ_RANGE_END, 5835000);
  }
  kestro::Nl80211Message no_rules(NL80211_CMD_GET_REG);
  no_rules.attributes()->SetStringAttributeValue(NL80211_ATTR_REG_ALPHA2, "US");

  struct Case {
    const char* name;
    std::function<bool()> script;
    const char* log;
  } cases[] = {
      {"no country",
       [&]() {
         return fakes_client_->ScriptNl80211Replies(NL80211_CMD_GET_REG,
                                                    {no_country});
       },
       "nl80211_reg_rules is null!"},
      {"no rules",
       [&]() {
         return fakes_client_->ScriptNl80211Replies(NL80211_CMD_GET_REG,
                                                    {no_rules});
       },
       "nl80211_reg_rules is null!"},
      {"kernel error",
       [&]() {
         return fakes_client_->ScriptNl80211Error(NL80211_CMD_GET_REG, EBUSY,
                                                  "radio busy");
       },
       "Error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.script());
    ASSERT_TRUE(root_->WriteFile("/helmsman.stderr", ""));
    ASSERT_NO_FATAL_FAILURE(StartAndWait());
    ASSERT_TRUE(WaitForLog(c.log)) << ReadFile(StderrPath());
    EXPECT_EQ(0u, LogCount("Updating Reg Rules"));
    ASSERT_NO_FATAL_FAILURE(PushEverything());
    EXPECT_TRUE(helmsman_.IsRunning());
    EXPECT_EQ("36", Setting("SETTING_5000_MHZ_CHANNEL"));
    EXPECT_EQ(
        "", RegulatoryState()["_regulationRulesCountry"].TryGet<std::string>());
    helmsman_.Terminate();
  }
}

// As on a machine without Wi-Fi: helmsman serves, says so once, and keeps
// channel 36.
TEST_F(HelmsmanRadioTest, KernelWithoutNl80211Family) {
  ASSERT_TRUE(fakes_client_->SetNl80211Available(false));
  ASSERT_NO_FATAL_FAILURE(StartAndWait());
  ASSERT_NO_FATAL_FAILURE(PushEverything());
  EXPECT_EQ("36", Setting("SETTING_5000_MHZ_CHANNEL"));
  EXPECT_EQ(1u, LogCount("No nl80211 family"));
  EXPECT_EQ(std::vector<std::string>{"family nl80211"},
            fakes_client_->GetRecord(aptest::FakeNl80211::kName));
  EXPECT_TRUE(helmsman_.IsRunning());
}

TEST_F(HelmsmanRadioTest, MeshChildFollowsTheGroupMonitor) {
  ASSERT_NO_FATAL_FAILURE(StartAndWait());
  ASSERT_TRUE(WaitForCloudRecords(4));
  DeviceConfiguration child = GetConfiguration();
  child.mutable_wireless_network()->set_ssid("Harbor");
  child.mutable_wireless_network()->set_primary_psk("harbor-secret");
  child.mutable_mesh_network()->set_enabled(true);
  child.mutable_mesh_network()->set_root_node(false);
  child.set_enable_station_mode_recovery(true);
  ASSERT_EQ(nullptr, Set(child));
  // Not connected to the root until the group monitor says so.
  EXPECT_EQ("1", Setting("SETTING_WIRELESS_LAN_DISABLED"));

  // One change of the flag: one apply of the runtime state, one push.
  ASSERT_NO_FATAL_FAILURE(ClearCloudRecordOnceQuiet());
  ASSERT_TRUE(fakes_client_->ClearRecord("upstart"));
  ASSERT_TRUE(SetGroupMonitorProperty("ConnectedToRoot", "true"));
  EXPECT_EQ("0", Setting("SETTING_WIRELESS_LAN_DISABLED"));
  WaitForQuietCloudRecord();
  EXPECT_EQ(1u, RuntimePushes());
  const std::vector<std::string> upstart = UpstartRecord();
  EXPECT_EQ(1, std::count_if(upstart.begin(), upstart.end(),
                             [](const std::string& line) {
                               return line.rfind("EmitEvent start-ap-services",
                                                 0) == 0;
                             }))
      << base::JoinString(upstart, "\n");
  ASSERT_TRUE(SetGroupMonitorProperty("ConnectedToRoot", "false"));
  EXPECT_EQ("1", Setting("SETTING_WIRELESS_LAN_DISABLED"));
  EXPECT_EQ("0", Setting("SETTING_STATION_MODE_ENABLED"));

  ASSERT_TRUE(fakes_client_->ClearRecord(aptest::FakeTessaly::kName));
  ASSERT_TRUE(SetGroupMonitorProperty("Lost", "true"));
  EXPECT_EQ(1u, RuntimePushes());
  EXPECT_EQ("1", Setting("SETTING_STATION_MODE_ENABLED"));
  // The same value again, and a property helmsman does not follow.
  ASSERT_TRUE(SetGroupMonitorProperty("Lost", "true"));
  ASSERT_TRUE(SetGroupMonitorProperty("IsRoot", "true"));
  EXPECT_EQ(1u, RuntimePushes());
  EXPECT_EQ(1u, LogCount("Lost is 1"));

  // The group monitor stops while lost.
  ASSERT_TRUE(fakes_client_->CallFakeMethod(
      aptest::FakeGroupMonitor::kControlPath,
      aptest::FakeGroupMonitor::kControlInterface, "ReleaseName"));
  ASSERT_TRUE(WaitForLog("ConnectedToRoot is cleared"));
  Settle();
  EXPECT_EQ(2u, RuntimePushes());
  EXPECT_EQ("0", Setting("SETTING_STATION_MODE_ENABLED"));
  EXPECT_EQ("1", Setting("SETTING_WIRELESS_LAN_DISABLED"));
  ASSERT_NO_FATAL_FAILURE(PushEverything());
  std::vector<stavro::Any> pushes =
      fakes_client_->GetRecordedValues(aptest::FakeTessaly::kName);
  ASSERT_FALSE(pushes.empty());
  EXPECT_FALSE(stavro::GetVariantValueOrDefault<bool>(
      pushes.back().TryGet<stavro::VariantDictionary>(),
      "_apState._child._lost"));
}

// A controller started while the group monitor already reports a connected
// child reads its values instead of waiting for the next change.
TEST_F(HelmsmanRadioTest, ReadsTheGroupMonitorWhenItStarts) {
  ASSERT_NO_FATAL_FAILURE(StartAndWait());
  DeviceConfiguration child = GetConfiguration();
  child.mutable_wireless_network()->set_ssid("Harbor");
  child.mutable_wireless_network()->set_primary_psk("harbor-secret");
  child.mutable_mesh_network()->set_enabled(true);
  child.mutable_mesh_network()->set_root_node(false);
  ASSERT_EQ(nullptr, Set(child));
  ASSERT_TRUE(SetGroupMonitorProperty("ConnectedToRoot", "true"));
  helmsman_.Terminate();

  ASSERT_NO_FATAL_FAILURE(StartAndWait());
  EXPECT_TRUE(aptest::RunLoopUntil(
      [&]() { return Setting("SETTING_WIRELESS_LAN_DISABLED") == "0"; },
      base::TimeDelta::Seconds(5)))
      << ReadFile(StderrPath());
  EXPECT_EQ(2u, LogCount("ConnectedToRoot is 1"));
}

// Cloud commands handed to helmsman by the cloud-registration daemon.
class HelmsmanCommandTest : public HelmsmanCloudTest {
 protected:
  void SetUp() override {
    HelmsmanCloudTest::SetUp();
    // One station the station map knows.
    ASSERT_TRUE(
        root_->WriteFile("/var/lib/ap/monitor/station_id_salt", "SALT"));
    StationList stations;
    stations.add_station()->set_mac_address("0a1b2c3d4e5f");
    ASSERT_TRUE(root_->WriteFile("/var/lib/ap/monitor/station_map",
                                 stations.SerializeAsString()));
    ASSERT_NO_FATAL_FAILURE(StartAndWait());
    ASSERT_TRUE(WaitForCloudRecords(2));
    // The start-up's runtime-state pushes follow the fakes' first answers,
    // later on a loaded machine: let them end before the record is cleared.
    ClearCloudRecordOnceQuiet();
  }

  void AddCommand(const std::string& id, const std::string& name,
                  const std::string& state,
                  const stavro::VariantDictionary& parameters) {
    ASSERT_TRUE(fakes_client_->AddTessalyCommand(id, name, state, parameters));
  }
  // Waits for a record line beginning with |prefix|.
  bool WaitForRecord(const std::string& prefix) {
    return aptest::RunLoopUntil([&]() {
      for (const std::string& line : CloudRecord()) {
        if (line.compare(0, prefix.size(), prefix) == 0) return true;
      }
      return false;
    });
  }
  // The record lines with the UpdateState keys left out.
  std::vector<std::string> Calls() {
    std::vector<std::string> calls;
    for (const std::string& line : CloudRecord()) {
      calls.push_back(line.compare(0, 12, "UpdateState ") == 0
                          ? "UpdateState(" + std::to_string(Keys(line).size()) +
                                ")"
                          : line);
    }
    return calls;
  }
  Bytes DeviceConfigurationProperty() {
    dbus::MethodCall call(*proxy_, "org.freedesktop.DBus.Properties", "Get");
    dbus::MessageWriter writer(&call);
    writer.AppendString(kControllerConfigurationInterface);
    writer.AppendString("DeviceConfiguration");
    std::unique_ptr<dbus::Response> response = proxy_->CallMethodAndBlock(
        &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);
    Bytes bytes;
    EXPECT_TRUE(response);
    if (response) {
      dbus::MessageReader reader(response.get());
      dbus::MessageReader variant(nullptr);
      EXPECT_TRUE(reader.PopVariant(&variant) &&
                  variant.PopArrayOfBytesAsVector(&bytes));
    }
    return bytes;
  }
};

TEST_F(HelmsmanCommandTest, KnownCommandAppliesPushesAndCompletes) {
  ASSERT_TRUE(GetConfiguration().enable_upnp());
  // Without parameters: UPnP off.
  AddCommand("c1", "_apConfiguration._configureUpnp", "queued", {});
  ASSERT_TRUE(WaitForRecord("Complete c1"));
  // The apply's runtime push, then one full push, before the completion.
  EXPECT_EQ((std::vector<std::string>{"SetProgress c1 {}", "UpdateState(1)",
                                      "UpdateState(35)", "Complete c1 {}"}),
            Calls());
  EXPECT_FALSE(GetConfiguration().enable_upnp());

  // Other daemons' commands and finished ones get no call; a refused one
  // is aborted; the passphrases are read back without an apply.
  ASSERT_TRUE(fakes_client_->ClearRecord(aptest::FakeTessaly::kName));
  AddCommand("c2", "_apConfiguration._setRuntimeFlag", "queued", {});
  AddCommand("c3", "_apConfiguration._configureUpnp", "done", {});
  AddCommand("c4", "_apConfiguration._ConfigureUpnp", "queued", {});
  AddCommand("c5", "_apConfiguration._configureTallyrum", "queued", {});
  AddCommand("c6", "_apConfiguration._getPsks", "inProgress", {});
  ASSERT_TRUE(WaitForRecord("Complete c6"));
  Settle();
  std::vector<std::string> calls = Calls();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ("Abort c5  ", calls[0]);
  EXPECT_EQ(0u, calls[1].find("Complete c6 {\"_guestPsk\": "));
  EXPECT_NE(std::string::npos, calls[1].find("\"_primaryPskEnabled\": "));
}

TEST_F(HelmsmanCommandTest, RefusedCommandChangesNothing) {
  const Bytes before = Get();
  const Bytes property_before = DeviceConfigurationProperty();
  const std::string settings_before = Settings();
  ASSERT_FALSE(settings_before.empty());
  const std::vector<std::string> upstart_before = UpstartRecord();

  const stavro::VariantDictionary known = {
      {"_id",
       std::string("EDB8D3FCF57500356FD6B5654D425117A28A2C2264F9EFD104D58414F"
                   "5857A8A")}};
  const stavro::VariantDictionary unknown = {{"_id", std::string(64, '0')}};
  AddCommand("g1", "_apConfiguration._configureGuestNetwork", "queued",
             {{"_enabled", true},
              {"_ssid", std::string("Visitors")},
              {"_psk", std::string("visitor-secret")},
              {"_sharedStations",
               std::vector<stavro::VariantDictionary>{known, unknown}}});
  ASSERT_TRUE(WaitForRecord("Abort g1"));
  Settle();
  EXPECT_EQ(std::vector<std::string>{"Abort g1  "}, Calls());
  EXPECT_EQ(before, Get());
  EXPECT_EQ(property_before, DeviceConfigurationProperty());
  EXPECT_EQ(settings_before, Settings());
  EXPECT_EQ(upstart_before, UpstartRecord());

  // A command the settings refuse (a 5-byte passphrase) goes through the
  // apply and is aborted there, without a push.
  ASSERT_TRUE(fakes_client_->ClearRecord(aptest::FakeTessaly::kName));
  AddCommand("p1", "_apConfiguration._configurePrimaryPskNetwork", "queued",
             {{"_ssid", std::string("Harbor")},
              {"_psk", std::string("short")},
              {"_enabled", true}});
  ASSERT_TRUE(WaitForRecord("Abort p1"));
  Settle();
  EXPECT_EQ((std::vector<std::string>{"SetProgress p1 {}", "Abort p1  "}),
            Calls());
  EXPECT_EQ(before, Get());
  EXPECT_EQ(settings_before, Settings());

  // Announced again while queued, a command runs again.
  ASSERT_TRUE(fakes_client_->ClearRecord(aptest::FakeTessaly::kName));
  AddCommand("u1", "_apConfiguration._configureUpnp", "queued",
             {{"_enabled", true}});
  ASSERT_TRUE(WaitForRecord("Complete u1"));
  AddCommand("u1", "_apConfiguration._configureUpnp", "queued",
             {{"_enabled", false}});
  ASSERT_TRUE(aptest::RunLoopUntil([&]() {
    std::vector<std::string> calls = Calls();
    return std::count(calls.begin(), calls.end(), "Complete u1 {}") == 2;
  }));
  EXPECT_FALSE(GetConfiguration().enable_upnp());
}

// The remaining command families end to end: what each stores, refuses
// and publishes, with the connection manager on the bus for the bridge-mode
// check.
class HelmsmanCommandFamiliesTest : public HelmsmanCommandTest {
 protected:
  // Identifiers with the salt "SALT", computed outside this code base:
  //   printf 'SALT0a1b2c3d4e5f' | openssl dgst -sha256
  static constexpr char kKnownId[] =
      "EDB8D3FCF57500356FD6B5654D425117A28A2C2264F9EFD104D58414F5857A8A";
  //   printf 'SALTaabbccddeeff' | openssl dgst -sha256 (not in the map)
  static constexpr char kDroppedId[] =
      "FB353B2B9C674D112C97F1E81BF22F63A7C71ED5902AD25D259D9EE4666FB3A9";

  std::vector<std::string> FakeNames() const override {
    return {"upstart", "tlsdate", "wifi-manager", aptest::FakeTessaly::kName,
            aptest::FakePlovenix::kName};
  }

  // Sends one command and waits for its end: "Complete" or "Abort".
  std::string Command(const std::string& name,
                      const stavro::VariantDictionary& parameters) {
    const std::string id = "k" + std::to_string(++commands_sent_);
    AddCommand(id, name, "queued", parameters);
    std::string outcome;
    EXPECT_TRUE(aptest::RunLoopUntil([&]() {
      for (const std::string& line : CloudRecord()) {
        if (line.rfind("Complete " + id + " ", 0) == 0) outcome = "Complete";
        if (line.rfind("Abort " + id + " ", 0) == 0) outcome = "Abort";
      }
      return !outcome.empty();
    })) << name;
    return outcome;
  }
  // How many times helmsman logged |text| so far.
  size_t LogCount(const std::string& text) {
    const std::string log = ReadFile(StderrPath());
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos;
         at = log.find(text, at + 1)) {
      ++count;
    }
    return count;
  }
  // The state of the last full push (runtime pushes may follow it).
  stavro::VariantDictionary LastPushedState() {
    std::vector<stavro::Any> values =
        fakes_client_->GetRecordedValues(aptest::FakeTessaly::kName);
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
      auto state = it->TryGet<stavro::VariantDictionary>();
      if (state.count("_apConfiguration._wanConfiguration")) return state;
    }
    return {};
  }
  void SetOrFail(const DeviceConfiguration& configuration) {
    stavro::ErrorPtr error = Set(configuration);
    ASSERT_EQ(nullptr, error) << error->GetMessage();
  }
  // The WAN service of wan0, with an IPConfig holding |address| unless it
  // is empty.
  void PublishWan(const std::string& address) {
    aptest::PlovenixControl plovenix(bus_.get());
    const dbus::ObjectPath service("/service/wan"), ip_config("/ipconfig/wan");
    ASSERT_TRUE(
        plovenix.AddObject(service.value(), "org.salvetto.plovenix.Service"));
    ASSERT_TRUE(plovenix.SetProperty(service.value(), "Device",
                                     dbus::ObjectPath("/device/wan0"), false));
    if (address.empty()) {
      ASSERT_TRUE(plovenix.RemoveProperty(service.value(), "IPConfig"));
    } else {
      ASSERT_TRUE(
          plovenix.SetProperty(service.value(), "IPConfig", ip_config, false));
      ASSERT_TRUE(plovenix.AddObject(ip_config.value(),
                                     "org.salvetto.plovenix.IPConfig"));
      ASSERT_TRUE(plovenix.SetProperty(ip_config.value(), "Address",
                                       std::string(address), false));
    }
    ASSERT_TRUE(plovenix.SetProperty("/", "ServiceCompleteList",
                                     std::vector<dbus::ObjectPath>{service},
                                     false));
  }

  int commands_sent_ = 0;
};

using Dictionaries = std::vector<stavro::VariantDictionary>;
using Strings = std::vector<std::string>;

Strings BlockedTexts(const DeviceConfiguration& configuration) {
  Strings texts;
  for (const auto& entry : configuration.blocked_station()) {
    texts.push_back(entry.mac_address() + " " +
                    std::to_string(entry.expiration_time()));
  }
  return texts;
}

TEST_F(HelmsmanCommandFamiliesTest, BlockedStationLists) {
  // Stored out of address order, one station no longer in the station map.
  DeviceConfiguration configuration = GetConfiguration();
  for (const char* address : {"aa:bb:cc:dd:ee:ff", "AA:BB:CC:00:00:02"}) {
    auto* entry = configuration.add_blocked_station();
    entry->set_mac_address(address);
    entry->set_expiration_time(2000000000);
  }
  ASSERT_NO_FATAL_FAILURE(SetOrFail(configuration));
  const char* blocked = "_apConfiguration._configureBlockedStations";
  auto block = [](const char* id, int expiration) {
    return stavro::VariantDictionary{
        {"_stations",
         Dictionaries{{{"_id", std::string(id)},
                       {"_expireTimeInSecondsSinceEpoch", expiration}}}}};
  };

  // Lifting a station without a block changes nothing but the order; the
  // untouched entries keep their texts.
  EXPECT_EQ("Complete", Command(blocked, block(kKnownId, 0)));
  EXPECT_EQ(
      (Strings{"AA:BB:CC:00:00:02 2000000000", "aa:bb:cc:dd:ee:ff 2000000000"}),
      BlockedTexts(GetConfiguration()));

  // A block without end is stored and published as -1, with the three
  // keys of the two lists in the full push.
  ASSERT_TRUE(fakes_client_->ClearRecord(aptest::FakeTessaly::kName));
  EXPECT_EQ("Complete", Command(blocked, block(kKnownId, -1)));
  EXPECT_EQ((Strings{"0a1b2c3d4e5f -1", "AA:BB:CC:00:00:02 2000000000",
                     "aa:bb:cc:dd:ee:ff 2000000000"}),
            BlockedTexts(GetConfiguration()));
  const stavro::VariantDictionary state = LastPushedState();
  const Dictionaries published = stavro::GetVariantValueOrDefault<Dictionaries>(
      stavro::GetVariantValueOrDefault<stavro::VariantDictionary>(
          state, "_apConfiguration._blockedStationsConfiguration"),
      "_stations");
  ASSERT_EQ(3u, published.size());
  EXPECT_EQ((stavro::VariantDictionary{{"_id", std::string(kKnownId)},
                                       {"_expireTimeInSecondsSinceEpoch", -1}}),
            published[0]);
  EXPECT_EQ(
      1u, state.count("_apConfiguration._futureBlockedStationsConfiguration"));
  EXPECT_EQ(1u, state.count("_apState._blockedStations"));

  // The station the monitor dropped is unblocked by its identifier.
  EXPECT_EQ("Complete", Command(blocked, block(kDroppedId, 0)));
  EXPECT_EQ((Strings{"0a1b2c3d4e5f -1", "AA:BB:CC:00:00:02 2000000000"}),
            BlockedTexts(GetConfiguration()));
  EXPECT_EQ(1u, LogCount("Station : "));
  EXPECT_EQ(1u, LogCount("Station : aabbccddeeff"));

  // The start time is tested before the expiration.
  const Bytes before = Get();
  EXPECT_EQ(
      "Abort",
      Command("_apConfiguration._configureFutureBlockedStations",
              {{"_stations",
                Dictionaries{{{"_id", std::string(kKnownId)},
                              {"_startTimeInSecondsSinceEpoch", 0},
                              {"_expireTimeInSecondsSinceEpoch", -5}}}}}));
  EXPECT_EQ(1u, LogCount("Invalid start time"));
  EXPECT_EQ(0u, LogCount("Invalid expiration time"));
  EXPECT_EQ(before, Get());
}

TEST_F(HelmsmanCommandFamiliesTest, StationAddressedSettings) {
  const char* reserve = "_apConfiguration._configureDhcpReservation";
  auto reservation = [](const char* ip) {
    return stavro::VariantDictionary{{"_id", std::string(kKnownId)},
                                     {"_ipAddress", std::string(ip)}};
  };
  auto reservations = [this]() {
    Strings texts;
    const DeviceConfiguration current = GetConfiguration();
    for (const auto& r : current.dhcp_reservation()) {
      texts.push_back(r.mac_address() + "=" + r.ip_address());
    }
    return texts;
  };
  DeviceConfiguration configuration = GetConfiguration();
  auto* other = configuration.add_dhcp_reservation();
  other->set_mac_address("aabbccddeeff");
  other->set_ip_address("192.168.86.30");
  ASSERT_NO_FATAL_FAILURE(SetOrFail(configuration));

  // An empty address for a station without a reservation: the settings
  // refuse it, so the command ends aborted with nothing changed.
  Bytes before = Get();
  EXPECT_EQ("Abort", Command(reserve, reservation("")));
  EXPECT_EQ(before, Get());

  EXPECT_EQ("Complete", Command(reserve, reservation("192.168.86.20")));
  EXPECT_EQ(
      (Strings{"aabbccddeeff=192.168.86.30", "0a1b2c3d4e5f=192.168.86.20"}),
      reservations());
  EXPECT_EQ("Complete", Command(reserve, reservation("192.168.86.21")));
  EXPECT_EQ(
      (Strings{"aabbccddeeff=192.168.86.30", "0a1b2c3d4e5f=192.168.86.21"}),
      reservations());
  EXPECT_EQ("Abort", Command(reserve, reservation("192.168.86.30")));
  EXPECT_EQ(1u, LogCount("IP address already assigned: 192.168.86.30"));

  // The default device without a duration stores 0.
  EXPECT_EQ("Complete",
            Command("_apConfiguration._configureDefaultPrioritizedDevice",
                    {{"_id", std::string(kKnownId)}}));
  configuration = GetConfiguration();
  EXPECT_EQ("0a1b2c3d4e5f",
            configuration.default_prioritized_device().mac_address());
  EXPECT_TRUE(configuration.default_prioritized_device().has_expiration_time());
  EXPECT_EQ(0, configuration.default_prioritized_device().expiration_time());

  // Prioritizing stores the device and sends its sample.
  const char* prioritize = "_apConfiguration._configurePrioritizedDevice";
  EXPECT_EQ("Complete",
            Command(prioritize, {{"_id", std::string(kKnownId)},
                                 {"_expireTimeInSecondsSinceEpoch", -1}}));
  EXPECT_EQ("0a1b2c3d4e5f",
            GetConfiguration().prioritized_device().mac_address());
  const std::vector<metrics::MetricSample> samples = MetricsEvents();
  EXPECT_NE(samples.end(),
            std::find_if(samples.begin(), samples.end(),
                         [](const metrics::MetricSample& sample) {
                           return sample.ToLine() ==
                                  "enum AccessPoint.PrioritizeEvent 0 3";
                         }));

  // A group whose second child is unknown stays as it was.
  const char* group = "_apConfiguration._configureGroup";
  EXPECT_EQ("Complete",
            Command(group, {{"_groupId", std::string("g1")},
                            {"_children",
                             Dictionaries{{{"_id", std::string(kKnownId)}}}}}));
  before = Get();
  EXPECT_EQ(
      "Abort",
      Command(group, {{"_groupId", std::string("g2")},
                      {"_children",
                       Dictionaries{{{"_id", std::string(kKnownId)}},
                                    {{"_id", std::string(kDroppedId)}}}}}));
  EXPECT_EQ(before, Get());
  EXPECT_EQ("g1", GetConfiguration().group().id());

  // In bridge mode prioritizing is refused before the identifier is
  // looked up.
  configuration = GetConfiguration();
  configuration.set_enable_bridge_mode(true);
  configuration.clear_prioritized_device();
  ASSERT_NO_FATAL_FAILURE(SetOrFail(configuration));
  EXPECT_EQ("Abort", Command(prioritize, {{"_id", std::string(kDroppedId)}}));
  EXPECT_EQ(1u, LogCount("Can't prioritize a device while in bridge mode"));
  EXPECT_EQ(0u, LogCount("Station ID doesn't exist: "));
}

stavro::VariantDictionary Forward(int wan_start, int wan_end, bool tcp,
                                  bool udp, const char* lan, int lan_start) {
  return {{"_wanStartPort", wan_start},
          {"_wanEndPort", wan_end},
          {"_tcp", tcp},
          {"_udp", udp},
          {"_lanIpAddress", std::string(lan)},
          {"_lanStartPort", lan_start}};
}

TEST_F(HelmsmanCommandFamiliesTest, PortForwardingAndDns) {
  const char* forward = "_apConfiguration._configurePortForwarding";
  const char* lan = "192.168.86.20";
  struct Case {
    stavro::VariantDictionary parameters;
    const char* outcome;
  } cases[] = {
      {Forward(80, 80, true, false, lan, 8080), "Complete"},
      {Forward(80, 90, true, false, lan, 8080), "Abort"},
      {Forward(100, 110, false, false, lan, 100), "Abort"},
      {Forward(0, 10, true, false, lan, 0), "Abort"},
      {Forward(65000, 65536, true, false, lan, 65000), "Abort"},
      {Forward(100, 200, true, false, lan, 100), "Complete"},
      // Overlaps on TCP; the same ports for UDP coexist.
      {Forward(150, 160, true, false, lan, 150), "Abort"},
      {Forward(50, 100, true, true, lan, 50), "Abort"},
      {Forward(150, 160, false, true, lan, 150), "Complete"},
      // A removal names ports and protocols, whatever the LAN side.
      {Forward(100, 200, true, false, "", 7), "Complete"},
      {Forward(100, 200, true, false, "", 7), "Abort"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.parameters));
    EXPECT_EQ(c.outcome, Command(forward, c.parameters));
  }
  DeviceConfiguration configuration = GetConfiguration();
  ASSERT_EQ(2, configuration.port_forwarding_size());
  EXPECT_EQ(80, configuration.port_forwarding(0).wan_start_port());
  EXPECT_EQ(8080, configuration.port_forwarding(0).lan_start_port());
  EXPECT_EQ(150, configuration.port_forwarding(1).wan_start_port());
  EXPECT_TRUE(configuration.port_forwarding(1).forward_udp());
  EXPECT_EQ(4u, LogCount("Invalid port forwarding configuration"));
  EXPECT_EQ(2u, LogCount("Port forwarding rule overlaps with existing rule"));

  // The 301st rule is refused.
  configuration.clear_port_forwarding();
  for (int port = 1000; port < 1300; ++port) {
    auto* rule = configuration.add_port_forwarding();
    rule->set_wan_start_port(port);
    rule->set_wan_end_port(port);
    rule->set_forward_tcp(true);
    rule->set_lan_ip_address(lan);
    rule->set_lan_start_port(port);
  }
  ASSERT_NO_FATAL_FAILURE(SetOrFail(configuration));
  EXPECT_EQ("Abort", Command(forward, Forward(80, 80, true, false, lan, 80)));
  EXPECT_EQ(1u, LogCount("Too many port forwarding rules generated: 301"));
  EXPECT_EQ(300, GetConfiguration().port_forwarding_size());

  // DNS: "Custom" only empties the servers; HTTPS stays whatever the mode.
  const char* dns = "_apConfiguration._configureDns";
  EXPECT_EQ("Complete", Command(dns, {{"_mode", std::string("custom")},
                                      {"_servers", Strings{"192.0.2.1"}}}));
  EXPECT_EQ(Wan::DNS_TYPE_CUSTOM, GetConfiguration().wan().dns_type());
  EXPECT_EQ(1, GetConfiguration().wan().name_server_size());
  EXPECT_EQ("Complete", Command(dns, {{"_mode", std::string("Custom")},
                                      {"_servers", Strings{"192.0.2.9"}}}));
  EXPECT_EQ(Wan::DNS_TYPE_CUSTOM, GetConfiguration().wan().dns_type());
  EXPECT_EQ(0, GetConfiguration().wan().name_server_size());
  EXPECT_EQ("Complete",
            Command("_apConfiguration._enableFeature",
                    {{"_name", std::string("ExperimentalDNSOverHttps")}}));
  EXPECT_EQ("Complete", Command(dns, {{"_mode", std::string("automatic")}}));
  EXPECT_EQ(Wan::DNS_TYPE_HTTPS, GetConfiguration().wan().dns_type());
}

TEST_F(HelmsmanCommandFamiliesTest, BridgeModeAsksTheConnectionManager) {
  auto bridge = [this](const char* name, bool enabled) {
    return Command(name, {{"_enabled", enabled}});
  };
  const char* set = "_apConfiguration._setBridgeMode";
  const char* configure = "_apConfiguration._configureBridgeMode";
  // No service on wan0 yet.
  EXPECT_EQ("Abort", bridge(set, true));
  EXPECT_EQ(1u, LogCount("Unable to connect to kestro; rejecting commmand"));

  ASSERT_NO_FATAL_FAILURE(PublishWan("80.1.2.3"));
  EXPECT_EQ("Abort", bridge(configure, true));
  EXPECT_EQ(1u, LogCount("Bridge mode command rejected: device has public IP "
                         "address"));
  EXPECT_FALSE(GetConfiguration().enable_bridge_mode());

  // Enabling drops the prioritized device; disabling keeps it dropped.
  DeviceConfiguration configuration = GetConfiguration();
  configuration.mutable_prioritized_device()->set_mac_address("0a1b2c3d4e5f");
  configuration.mutable_prioritized_device()->set_expiration_time(-1);
  ASSERT_NO_FATAL_FAILURE(SetOrFail(configuration));
  for (const char* address : {"100.64.1.2", "192.168.1.20", ""}) {
    SCOPED_TRACE(address);
    ASSERT_NO_FATAL_FAILURE(PublishWan(address));
    ASSERT_TRUE(fakes_client_->ClearRecord(aptest::FakeTessaly::kName));
    EXPECT_EQ("Complete", bridge(configure, true));
    configuration = GetConfiguration();
    EXPECT_TRUE(configuration.enable_bridge_mode());
    EXPECT_FALSE(configuration.has_prioritized_device());
    const stavro::VariantDictionary state = LastPushedState();
    for (const char* key : {"_apConfiguration._bridgeMode",
                            "_apConfiguration._bridgeModeConfiguration"}) {
      EXPECT_EQ((stavro::VariantDictionary{{"_enabled", true}}),
                stavro::GetVariantValueOrDefault<stavro::VariantDictionary>(
                    state, key))
          << key;
    }
    EXPECT_EQ("Complete", bridge(set, false));
    EXPECT_FALSE(GetConfiguration().enable_bridge_mode());
  }
}

TEST_F(HelmsmanCommandFamiliesTest, FeaturesLightingAndFactoryReset) {
  // Names are case-sensitive.
  EXPECT_EQ("Abort", Command("_apConfiguration._enableFeature",
                             {{"_name", std::string("bandsteering")}}));
  EXPECT_EQ(1u, LogCount("Invalid feature name: bandsteering"));

  // A configuration without a wireless network still lists band steering
  // first; station-mode recovery is never published.
  DeviceConfiguration configuration = GetConfiguration();
  configuration.clear_wireless_network();
  configuration.set_enable_station_mode_recovery(true);
  configuration.set_enable_mcs_metrics(true);
  configuration.mutable_wan()->set_dns_type(Wan::DNS_TYPE_DHCP);
  ASSERT_TRUE(fakes_client_->ClearRecord(aptest::FakeTessaly::kName));
  EXPECT_EQ(
      "Complete",
      Command("_apConfiguration._configureFeatures",
              {{"_enabledFeatures",
                Strings{"McsMetrics", "StationModeRecovery", "Unknown"}}}));
  auto features = [this]() {
    return stavro::GetVariantValueOrDefault<Strings>(
        stavro::GetVariantValueOrDefault<stavro::VariantDictionary>(
            LastPushedState(), "_apConfiguration._featuresConfiguration"),
        "_enabledFeatures");
  };
  EXPECT_EQ(Strings{"McsMetrics"}, features());
  configuration = GetConfiguration();
  EXPECT_TRUE(configuration.enable_station_mode_recovery());
  EXPECT_FALSE(configuration.enable_mesh_stats());
  EXPECT_FALSE(configuration.wireless_network().enable_band_steering());

  // An empty list turns everything off and DNS to automatic.
  EXPECT_EQ("Complete", Command("_apConfiguration._configureFeatures",
                                {{"_enabledFeatures", Strings{}}}));
  configuration = GetConfiguration();
  EXPECT_FALSE(configuration.enable_station_mode_recovery());
  EXPECT_FALSE(configuration.enable_mcs_metrics());
  EXPECT_EQ(Wan::DNS_TYPE_AUTO, configuration.wan().dns_type());
  EXPECT_EQ(Strings{}, features());

  // Band steering is listed first, also without a wireless network.
  configuration.clear_wireless_network();
  configuration.set_enable_group_guest(true);
  ASSERT_NO_FATAL_FAILURE(SetOrFail(configuration));
  EXPECT_EQ("Complete", Command("_apConfiguration._configureUpnp", {}));
  EXPECT_EQ((Strings{"BandSteering", "GroupGuest"}), features());

  // Lighting: a percentage.
  const char* lighting = "_apConfiguration._configureLighting";
  EXPECT_EQ("Complete",
            Command(lighting, {{"_intensity", 100},
                               {"_enableAutomaticIntensity", true}}));
  EXPECT_EQ(100, GetConfiguration().light_intensity());
  EXPECT_TRUE(GetConfiguration().enable_automatic_intensity());
  EXPECT_EQ("Abort", Command(lighting, {{"_intensity", 101}}));
  EXPECT_EQ("Abort", Command(lighting, {{"_intensity", -1}}));
  EXPECT_EQ(100, GetConfiguration().light_intensity());

  // The factory reset is the platform's; the configuration stays.
  const char* reset = "_apConfiguration._factoryResetOnNextBoot";
  const Bytes before = Get();
  ASSERT_TRUE(fakes_client_->ClearRecord("upstart"));
  EXPECT_EQ("Complete", Command(reset, {}));
  std::vector<std::string> upstart = UpstartRecord();
  EXPECT_NE(upstart.end(), std::find_if(upstart.begin(), upstart.end(),
                                        [](const std::string& line) {
                                          return line.rfind(
                                                     "EmitEvent "
                                                     "ap-prepare-scourall",
                                                     0) == 0;
                                        }));
  EXPECT_EQ(before, Get());
  ASSERT_TRUE(fakes_client_->Script("upstart", "EmitEvent:ap-prepare-scourall",
                                    "once:error:org.test.Failed:no"));
  EXPECT_EQ("Abort", Command(reset, {}));
  EXPECT_EQ(before, Get());
}

// helmsman switching the cloud services' environment and asking the
// management API about a factory reset.
class HelmsmanEnvironmentTest : public HelmsmanCloudTest {
 protected:
  void SetUp() override {
    HelmsmanCloudTest::SetUp();
    ASSERT_TRUE(fakes_client_->SetValue("upstart", "running", "logcourier"));
    ASSERT_NO_FATAL_FAILURE(StartAndWait());
    ASSERT_TRUE(WaitForCloudRecords(2));
    ASSERT_TRUE(fakes_client_->ClearRecord(aptest::FakeTessaly::kName));
    ASSERT_TRUE(fakes_client_->ClearRecord("upstart"));
  }

  ApiEnvironment Environment(DeviceConfiguration::ApiEnvironment value) {
    DeviceConfiguration configuration;
    configuration.set_api_environment(value);
    return ApiEnvironment::FromDeviceConfiguration(
        configuration, Path(api_environment::kCustomEnvironmentPath),
        Path(api_environment::kApiCredentialsPath));
  }
  static std::string ServiceConfigLine(const ApiEnvironment& environment) {
    return "UpdateServiceConfig " + environment.GetZeqClientId() + " " +
           environment.GetZeqClientSecret() + " " + environment.GetZeqApiKey() +
           " " + environment.GetOauthUrl() + " " + environment.GetServiceUrl();
  }
  std::vector<std::string> ServiceConfigs() {
    std::vector<std::string> lines;
    for (const std::string& line : CloudRecord()) {
      if (line.rfind("UpdateServiceConfig", 0) == 0) lines.push_back(line);
    }
    return lines;
  }
  std::vector<std::string> JobCalls() {
    std::vector<std::string> calls;
    for (const std::string& line : UpstartRecord()) {
      if (line.rfind("Start ", 0) == 0 || line.rfind("Stop ", 0) == 0 ||
          line.rfind("EmitEvent ap-", 0) == 0) {
        calls.push_back(line);
      }
    }
    return calls;
  }
  stavro::ErrorPtr SetEnvironment(DeviceConfiguration::ApiEnvironment value) {
    DeviceConfiguration configuration = GetConfiguration();
    configuration.set_api_environment(value);
    return Set(configuration);
  }
  void WriteCustomFile(const std::string& ombrelin_url) {
    ASSERT_TRUE(root_->WriteFile(
        api_environment::kCustomEnvironmentPath,
        "zeq_client_id=custom-id\nzeq_client_secret=custom-secret\n"
        "zeq_api=custom-api\noauth_url=https://oauth.example/\n"
        "service_url=https://zeq.example/\n"
        "tallyrum_url=https://stats.example/\nombrelin_url=" +
            ombrelin_url + "\nombrelin_api_key=custom-manage-key\n"));
    ASSERT_EQ(
        0, chmod(Path(api_environment::kCustomEnvironmentPath).c_str(), 0644));
  }
};

TEST_F(HelmsmanEnvironmentTest, SwitchesAndSwitchesBackWhenTheApplyFails) {
  const ApiEnvironment testing =
      Environment(DeviceConfiguration::API_ENVIRONMENT_TESTING);
  ASSERT_EQ(nullptr,
            SetEnvironment(DeviceConfiguration::API_ENVIRONMENT_TESTING));
  EXPECT_EQ(std::vector<std::string>({ServiceConfigLine(testing)}),
            ServiceConfigs());
  EXPECT_EQ(std::vector<std::string>(
                {"Stop logcourier wait=true", "Start logcourier wait=true"}),
            JobCalls());
  EXPECT_EQ("TALLYRUM_URL=" + testing.GetTallyrumUrl(),
            ReadFile(Path("/var/lib/ap/tallyrum.override")));
  EXPECT_EQ(DeviceConfiguration::API_ENVIRONMENT_TESTING,
            GetConfiguration().api_environment());

  // Staging with a configuration the converter refuses: the cloud services
  // go back to testing.
  ASSERT_TRUE(fakes_client_->ClearRecord(aptest::FakeTessaly::kName));
  DeviceConfiguration refused = GetConfiguration();
  refused.set_api_environment(DeviceConfiguration::API_ENVIRONMENT_STAGING);
  refused.clear_local_network();
  stavro::ErrorPtr error = Set(refused);
  ASSERT_NE(nullptr, error);
  EXPECT_EQ("failed_to_apply_configuration", error->GetCode());
  EXPECT_EQ(std::vector<std::string>(
                {ServiceConfigLine(
                     Environment(DeviceConfiguration::API_ENVIRONMENT_STAGING)),
                 ServiceConfigLine(testing)}),
            ServiceConfigs());
  EXPECT_EQ("TALLYRUM_URL=" + testing.GetTallyrumUrl(),
            ReadFile(Path("/var/lib/ap/tallyrum.override")));
  EXPECT_EQ(DeviceConfiguration::API_ENVIRONMENT_TESTING,
            GetConfiguration().api_environment());
}

TEST_F(HelmsmanEnvironmentTest, RefusedSwitchesApplyNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"registered", [this] { CloudControl("SetStatus", {"connected"}); }},
      {"Manager absent", [this] { CloudControl("WithdrawManager"); }},
      {"custom file with seven keys",
       [this] {
         ASSERT_TRUE(root_->WriteFile(api_environment::kCustomEnvironmentPath,
                                      "zeq_client_id=a\nzeq_client_secret=b\n"
                                      "zeq_api=c\noauth_url=d\n"
                                      "service_url=e\ntallyrum_url=f\n"
                                      "ombrelin_url=g\n"));
       }},
      {"custom file a symbolic link",
       [this] {
         WriteCustomFile("https://manage.example/v2/");
         std::rename(Path(api_environment::kCustomEnvironmentPath).c_str(),
                     Path("/tmp/elsewhere").c_str());
         ASSERT_EQ(
             0, symlink(Path("/tmp/elsewhere").c_str(),
                        Path(api_environment::kCustomEnvironmentPath).c_str()));
       }},
      {"custom file group-writable",
       [this] {
         WriteCustomFile("https://manage.example/v2/");
         chmod(Path(api_environment::kCustomEnvironmentPath).c_str(), 0664);
       }},
      {"custom file a FIFO",
       [this] {
         ASSERT_EQ(0,
                   mkfifo(Path(api_environment::kCustomEnvironmentPath).c_str(),
                          0600));
       }},
  };
  const Bytes before = Get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloudControl("SetStatus", {"unconfigured"});
    CloudControl("ExportManager");
    base::DeletePathRecursively(
        base::FilePath(Path(api_environment::kCustomEnvironmentPath)));
    ASSERT_TRUE(WaitForCloudRecords(0));
    c.arrange();
    Settle();
    ASSERT_TRUE(fakes_client_->ClearRecord(aptest::FakeTessaly::kName));
    ASSERT_TRUE(fakes_client_->ClearRecord("upstart"));

    stavro::ErrorPtr error =
        SetEnvironment(DeviceConfiguration::API_ENVIRONMENT_CUSTOM);
    ASSERT_NE(nullptr, error);
    EXPECT_EQ("io_error", error->GetCode());
    EXPECT_EQ("Error applying API Environment changes.", error->GetMessage());
    // Beneath it the reason, which the caller shows its user.
    const std::string name = c.name;
    const std::string reason =
        name == "registered"
            ? "Environment changes are forbidden while registered"
        : name == "Manager absent" ? "Tessaly unavailable"
                                   : "API environment custom is unusable";
    EXPECT_EQ(reason, error->GetFirstError()->GetMessage());
    EXPECT_EQ(before, Get());
    EXPECT_TRUE(ServiceConfigs().empty());
    EXPECT_TRUE(JobCalls().empty());
  }
}

TEST_F(HelmsmanEnvironmentTest, AsksTheManagementApiAboutAFactoryReset) {
  aptest::HttpStubServer management;
  ASSERT_TRUE(management.Start());
  aptest::HttpStubServer::Reply allowed;
  allowed.body = R"({"factoryResetAllowed": true})";
  management.SetReply("/v2/apSoftware/factoryReset", allowed);
  ASSERT_NO_FATAL_FAILURE(WriteCustomFile(management.GetUrl("/v2/")));
  ASSERT_EQ(nullptr,
            SetEnvironment(DeviceConfiguration::API_ENVIRONMENT_CUSTOM));
  ASSERT_TRUE(fakes_client_->ClearRecord("upstart"));

  ASSERT_TRUE(CloudControl("SetStatus", {"invalid_credentials"}));
  ASSERT_TRUE(management.WaitForRequests(1, std::chrono::seconds(10)));
  std::vector<aptest::HttpStubServer::Request> requests =
      management.GetRequests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("GET", requests[0].method);
  EXPECT_EQ("/v2/apSoftware/factoryReset", requests[0].path);
  EXPECT_EQ(
      "reason=invalid_credentials%3Atry1&key=custom-manage-key"
      "&%24outputDefaults=true",
      requests[0].query);
  EXPECT_EQ("1", requests[0].headers["x-xsrf-protection"]);
  EXPECT_EQ("application/json", requests[0].headers["content-type"]);
  ASSERT_TRUE(aptest::RunLoopUntil([&]() {
    std::vector<std::string> calls = JobCalls();
    return std::find(calls.begin(), calls.end(),
                     "EmitEvent ap-factory-reset wait=true") != calls.end();
  }));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
