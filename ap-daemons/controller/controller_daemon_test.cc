#include "ap-daemons/controller/controller_daemon.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap-daemons/common/kestro_client.h"
#include "ap-daemons/common/xsrf_aware_http_transport.h"
#include "ap-daemons/controller/configuration.h"
#include "ap-daemons/controller/settings_test_support.h"
#include "ap/common/dhcp_lease_monitor.h"
#include "ap/common/interface_names.h"
#include "ap/common/network_interfaces.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/sha256.h"
#include "platform/base/test_message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/stavro/key_value_store.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_upstart.h"
#include "testing/fakes/fake_wifi_manager.h"
#include "testing/fakes_client.h"
#include "testing/http_stub/scripted_transport.h"
#include "testing/private_bus.h"
#include "testing/privileged.h"
#include "testing/small_disk.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::FakeUpstart;
using aptest::FakeWifiManager;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

constexpr char kStartServicesError[] =
    "error:com.ubuntu.Upstart0_6.Error.JobFailed:network job failed";
constexpr char kWifiError[] =
    "error:org.salvetto.ap.WifiManager.Error.SetChannelFailed:busy";

std::string Serialize(const Configuration& configuration) {
  std::string serialized;
  EXPECT_TRUE(configuration.Serialize(&serialized));
  return serialized;
}

// The Upstart record line of one event.
std::string EventLine(const std::string& event,
                      const std::vector<std::string>& environment) {
  std::string line = "EmitEvent " + event;
  for (const std::string& entry : environment) line += " " + entry;
  return line + " wait=true";
}

// The Upstart record line of what a watched file held at an event.
std::string FileLine(const std::string& event, const std::string& contents) {
  return "File " + event + " sha256:" + base::SHA256HashHex(contents);
}

// The WAN port's address as a test sets it; none until then.
class FakeWanInterfaces : public NetworkInterfaces {
 public:
  void SetWan(const std::string& address_and_prefix) {
    wan_ = address_and_prefix;
  }
  bool GetAddress(const std::string& interface_name,
                  kestro::IPAddress* address) const override {
    if (interface_name != interface_names::kWan0 || wan_.empty()) return false;
    return address->SetAddressAndPrefixFromString(wan_);
  }

 private:
  std::string wan_;
};

// The daemon runs in the test's process on virtual time; Upstart and the
// Wi-Fi manager are fakes in a process of their own on a private bus, so
// the daemon's blocking calls are answered as they would be on a device.
class ControllerDaemonTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    root_ = temp_.path();
    stateful_root_ = root_ / "stateful";
    stateless_root_ = root_ / "stateless";
    ASSERT_TRUE(base::CreateDirectory(stateful_root_));
    ASSERT_TRUE(base::CreateDirectory(stateless_root_));

    const WirelessNetwork setup_network = settings_test::MakeSetupNetwork();
    paths_.defaults = (root_ / "device_configuration_defaults.pbf").string();
    paths_.setup_network = (root_ / "setup-network").string();
    paths_.legacy_av_configuration = (root_ / "av-configuration").string();
    ASSERT_TRUE(base::CopyFile(AP_CONTROLLER_DEFAULTS_PBF, paths_.defaults));
    ASSERT_TRUE(base::WriteFile(paths_.setup_network,
                                "SSID=" + setup_network.ssid() + "\nPSK=" +
                                    setup_network.primary_psk() + "\n"));

    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    fakes_ = std::make_unique<aptest::FakesClient>(bus_.get());
  }

  void TearDown() override {
    daemon_.reset();
    bus_->ShutdownAndBlock();
    fakes_process_.Terminate();
    aptest::PrivateBusTest::TearDown();
  }

  // Starts Upstart and, unless told otherwise, the Wi-Fi manager, then the
  // daemon (not yet started up).
  void StartFakesAndDaemon(bool with_wifi_manager = true) {
    std::vector<std::string> fakes = {FakeUpstart::kName};
    if (with_wifi_manager) fakes.push_back(FakeWifiManager::kName);
    ASSERT_TRUE(aptest::StartFakes(&fakes_process_, bus_.get(), fakes));
    CreateDaemon();
  }

  void CreateDaemon() {
    ControllerDaemon::Options options;
    options.stateful_root = stateful_root_;
    options.stateless_root = stateless_root_;
    options.configuration_paths = paths_;
    options.setup_network = settings_test::MakeSetupNetwork();
    options.interface_addresses = settings_test::MakeInterfaceAddresses();
    options.resolver_file = resolver_file_;
    options.region_file = root_ / "region-code";
    options.connectivity_check_url = "http://check.test/generate_204";
    options.network_interfaces = &interfaces_;
    daemon_ = std::make_unique<ControllerDaemon>(std::move(options), bus_,
                                                 loop_.test_clock());
    ControllerDaemon::Hooks hooks;
    hooks.property_changed = [this](const std::string& name,
                                    const std::string& value) {
      property_changes_.emplace_back(name, value);
      if (on_property_changed_) on_property_changed_(name);
    };
    hooks.send_controller_event = [this](ControllerEvent event) {
      events_.push_back(static_cast<int>(event));
    };
    hooks.push_runtime_state = [this]() { ++runtime_state_pushes_; };
    hooks.push_name_servers = [this](const std::vector<std::string>& servers) {
      name_server_pushes_.push_back(servers);
    };
    hooks.http_transport = [this]() { return http_transport_; };
    daemon_->set_hooks(std::move(hooks));
  }

  // The defaults with the device set up.
  std::unique_ptr<Configuration> MakeConfiguration() {
    auto configuration = std::make_unique<Configuration>(paths_);
    configuration->LoadDefaults();
    WirelessNetwork* wireless = configuration->mutable_device_configuration()
                                    ->mutable_wireless_network();
    wireless->set_ssid("Harborside");
    wireless->set_primary_psk("harbor-home-pass");
    return configuration;
  }

  // Applies the set-up configuration and forgets what the fakes and hooks
  // saw so far.
  void ApplyFirstConfiguration() {
    ASSERT_TRUE(daemon_->ApplyConfiguration(*MakeConfiguration()));
    ClearRecords();
  }

  void ClearRecords() {
    ASSERT_TRUE(fakes_->ClearRecord(FakeUpstart::kName));
    ASSERT_TRUE(fakes_->ClearRecord(FakeWifiManager::kName));
    property_changes_.clear();
    events_.clear();
    runtime_state_pushes_ = 0;
    name_server_pushes_.clear();
  }

  std::vector<std::string> UpstartRecord() {
    return fakes_->GetRecord(FakeUpstart::kName);
  }
  std::vector<std::string> WifiRecord() {
    return fakes_->GetRecord(FakeWifiManager::kName);
  }
  void ScriptUpstart(const std::string& key, const std::string& action) {
    ASSERT_TRUE(fakes_->Script(FakeUpstart::kName, key, action));
  }
  void ScriptWifi(const std::string& action) {
    ASSERT_TRUE(
        fakes_->Script(FakeWifiManager::kName, "ApplyConfiguration", action));
  }

  base::FilePath SettingsFile() { return stateless_root_ / "settings"; }
  base::FilePath ServicesStoppedFile() {
    return stateless_root_ / kServicesStoppedFileName;
  }
  std::string ReadSettings() {
    std::string contents;
    base::ReadFileToString(SettingsFile(), &contents);
    return contents;
  }
  // "KEY_CHANGED=true" for every key of the settings file, in byte order.
  std::vector<std::string> AllSettingsChanged() {
    stavro::KeyValueStore settings;
    EXPECT_TRUE(settings.Load(SettingsFile().string()));
    std::vector<std::string> environment;
    for (const std::string& key : settings.GetKeys()) {
      environment.push_back(key + "_CHANGED=true");
    }
    return environment;
  }

  std::vector<base::FilePath> ConfigurationDirectories() {
    std::vector<base::FilePath> entries;
    EXPECT_TRUE(
        base::ListDirectory(stateful_root_, &entries, base::kDirectories));
    return entries;
  }
  // A "stable" whose file is cut inside its first field.
  void WriteCorruptStable() {
    const base::FilePath directory = stateful_root_ / "configuration.corrupt";
    ASSERT_TRUE(base::CreateDirectory(directory));
    ASSERT_TRUE(
        base::WriteFile(directory / "device-configuration", "\x0a\x1d\x0a"));
    ASSERT_TRUE(base::CreateSymbolicLink(directory, stateful_root_ / "stable"));
  }
  base::FilePath LinkTarget(const std::string& name) {
    base::FilePath target;
    if (!base::ReadSymbolicLink(stateful_root_ / name, &target)) return {};
    return target;
  }
  mode_t Mode(const base::FilePath& path) {
    mode_t mode = 0;
    EXPECT_TRUE(base::GetPosixFilePermissions(path, &mode));
    return mode & 0777;
  }

  base::TestMessageLoop loop_;
  aptest::ScopedTempDir temp_{"apctl"};
  FakeWanInterfaces interfaces_;
  base::FilePath resolver_file_ =
      base::FilePath(temp_.path()) / "dhcp-resolv.conf";
  std::shared_ptr<aptest::ScriptedTransport> scripted_transport_ =
      std::make_shared<aptest::ScriptedTransport>();
  std::shared_ptr<stavro::http::Transport> http_transport_ =
      std::make_shared<XsrfAwareHttpTransport>(
          scripted_transport_,
          stavro::http::HeaderList{
              {kXsrfProtectionHeader, kXsrfProtectionValue}});
  std::vector<std::vector<std::string>> name_server_pushes_;
  base::FilePath root_;
  base::FilePath stateful_root_;
  base::FilePath stateless_root_;
  Configuration::Paths paths_;

  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_process_;
  std::unique_ptr<aptest::FakesClient> fakes_;
  std::unique_ptr<ControllerDaemon> daemon_;

  std::vector<std::pair<std::string, std::string>> property_changes_;
  std::function<void(const std::string& name)> on_property_changed_;
  std::vector<int> events_;
  int runtime_state_pushes_ = 0;
};

TEST_F(ControllerDaemonTest, ValidApplyStoresRestartsPublishesAndPromotes) {
  StartFakesAndDaemon();
  std::unique_ptr<Configuration> configuration = MakeConfiguration();
  const std::string serialized = Serialize(*configuration);

  // When the configuration property changes the services have been
  // restarted with the new settings and the new directory is "latest",
  // not yet "stable".
  bool checked = false;
  on_property_changed_ = [&](const std::string& name) {
    if (name != ControllerDaemon::kDeviceConfigurationProperty) return;
    checked = true;
    EXPECT_THAT(UpstartRecord(), SizeIs(2));
    EXPECT_TRUE(base::PathExists(SettingsFile()));
    EXPECT_TRUE(base::IsLink(stateful_root_ / "latest"));
    EXPECT_FALSE(base::IsLink(stateful_root_ / "stable"));
    EXPECT_EQ(runtime_state_pushes_, 0);
  };

  ASSERT_TRUE(daemon_->ApplyConfiguration(*configuration));
  EXPECT_TRUE(checked);

  // The store: one new directory, promoted to "stable"; no "latest".
  std::vector<base::FilePath> directories = ConfigurationDirectories();
  ASSERT_THAT(directories, SizeIs(1));
  EXPECT_EQ(directories[0].filename().string().rfind("configuration.", 0), 0u);
  EXPECT_EQ(LinkTarget("stable"), directories[0]);
  EXPECT_FALSE(base::IsLink(stateful_root_ / "latest"));
  std::string stored;
  ASSERT_TRUE(base::ReadFileToString(
      stateful_root_ / "stable" / "device-configuration", &stored));
  EXPECT_EQ(stored, serialized);
  DeviceConfiguration parsed;
  ASSERT_TRUE(parsed.ParseFromString(stored));
  EXPECT_EQ(parsed.version(), 6);

  // The settings file holds passphrases: owner only, like the stored
  // configuration.
  EXPECT_THAT(ReadSettings(),
              ::testing::HasSubstr("SETTING_PRIMARY_PSK='harbor-home-pass'"));
  EXPECT_EQ(Mode(SettingsFile()), 0600u);
  EXPECT_EQ(Mode(directories[0] / "device-configuration"), 0600u);

  // Without an earlier settings file every key changed; both events carry
  // the same byte-ordered list.
  const std::vector<std::string> environment = AllSettingsChanged();
  EXPECT_THAT(environment, Contains("SETTING_UPNP_ENABLED_CHANGED=true"));
  EXPECT_THAT(UpstartRecord(),
              ElementsAre(EventLine("stop-ap-services", environment),
                          EventLine("start-ap-services", environment)));
  EXPECT_THAT(WifiRecord(),
              ElementsAre(FakeWifiManager::RecordLine(serialized)));

  // Published: the configuration, then the runtime state, then the cloud
  // state push.
  ASSERT_THAT(property_changes_, SizeIs(2));
  EXPECT_EQ(property_changes_[0].first, "DeviceConfiguration");
  EXPECT_EQ(property_changes_[0].second, serialized);
  EXPECT_EQ(property_changes_[1].first, "RuntimeState");
  EXPECT_EQ(property_changes_[1].second, daemon_->runtime_state_property());
  EXPECT_EQ(runtime_state_pushes_, 1);
  EXPECT_THAT(events_, ElementsAre(1));
  EXPECT_EQ(daemon_->device_configuration_property(), serialized);
  EXPECT_EQ(daemon_->runtime_state().wan_interface(), "wan0");
  EXPECT_EQ(daemon_->runtime_state().hostapd_force_restart(), 0);
}

TEST_F(ControllerDaemonTest, IdenticalApplyRestartsNothingButPromotes) {
  StartFakesAndDaemon();
  ApplyFirstConfiguration();
  const base::FilePath first = LinkTarget("stable");
  const std::string settings = ReadSettings();

  logging::ScopedLogCapture log;
  ASSERT_TRUE(daemon_->ApplyConfiguration(*MakeConfiguration()));

  EXPECT_TRUE(
      log.Contains("No settings were modified; not restarting services"));
  EXPECT_THAT(UpstartRecord(), IsEmpty());
  EXPECT_THAT(property_changes_, IsEmpty());
  EXPECT_EQ(ReadSettings(), settings);
  EXPECT_THAT(ConfigurationDirectories(), SizeIs(2));
  EXPECT_NE(LinkTarget("stable"), first);
  EXPECT_TRUE(base::DirectoryExists(LinkTarget("stable")));
  EXPECT_FALSE(base::IsLink(stateful_root_ / "latest"));
}

TEST_F(ControllerDaemonTest, ChangeListComparesWithTheSettingsFile) {
  StartFakesAndDaemon();
  ApplyFirstConfiguration();
  const std::string settings = ReadSettings();

  // A key the converter no longer writes is a change and leaves the file.
  ASSERT_TRUE(base::WriteFile(SettingsFile(),
                              settings + "SETTING_RETIRED_FEATURE=1\n"));
  ASSERT_TRUE(daemon_->ApplyConfiguration(*MakeConfiguration()));
  const std::vector<std::string> retired = {
      "SETTING_RETIRED_FEATURE_CHANGED=true"};
  EXPECT_THAT(UpstartRecord(),
              ElementsAre(EventLine("stop-ap-services", retired),
                          EventLine("start-ap-services", retired)));
  EXPECT_EQ(ReadSettings(), settings);

  // One changed setting: one entry.
  ASSERT_TRUE(fakes_->ClearRecord(FakeUpstart::kName));
  std::unique_ptr<Configuration> no_upnp = MakeConfiguration();
  no_upnp->mutable_device_configuration()->set_enable_upnp(false);
  ASSERT_TRUE(daemon_->ApplyConfiguration(*no_upnp));
  const std::vector<std::string> upnp = {"SETTING_UPNP_ENABLED_CHANGED=true"};
  EXPECT_THAT(UpstartRecord(),
              ElementsAre(EventLine("stop-ap-services", upnp),
                          EventLine("start-ap-services", upnp)));

  // No settings file: every key changed.
  ASSERT_TRUE(fakes_->ClearRecord(FakeUpstart::kName));
  ASSERT_TRUE(base::DeleteFile(SettingsFile()));
  ASSERT_TRUE(daemon_->ApplyConfiguration(*no_upnp));
  const std::vector<std::string> all = AllSettingsChanged();
  EXPECT_THAT(all, SizeIs(::testing::Gt(60u)));
  EXPECT_THAT(UpstartRecord(),
              ElementsAre(EventLine("stop-ap-services", all),
                          EventLine("start-ap-services", all)));
}

// The stop jobs read the settings file to take down what the settings in
// force brought up, so the stop event must see the old file and the start
// event the new one, on a first start and on every change.
TEST_F(ControllerDaemonTest, StopSeesTheOldSettingsAndStartTheNew) {
  StartFakesAndDaemon();
  ASSERT_TRUE(
      fakes_->SetValue(FakeUpstart::kName, "watch", SettingsFile().string()));
  auto pppoe = [](DeviceConfiguration* configuration) {
    Wan* wan = configuration->mutable_wan();
    wan->set_connection_type(Wan::CONNECTION_TYPE_PPPOE);
    wan->mutable_pppoe_configuration()->set_username("dsl-user");
    wan->mutable_pppoe_configuration()->set_password("pppoe-secret");
  };
  struct Case {
    const char* name;
    void (*change)(DeviceConfiguration* configuration);
  } cases[] = {
      {"first start on PPPoE", pppoe},
      {"PPPoE to DHCP", [](DeviceConfiguration*) {}},
      {"only enable_ipv6",
       [](DeviceConfiguration* configuration) {
         configuration->set_enable_ipv6(true);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool first = !base::PathExists(SettingsFile());
    const std::string before = ReadSettings();
    ClearRecords();
    std::unique_ptr<Configuration> configuration = MakeConfiguration();
    c.change(configuration->mutable_device_configuration());
    ASSERT_TRUE(daemon_->ApplyConfiguration(*configuration));
    const std::string after = ReadSettings();
    ASSERT_NE(before, after);
    std::vector<std::string> record = UpstartRecord();
    ASSERT_THAT(record, SizeIs(4));
    EXPECT_EQ(record[1], first ? "File stop-ap-services absent"
                               : FileLine("stop-ap-services", before));
    EXPECT_EQ(record[3], FileLine("start-ap-services", after));
  }

  // From the stop on, a start after a crash must restart every service:
  // the marker is in place when the stop jobs run.
  ASSERT_TRUE(fakes_->SetValue(FakeUpstart::kName, "watch",
                               ServicesStoppedFile().string()));
  ClearRecords();
  std::unique_ptr<Configuration> configuration = MakeConfiguration();
  configuration->mutable_device_configuration()->set_enable_upnp(false);
  ASSERT_TRUE(daemon_->ApplyConfiguration(*configuration));
  std::vector<std::string> record = UpstartRecord();
  ASSERT_THAT(record, SizeIs(4));
  EXPECT_EQ(record[1], FileLine("stop-ap-services", ""));
  EXPECT_FALSE(base::PathExists(ServicesStoppedFile()));
}

class WifiManagerFailureTest : public ControllerDaemonTest,
                               public ::testing::WithParamInterface<bool> {};

TEST_P(WifiManagerFailureTest, ApplySucceedsWithForcedHostapdRestart) {
  const bool absent = GetParam();
  StartFakesAndDaemon(/*with_wifi_manager=*/!absent);
  if (!absent) ScriptWifi(kWifiError);

  logging::ScopedLogCapture log;
  ASSERT_TRUE(daemon_->ApplyConfiguration(*MakeConfiguration()));
  EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                           "Error applying wireless configuration"));
  EXPECT_EQ(daemon_->runtime_state().hostapd_force_restart(), 1);
  EXPECT_THAT(events_, ElementsAre(1));

  // Each failed call raises the counter once more, and its setting is what
  // restarts the services.
  ClearRecords();
  ASSERT_TRUE(daemon_->ApplyConfiguration(*MakeConfiguration()));
  EXPECT_EQ(daemon_->runtime_state().hostapd_force_restart(), 2);
  const std::vector<std::string> restart = {
      "SETTING_HOSTAPD_FORCE_RESTART_CHANGED=true"};
  EXPECT_THAT(UpstartRecord(),
              ElementsAre(EventLine("stop-ap-services", restart),
                          EventLine("start-ap-services", restart)));
  EXPECT_THAT(ReadSettings(),
              ::testing::HasSubstr("SETTING_HOSTAPD_FORCE_RESTART=2\n"));
  RuntimeState published;
  ASSERT_TRUE(published.ParseFromString(daemon_->runtime_state_property()));
  EXPECT_EQ(published.hostapd_force_restart(), 2);
}

INSTANTIATE_TEST_SUITE_P(AbsentOrFailing, WifiManagerFailureTest,
                         ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Absent" : "ErrorReply";
                         });

TEST_F(ControllerDaemonTest, FailedRestartRestoresPreviousSettings) {
  StartFakesAndDaemon();
  std::unique_ptr<Configuration> previous = MakeConfiguration();
  ApplyFirstConfiguration();
  const base::FilePath stable = LinkTarget("stable");
  const std::string settings = ReadSettings();
  const std::string runtime_state = daemon_->runtime_state_property();
  const std::vector<std::string> all = AllSettingsChanged();

  ScriptUpstart("EmitEvent:start-ap-services",
                std::string("once:") + kStartServicesError);
  std::unique_ptr<Configuration> next = MakeConfiguration();
  next->mutable_device_configuration()->set_enable_upnp(false);
  logging::ScopedLogCapture log;
  EXPECT_FALSE(daemon_->ApplyConfiguration(*next));

  EXPECT_THAT(events_, ElementsAre(1, 3));
  EXPECT_TRUE(log.Contains("Failed to load new configuration "));
  EXPECT_TRUE(log.Contains(": reverting to last stable configuration"));
  // The new settings were tried, then every previous setting was written
  // again with a forced restart.
  const std::vector<std::string> upnp = {"SETTING_UPNP_ENABLED_CHANGED=true"};
  EXPECT_THAT(UpstartRecord(),
              ElementsAre(EventLine("stop-ap-services", upnp),
                          EventLine("start-ap-services", upnp),
                          EventLine("stop-ap-services", all),
                          EventLine("start-ap-services", all)));
  EXPECT_EQ(ReadSettings(), settings);
  // "stable" is untouched; the failed configuration left nothing behind
  // that a later start could take up.
  EXPECT_EQ(LinkTarget("stable"), stable);
  EXPECT_FALSE(base::IsLink(stateful_root_ / "latest"));
  EXPECT_THAT(ConfigurationDirectories(), ElementsAre(stable));
  // Nothing was published; the radios were given the previous
  // configuration back.
  EXPECT_THAT(property_changes_, IsEmpty());
  EXPECT_EQ(runtime_state_pushes_, 0);
  EXPECT_EQ(daemon_->device_configuration_property(), Serialize(*previous));
  EXPECT_EQ(daemon_->runtime_state_property(), runtime_state);
  EXPECT_TRUE(daemon_->configuration().device_configuration().enable_upnp());
  EXPECT_THAT(WifiRecord(),
              ElementsAre(FakeWifiManager::RecordLine(Serialize(*next)),
                          FakeWifiManager::RecordLine(Serialize(*previous))));

  // The services run again: no start-up will force a restart.
  EXPECT_FALSE(base::PathExists(stateless_root_ / kServicesStoppedFileName));

  // The next apply goes through.
  ClearRecords();
  ASSERT_TRUE(daemon_->ApplyConfiguration(*next));
  EXPECT_FALSE(base::IsLink(stateful_root_ / "latest"));
  EXPECT_THAT(ConfigurationDirectories(), SizeIs(2));
}

// The settings file's rename fails once the services are stopped (a flash
// that answers ENOSPC or EIO; here the stop job takes the new file away):
// the services start again on the file as it was, the caller hears of the
// failure and the controller serves on.
TEST_F(ControllerDaemonTest, FailedSettingsRenameStartsTheServicesAgain) {
  StartFakesAndDaemon();
  std::unique_ptr<Configuration> previous = MakeConfiguration();
  ApplyFirstConfiguration();
  const base::FilePath stable = LinkTarget("stable");
  const std::string settings = ReadSettings();
  const base::FilePath hook = root_ / "rename-fails";
  ASSERT_TRUE(base::WriteFile(
      hook, "#!/bin/sh\n[ \"$2\" = stop-ap-services ] && rm -f '" +
                stateless_root_.string() + "'/.settings.tmp-*\nexit 0\n"));
  ASSERT_EQ(0, chmod(hook.c_str(), 0700));
  ASSERT_TRUE(fakes_->SetValue(FakeUpstart::kName, "hook", hook.string()));
  ASSERT_TRUE(
      fakes_->SetValue(FakeUpstart::kName, "watch", SettingsFile().string()));

  std::unique_ptr<Configuration> next = MakeConfiguration();
  next->mutable_device_configuration()->set_enable_upnp(false);
  std::string refusal;
  EXPECT_FALSE(daemon_->ApplyConfiguration(*next, &refusal));
  EXPECT_EQ(refusal, "Unable to write the settings");
  const std::vector<std::string> upnp = {"SETTING_UPNP_ENABLED_CHANGED=true"};
  EXPECT_THAT(UpstartRecord(),
              ElementsAre(EventLine("stop-ap-services", upnp),
                          FileLine("stop-ap-services", settings),
                          EventLine("start-ap-services", upnp),
                          FileLine("start-ap-services", settings)));
  EXPECT_EQ(ReadSettings(), settings);
  EXPECT_FALSE(base::PathExists(ServicesStoppedFile()));
  EXPECT_EQ(LinkTarget("stable"), stable);
  EXPECT_FALSE(base::IsLink(stateful_root_ / "latest"));
  EXPECT_THAT(ConfigurationDirectories(), ElementsAre(stable));
  EXPECT_EQ(daemon_->device_configuration_property(), Serialize(*previous));
  EXPECT_THAT(WifiRecord(),
              ElementsAre(FakeWifiManager::RecordLine(Serialize(*next)),
                          FakeWifiManager::RecordLine(Serialize(*previous))));

  // Once the flash takes the rename again, the change goes through.
  ASSERT_TRUE(fakes_->SetValue(FakeUpstart::kName, "hook", ""));
  ClearRecords();
  ASSERT_TRUE(daemon_->ApplyConfiguration(*next));
  EXPECT_THAT(UpstartRecord(),
              ElementsAre(EventLine("stop-ap-services", upnp),
                          FileLine("stop-ap-services", settings),
                          EventLine("start-ap-services", upnp),
                          FileLine("start-ap-services", ReadSettings())));
  EXPECT_FALSE(daemon_->configuration().device_configuration().enable_upnp());
}

// A refused configuration reaches neither the services nor the radios.
TEST_F(ControllerDaemonTest, RefusedConfigurationChangesNothing) {
  StartFakesAndDaemon();
  std::unique_ptr<Configuration> previous = MakeConfiguration();
  ApplyFirstConfiguration();
  const std::string settings = ReadSettings();
  const std::string runtime_state = daemon_->runtime_state_property();

  struct Case {
    const char* what;
    std::function<void(WirelessNetwork*)> change;
    const char* warning;
  } cases[] = {
      {"a passphrase too short for WPA2",
       [](WirelessNetwork* w) { w->set_primary_psk("short"); },
       "Security passphrase is invalid"},
      {"a 2.4 GHz channel that does not exist",
       [](WirelessNetwork* w) { w->add_channel_2400mhz()->set_number(99); },
       "Invalid 2400mhz channel: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearRecords();
    std::unique_ptr<Configuration> refused = MakeConfiguration();
    c.change(
        refused->mutable_device_configuration()->mutable_wireless_network());
    logging::ScopedLogCapture log;
    EXPECT_FALSE(daemon_->ApplyConfiguration(*refused));

    EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING, c.warning));
    EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                             "Failed to convert new configuration to settings"));
    EXPECT_THAT(events_, ElementsAre(2));
    EXPECT_THAT(ConfigurationDirectories(), SizeIs(1));
    EXPECT_FALSE(base::IsLink(stateful_root_ / "latest"));
    EXPECT_THAT(UpstartRecord(), IsEmpty());
    EXPECT_EQ(ReadSettings(), settings);
    EXPECT_THAT(property_changes_, IsEmpty());
    EXPECT_EQ(daemon_->device_configuration_property(), Serialize(*previous));
    EXPECT_EQ(daemon_->runtime_state_property(), runtime_state);
    EXPECT_THAT(WifiRecord(), IsEmpty());
  }
}

// Under the regulatory rules in force a channel they do not permit is
// refused as an invalid one, before the radios or the store see it.
TEST_F(ControllerDaemonTest, ChannelOutsideTheRegulatoryRulesIsRefused) {
  StartFakesAndDaemon();
  ApplyFirstConfiguration();
  // The US rules.
  daemon_->SetPermittedRanges({{2402, 2472},
                               {5170, 5250},
                               {5250, 5330},
                               {5490, 5730},
                               {5735, 5835}});
  struct Case {
    int channel_2400mhz;
    int channel_5000mhz;  // 0: none
    bool applied;
    // Its primary 20 MHz is permitted, the 40 MHz above it is not.
    bool ht_40_plus = false;
  } cases[] = {
      {14, 0, false}, {12, 0, false}, {11, 0, true},         {1, 0, true},
      {6, 165, true}, {6, 144, true}, {6, 144, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channel_2400mhz) + "/" +
                 std::to_string(c.channel_5000mhz));
    ClearRecords();
    std::unique_ptr<Configuration> configuration = MakeConfiguration();
    WirelessNetwork* wireless =
        configuration->mutable_device_configuration()->mutable_wireless_network();
    WirelessNetwork_Channel* channel = wireless->add_channel_2400mhz();
    channel->set_number(c.channel_2400mhz);
    channel->set_ht_capabilities(WirelessNetwork_Channel::HT_20);
    if (c.channel_5000mhz) {
      channel = wireless->add_channel_5000mhz();
      channel->set_number(c.channel_5000mhz);
      channel->set_ht_capabilities(c.ht_40_plus
                                       ? WirelessNetwork_Channel::HT_40_PLUS
                                       : WirelessNetwork_Channel::HT_20);
    }
    std::string refusal;
    EXPECT_EQ(c.applied, daemon_->ApplyConfiguration(*configuration, &refusal));
    if (c.applied) continue;
    const std::string expected = c.ht_40_plus
                                     ? "Invalid 5000mhz channel: channel " +
                                           std::to_string(c.channel_5000mhz)
                                     : "Invalid 2400mhz channel: channel " +
                                           std::to_string(c.channel_2400mhz);
    EXPECT_EQ(0u, refusal.find(expected)) << refusal;
    EXPECT_THAT(WifiRecord(), IsEmpty());
    EXPECT_THAT(UpstartRecord(), IsEmpty());
  }
}

// A channel stored before the rules were checked (or known) must not block
// every later change: a Set that keeps it is applied with the radio on
// automatic selection and one warning, as is a start on it; only a Set that
// changes a channel to one outside the rules is refused.
TEST_F(ControllerDaemonTest, StoredChannelOutsideTheRulesBlocksNoChange) {
  const std::vector<SettingsConverter::FrequencyRange> us_rules = {
      {2402, 2472}, {5170, 5250}, {5250, 5330}, {5490, 5730}, {5735, 5835}};
  auto with_channel = [&](int number, bool upnp) {
    std::unique_ptr<Configuration> configuration = MakeConfiguration();
    configuration->mutable_device_configuration()->set_enable_upnp(upnp);
    if (number) {
      WirelessNetwork_Channel* channel =
          configuration->mutable_device_configuration()
              ->mutable_wireless_network()
              ->add_channel_2400mhz();
      channel->set_number(number);
      channel->set_ht_capabilities(WirelessNetwork_Channel::HT_20);
    }
    return configuration;
  };
  auto warnings = [](const logging::ScopedLogCapture& log) {
    int count = 0;
    for (const logging::LogRecord& record : log.records()) {
      if (record.severity == logging::LOGGING_WARNING &&
          record.message.find("channel 14 (2.4 GHz, HT_20) is not permitted") !=
              std::string::npos) {
        ++count;
      }
    }
    return count;
  };
  StartFakesAndDaemon();
  ASSERT_TRUE(daemon_->ApplyConfiguration(*with_channel(14, true)));
  EXPECT_THAT(ReadSettings(),
              ::testing::HasSubstr("SETTING_2400_MHZ_CHANNEL=14\n"));
  {
    logging::ScopedLogCapture log;
    daemon_->SetPermittedRanges(us_rules);
    EXPECT_EQ(1, warnings(log));
  }

  // A change of something else keeps channel 14 in the configuration; the
  // settings and the radio select the channel automatically.
  ClearRecords();
  {
    logging::ScopedLogCapture log;
    std::unique_ptr<Configuration> kept = with_channel(14, false);
    ASSERT_TRUE(daemon_->ApplyConfiguration(*kept));
    EXPECT_EQ(1, warnings(log));
    EXPECT_EQ(daemon_->device_configuration_property(), Serialize(*kept));
    EXPECT_THAT(ReadSettings(),
                ::testing::HasSubstr("SETTING_2400_MHZ_CHANNEL=0\n"));
    EXPECT_THAT(WifiRecord(), ElementsAre(FakeWifiManager::RecordLine(
                                  Serialize(*with_channel(0, false)))));
  }

  // A start on it, with the rules known: the same.
  daemon_.reset();
  ASSERT_TRUE(base::DeleteFile(SettingsFile()));
  CreateDaemon();
  daemon_->SetPermittedRanges(us_rules);
  {
    logging::ScopedLogCapture log;
    ASSERT_TRUE(daemon_->LoadAndApplyStableConfiguration());
    EXPECT_EQ(1, warnings(log));
    EXPECT_THAT(ReadSettings(),
                ::testing::HasSubstr("SETTING_2400_MHZ_CHANNEL=0\n"));
  }

  // Changing the channel to another one outside the rules is refused;
  // clearing it, or one inside them, is applied.
  ClearRecords();
  std::string refusal;
  EXPECT_FALSE(daemon_->ApplyConfiguration(*with_channel(12, false), &refusal));
  EXPECT_EQ(0u, refusal.find("Invalid 2400mhz channel: channel 12")) << refusal;
  EXPECT_THAT(WifiRecord(), IsEmpty());
  EXPECT_THAT(UpstartRecord(), IsEmpty());
  ASSERT_TRUE(daemon_->ApplyConfiguration(*with_channel(0, false)));
  ASSERT_TRUE(daemon_->ApplyConfiguration(*with_channel(11, false)));
  EXPECT_THAT(ReadSettings(),
              ::testing::HasSubstr("SETTING_2400_MHZ_CHANNEL=11\n"));
}

TEST_F(ControllerDaemonTest, BridgeModeDisablesLanForFifteenSeconds) {
  StartFakesAndDaemon();
  ApplyFirstConfiguration();

  std::unique_ptr<Configuration> bridged = MakeConfiguration();
  bridged->mutable_device_configuration()->set_enable_bridge_mode(true);
  ASSERT_TRUE(daemon_->ApplyConfiguration(*bridged));
  EXPECT_TRUE(daemon_->runtime_state().disable_lan());
  EXPECT_TRUE(daemon_->runtime_state().disable_wireless_lan());
  EXPECT_THAT(ReadSettings(), ::testing::HasSubstr("SETTING_LAN_DISABLED=1\n"));
  EXPECT_THAT(ReadSettings(),
              ::testing::HasSubstr("SETTING_BRIDGE_MODE_ENABLED=1\n"));

  ASSERT_TRUE(fakes_->ClearRecord(FakeUpstart::kName));
  loop_.FastForwardBy(base::TimeDelta::Seconds(14));
  EXPECT_THAT(UpstartRecord(), IsEmpty());
  loop_.FastForwardBy(base::TimeDelta::Seconds(1));
  EXPECT_FALSE(daemon_->runtime_state().disable_lan());
  EXPECT_FALSE(daemon_->runtime_state().disable_wireless_lan());
  const std::vector<std::string> enabled = {
      "SETTING_LAN_DISABLED_CHANGED=true",
      "SETTING_WIRELESS_LAN_DISABLED_CHANGED=true"};
  EXPECT_THAT(UpstartRecord(),
              ElementsAre(EventLine("stop-ap-services", enabled),
                          EventLine("start-ap-services", enabled)));
  RuntimeState published;
  ASSERT_TRUE(published.ParseFromString(property_changes_.back().second));
  EXPECT_FALSE(published.disable_lan());
}

TEST_F(ControllerDaemonTest, FailedApplyLeavesNoBridgeModeTimer) {
  StartFakesAndDaemon();
  ApplyFirstConfiguration();
  const std::string settings = ReadSettings();

  // Refused by the converter, and failed at "start-ap-services".
  std::unique_ptr<Configuration> refused = MakeConfiguration();
  refused->mutable_device_configuration()->set_enable_bridge_mode(true);
  refused->mutable_device_configuration()
      ->mutable_wireless_network()
      ->set_primary_psk("short");
  EXPECT_FALSE(daemon_->ApplyConfiguration(*refused));
  EXPECT_FALSE(daemon_->bridge_mode_timer().IsRunning());

  std::unique_ptr<Configuration> bridged = MakeConfiguration();
  bridged->mutable_device_configuration()->set_enable_bridge_mode(true);
  ScriptUpstart("EmitEvent:start-ap-services",
                std::string("once:") + kStartServicesError);
  EXPECT_FALSE(daemon_->ApplyConfiguration(*bridged));
  EXPECT_FALSE(daemon_->bridge_mode_timer().IsRunning());
  EXPECT_FALSE(daemon_->runtime_state().disable_lan());
  EXPECT_EQ(ReadSettings(), settings);

  ClearRecords();
  loop_.FastForwardBy(base::TimeDelta::Seconds(60));
  EXPECT_THAT(UpstartRecord(), IsEmpty());
  EXPECT_THAT(property_changes_, IsEmpty());
}

// Before anything was applied (the first start, or a Set while the start-up
// is retried) a failed restart has nothing to go back to: the apply fails
// and the start-up tries again, rather than the daemon stopping.
TEST_F(ControllerDaemonTest, FailedRestartWithNothingAppliedIsRetried) {
  StartFakesAndDaemon();
  ScriptUpstart("EmitEvent:start-ap-services",
                std::string("once:") + kStartServicesError);
  logging::ScopedLogCapture log;
  daemon_->LoadAndApplyStableConfigurationOrRetry();
  EXPECT_TRUE(log.Contains("trying again in 10 s"));
  EXPECT_FALSE(log.Contains("reverting to last stable configuration"));
  EXPECT_TRUE(daemon_->device_configuration_property().empty());
  EXPECT_FALSE(base::IsLink(stateful_root_ / "stable"));

  // A Set refused meanwhile leaves nothing the retry would take up, and the
  // radios go back at once to what the start-up brings up.
  Configuration defaults(paths_);
  defaults.LoadDefaults();
  ClearRecords();
  ScriptUpstart("EmitEvent:start-ap-services",
                std::string("once:") + kStartServicesError);
  std::unique_ptr<Configuration> refused = MakeConfiguration();
  refused->mutable_device_configuration()->mutable_wireless_network()->set_ssid(
      "RefusedSet");
  std::string refusal;
  EXPECT_FALSE(daemon_->ApplyConfiguration(*refused, &refusal));
  EXPECT_EQ(refusal, "Unable to restart the services");
  EXPECT_TRUE(daemon_->device_configuration_property().empty());
  EXPECT_FALSE(base::IsLink(stateful_root_ / "latest"));
  EXPECT_THAT(ConfigurationDirectories(), IsEmpty());
  EXPECT_THAT(WifiRecord(),
              ElementsAre(FakeWifiManager::RecordLine(Serialize(*refused)),
                          FakeWifiManager::RecordLine(Serialize(defaults))));

  // The retry applies what it would have without that call: the defaults.
  ClearRecords();
  loop_.FastForwardBy(ControllerDaemon::kRetryDelay);
  EXPECT_EQ(daemon_->device_configuration_property(), Serialize(defaults));
  EXPECT_THAT(ReadSettings(), Not(::testing::HasSubstr("RefusedSet")));
  EXPECT_TRUE(base::IsLink(stateful_root_ / "stable"));
  EXPECT_THAT(ConfigurationDirectories(), ElementsAre(LinkTarget("stable")));
  // The services were stopped by the failed start: the retry restarts them.
  const std::vector<std::string> all = AllSettingsChanged();
  EXPECT_THAT(UpstartRecord(),
              ElementsAre(EventLine("stop-ap-services", all),
                          EventLine("start-ap-services", all)));

  // A start-up that retries "stable" (which it hands to no radio itself)
  // puts the radios back on it.
  daemon_.reset();
  CreateDaemon();
  ScriptUpstart("EmitEvent:start-ap-services",
                std::string("once:") + kStartServicesError);
  daemon_->LoadAndApplyStableConfigurationOrRetry();
  ClearRecords();
  ScriptUpstart("EmitEvent:start-ap-services",
                std::string("once:") + kStartServicesError);
  EXPECT_FALSE(daemon_->ApplyConfiguration(*refused, &refusal));
  EXPECT_THAT(WifiRecord(),
              ElementsAre(FakeWifiManager::RecordLine(Serialize(*refused)),
                          FakeWifiManager::RecordLine(Serialize(defaults))));
}

TEST_F(ControllerDaemonTest, FailedApplyKeepsEarlierBridgeModeDeadline) {
  StartFakesAndDaemon();
  ApplyFirstConfiguration();
  std::unique_ptr<Configuration> bridged = MakeConfiguration();
  bridged->mutable_device_configuration()->set_enable_bridge_mode(true);
  ASSERT_TRUE(daemon_->ApplyConfiguration(*bridged));
  loop_.FastForwardBy(base::TimeDelta::Seconds(5));

  // Switching back fails: the timer of the change that did happen runs on
  // to its own deadline, 10 seconds from now.
  ScriptUpstart("EmitEvent:start-ap-services",
                std::string("once:") + kStartServicesError);
  EXPECT_FALSE(daemon_->ApplyConfiguration(*MakeConfiguration()));
  ASSERT_TRUE(daemon_->bridge_mode_timer().IsRunning());
  EXPECT_TRUE(daemon_->runtime_state().disable_lan());

  loop_.FastForwardBy(base::TimeDelta::Seconds(9));
  EXPECT_TRUE(daemon_->runtime_state().disable_lan());
  loop_.FastForwardBy(base::TimeDelta::Seconds(1));
  EXPECT_FALSE(daemon_->runtime_state().disable_lan());
  EXPECT_TRUE(
      daemon_->configuration().device_configuration().enable_bridge_mode());
}

TEST_F(ControllerDaemonTest, BlockedStationWindowIsPublishedWhenItStarts) {
  StartFakesAndDaemon();
  daemon_->set_network_time_known(true);
  std::unique_ptr<Configuration> configuration = MakeConfiguration();
  auto* station = configuration->mutable_device_configuration()
                      ->add_future_blocked_station();
  station->set_mac_address("0a1b2c3d4e5f");
  station->set_start_time(static_cast<int32_t>(loop_.Now().ToTimeT() + 60));
  station->set_expiration_time(-1);
  ASSERT_TRUE(daemon_->ApplyConfiguration(*configuration));
  EXPECT_EQ(runtime_state_pushes_, 1);
  EXPECT_EQ(daemon_->runtime_state().blocked_station_size(), 0);

  loop_.FastForwardBy(base::TimeDelta::Seconds(59));
  EXPECT_EQ(runtime_state_pushes_, 1);
  loop_.FastForwardBy(base::TimeDelta::Seconds(1));
  EXPECT_EQ(runtime_state_pushes_, 2);
  EXPECT_EQ(daemon_->runtime_state().blocked_station_size(), 1);
}

TEST_F(ControllerDaemonTest, StartupAppliesStableWithoutTouchingTheStore) {
  // A configuration stored by an older release, two upgrade steps behind.
  std::unique_ptr<Configuration> configuration = MakeConfiguration();
  configuration->mutable_device_configuration()->set_version(4);
  const std::string stored = Serialize(*configuration);
  const base::FilePath directory = stateful_root_ / "configuration.old";
  ASSERT_TRUE(base::CreateDirectory(directory));
  ASSERT_TRUE(base::WriteFile(directory / "device-configuration", stored));
  ASSERT_TRUE(base::CreateSymbolicLink(directory, stateful_root_ / "stable"));

  StartFakesAndDaemon();
  ASSERT_TRUE(daemon_->LoadAndApplyStableConfiguration());

  EXPECT_EQ(daemon_->configuration().device_configuration().version(), 6);
  DeviceConfiguration published;
  ASSERT_TRUE(
      published.ParseFromString(daemon_->device_configuration_property()));
  EXPECT_EQ(published.version(), 6);
  EXPECT_EQ(published.wireless_network().ssid(), "Harborside");
  // The store is as it was and the Wi-Fi manager was not called.
  std::string on_disk;
  ASSERT_TRUE(
      base::ReadFileToString(directory / "device-configuration", &on_disk));
  EXPECT_EQ(on_disk, stored);
  EXPECT_THAT(ConfigurationDirectories(), ElementsAre(directory));
  EXPECT_EQ(LinkTarget("stable"), directory);
  EXPECT_FALSE(base::IsLink(stateful_root_ / "latest"));
  EXPECT_THAT(WifiRecord(), IsEmpty());
  // The services started with its settings.
  const std::vector<std::string> all = AllSettingsChanged();
  EXPECT_THAT(UpstartRecord(),
              ElementsAre(EventLine("stop-ap-services", all),
                          EventLine("start-ap-services", all)));
  EXPECT_FALSE(daemon_->runtime_state_property().empty());
  EXPECT_EQ(runtime_state_pushes_, 1);
}

// A full disk: the Set is answered with an error and the store, its links
// and the settings file stay as they were; the controller serves on.
TEST_F(ControllerDaemonTest, FullDiskRefusesTheApplyAndChangesNothing) {
  aptest::SmallDisk disk(root_ / "disk");
  if (!disk.mounted()) AP_SKIP_WITHOUT_PRIVILEGE("needs root to mount a tmpfs");
  stateful_root_ = disk.path() / "stateful";
  stateless_root_ = disk.path() / "stateless";
  ASSERT_TRUE(base::CreateDirectory(stateful_root_));
  ASSERT_TRUE(base::CreateDirectory(stateless_root_));
  StartFakesAndDaemon();
  std::unique_ptr<Configuration> previous = MakeConfiguration();
  ApplyFirstConfiguration();
  const base::FilePath stable = LinkTarget("stable");
  const std::string settings = ReadSettings();
  const auto directories = ConfigurationDirectories();

  disk.Fill();
  std::unique_ptr<Configuration> next = MakeConfiguration();
  next->mutable_device_configuration()->set_enable_upnp(false);
  std::string refusal;
  EXPECT_FALSE(daemon_->ApplyConfiguration(*next, &refusal));
  EXPECT_EQ(refusal, "Unable to store the configuration");
  EXPECT_EQ(LinkTarget("stable"), stable);
  EXPECT_FALSE(base::IsLink(stateful_root_ / "latest"));
  EXPECT_FALSE(base::PathExists(stateful_root_ / "latest.new"));
  EXPECT_EQ(ConfigurationDirectories(), directories);
  EXPECT_EQ(ReadSettings(), settings);
  EXPECT_TRUE(daemon_->configuration().device_configuration().enable_upnp());
  EXPECT_THAT(UpstartRecord(), IsEmpty());
  // The radios were given the previous configuration back.
  EXPECT_THAT(WifiRecord(),
              ElementsAre(FakeWifiManager::RecordLine(Serialize(*next)),
                          FakeWifiManager::RecordLine(Serialize(*previous))));

  disk.Free();
  ASSERT_TRUE(daemon_->ApplyConfiguration(*next));
  EXPECT_FALSE(daemon_->configuration().device_configuration().enable_upnp());
  EXPECT_NE(LinkTarget("stable"), stable);
}

// The store has room but the settings file's disk is full: the services
// are not stopped and keep the old file, "latest" goes back, and a start-up
// that cannot write the file serves on and tries again.
TEST_F(ControllerDaemonTest, SettingsFileOnAFullDiskIsRetriedNotFatal) {
  aptest::SmallDisk disk(root_ / "disk");
  if (!disk.mounted()) AP_SKIP_WITHOUT_PRIVILEGE("needs root to mount a tmpfs");
  stateless_root_ = disk.path();
  StartFakesAndDaemon();
  ApplyFirstConfiguration();
  const base::FilePath stable = LinkTarget("stable");
  const std::string settings = ReadSettings();
  const auto directories = ConfigurationDirectories();

  disk.Fill();
  std::unique_ptr<Configuration> next = MakeConfiguration();
  next->mutable_device_configuration()->set_enable_upnp(false);
  std::string refusal;
  EXPECT_FALSE(daemon_->ApplyConfiguration(*next, &refusal));
  EXPECT_EQ(refusal, "Unable to write the settings");
  // Nothing was stopped, and no start is told the services were.
  EXPECT_THAT(UpstartRecord(), IsEmpty());
  EXPECT_FALSE(base::PathExists(stateless_root_ / kServicesStoppedFileName));
  EXPECT_EQ(ReadSettings(), settings);
  EXPECT_EQ(LinkTarget("stable"), stable);
  EXPECT_FALSE(base::IsLink(stateful_root_ / "latest"));
  EXPECT_EQ(ConfigurationDirectories(), directories);

  // A runtime change that cannot reach the file is kept and tried again.
  ClearRecords();
  RuntimeState changed = daemon_->runtime_state();
  changed.set_hostapd_force_restart(changed.hostapd_force_restart() + 1);
  daemon_->ApplyRuntimeState(changed);
  EXPECT_EQ(ReadSettings(), settings);
  disk.Free();
  loop_.FastForwardBy(ControllerDaemon::kRetryDelay);
  EXPECT_NE(ReadSettings(), settings);

  // A start-up on the full disk: no settings file can be written, and the
  // daemon does not stop; once there is room the retry applies "stable".
  daemon_.reset();
  ASSERT_TRUE(base::DeleteFile(SettingsFile()));
  disk.Fill();
  CreateDaemon();
  ClearRecords();
  logging::ScopedLogCapture log;
  daemon_->LoadAndApplyStableConfigurationOrRetry();
  EXPECT_TRUE(log.Contains("trying again in 10 s"));
  EXPECT_FALSE(base::PathExists(SettingsFile()));
  // The retries neither stop the services nor repeat the failure.
  loop_.FastForwardBy(ControllerDaemon::kRetryDelay * 3);
  EXPECT_THAT(UpstartRecord(), IsEmpty());
  int reported = 0;
  for (const auto& record : log.records()) {
    if (record.message.find("Failed to write out settings file to ") !=
        std::string::npos) {
      ++reported;
    }
  }
  EXPECT_EQ(1, reported);
  disk.Free();
  loop_.FastForwardBy(ControllerDaemon::kRetryDelay);
  EXPECT_TRUE(base::PathExists(SettingsFile()));
  EXPECT_FALSE(daemon_->runtime_state_property().empty());
}

struct UnreadableStable {
  const char* name;
  // Prepares the stateful root given the bytes of a valid configuration.
  void (*prepare)(const base::FilePath& root, const std::string& valid);
};

void PrintTo(const UnreadableStable& value, std::ostream* out) {
  *out << value.name;
}

class UnreadableStableTest
    : public ControllerDaemonTest,
      public ::testing::WithParamInterface<UnreadableStable> {};

TEST_P(UnreadableStableTest, DefaultsAreAppliedAndPromoted) {
  GetParam().prepare(stateful_root_, Serialize(*MakeConfiguration()));
  std::vector<base::FilePath> before = ConfigurationDirectories();

  StartFakesAndDaemon();
  logging::ScopedLogCapture log;
  ASSERT_TRUE(daemon_->LoadAndApplyStableConfiguration());

  // A device with nothing stored (new, or just reset) is not warned about.
  const bool nothing_stored = std::string(GetParam().name) == "NothingStored";
  if (nothing_stored) {
    EXPECT_TRUE(log.Contains(logging::LOGGING_INFO,
                             "No stable configuration yet: applying default "
                             "configuration"));
  } else {
    EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                             "Failed to load stable: applying default "
                             "configuration"));
  }
  Configuration defaults(paths_);
  defaults.LoadDefaults();
  EXPECT_EQ(daemon_->device_configuration_property(), Serialize(defaults));
  EXPECT_THAT(WifiRecord(),
              ElementsAre(FakeWifiManager::RecordLine(Serialize(defaults))));
  // A new directory became "stable"; the old ones are left alone.
  std::vector<base::FilePath> after = ConfigurationDirectories();
  ASSERT_EQ(after.size(), before.size() + 1);
  const base::FilePath stable = LinkTarget("stable");
  EXPECT_THAT(before, Not(Contains(stable)));
  EXPECT_THAT(after, Contains(stable));
  EXPECT_FALSE(base::IsLink(stateful_root_ / "latest"));
  // The defaults convert cleanly, without a warning of the converter: the
  // set-up network is on.
  EXPECT_THAT(ReadSettings(),
              ::testing::HasSubstr("SETTING_SETUP_NETWORK_ACTIVE=1\n"));
  for (const logging::LogRecord& record : log.records()) {
    if (record.severity < logging::LOGGING_WARNING) continue;
    EXPECT_FALSE(nothing_stored) << record.message;
    EXPECT_THAT(record.message,
                ::testing::AnyOf(
                    "Unable to parse serialized device configuration",
                    "Failed to load stable: applying default configuration"));
  }
  EXPECT_THAT(events_, ElementsAre(1));
}

// A corrupt "stable" beside older configurations: the newest of them that
// reads is applied (and becomes "stable"), not the defaults.
TEST_F(ControllerDaemonTest, CorruptStableFallsBackToTheNewestOlderOne) {
  StartFakesAndDaemon();
  std::vector<std::string> applied;
  for (int i = 0; i < 10; ++i) {
    std::unique_ptr<Configuration> configuration = MakeConfiguration();
    configuration->mutable_device_configuration()
        ->mutable_wireless_network()
        ->set_ssid("Harborside-" + std::to_string(i));
    ASSERT_TRUE(daemon_->ApplyConfiguration(*configuration));
    applied.push_back(Serialize(*configuration));
  }
  loop_.RunUntilIdle();
  ASSERT_THAT(ConfigurationDirectories(), SizeIs(10));
  const base::FilePath corrupt = LinkTarget("stable");
  ASSERT_TRUE(base::WriteFile(corrupt / "device-configuration",
                              applied.back().substr(0, 5)));
  // The newest of the nine others is cut too; the one before it reads.
  base::FilePath newest_older;
  for (const base::FilePath& directory : ConfigurationDirectories()) {
    std::string contents;
    ASSERT_TRUE(base::ReadFileToString(directory / "device-configuration",
                                       &contents));
    if (contents == applied[8]) newest_older = directory;
  }
  ASSERT_FALSE(newest_older.empty());
  ASSERT_TRUE(base::WriteFile(newest_older / "device-configuration", ""));

  daemon_.reset();
  CreateDaemon();
  ClearRecords();
  logging::ScopedLogCapture log;
  ASSERT_TRUE(daemon_->LoadAndApplyStableConfiguration());
  EXPECT_TRUE(log.Contains("Failed to load stable: applying the stored "
                           "configuration "));
  EXPECT_FALSE(log.Contains("applying default configuration"));
  EXPECT_EQ(daemon_->device_configuration_property(), applied[7]);
  EXPECT_THAT(WifiRecord(),
              ElementsAre(FakeWifiManager::RecordLine(applied[7])));
  std::string stable;
  ASSERT_TRUE(base::ReadFileToString(
      stateful_root_ / "stable" / "device-configuration", &stable));
  EXPECT_EQ(stable, applied[7]);
  EXPECT_NE(LinkTarget("stable"), corrupt);
}

// A corrupt "stable" beside stored configurations that read but do not
// apply (stored by an older release, whose converter took them): each gives
// way to the next older one, and the last to the defaults, so the start
// ends on a configuration that applies instead of retrying one for ever.
TEST_F(ControllerDaemonTest, FallbacksThatDoNotApplyGiveWayToOlderOnes) {
  std::unique_ptr<Configuration> good = MakeConfiguration();
  good->mutable_device_configuration()->mutable_wireless_network()->set_ssid(
      "Harborside-good");
  std::unique_ptr<Configuration> short_psk = MakeConfiguration();
  short_psk->mutable_device_configuration()
      ->mutable_wireless_network()
      ->set_primary_psk("short");
  std::unique_ptr<Configuration> long_ssid = MakeConfiguration();
  long_ssid->mutable_device_configuration()
      ->mutable_wireless_network()
      ->set_ssid(std::string(40, 's'));
  Configuration defaults(paths_);
  defaults.LoadDefaults();
  StartFakesAndDaemon();

  struct Case {
    const char* name;
    // Oldest first; the newest is also "latest", as an apply cut short (or
    // one that failed under an older release) leaves it.
    std::vector<std::string> stored;
    std::string applied;
    int failures;
  } cases[] = {
      {"an older one applies",
       {Serialize(*good), Serialize(*long_ssid), Serialize(*short_psk)},
       Serialize(*good),
       2},
      {"none applies",
       {Serialize(*long_ssid), Serialize(*short_psk)},
       Serialize(defaults),
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::DeletePathRecursively(stateful_root_));
    ASSERT_TRUE(base::CreateDirectory(stateful_root_));
    base::FilePath directory;
    for (size_t i = 0; i < c.stored.size(); ++i) {
      directory = stateful_root_ / ("configuration.stored" + std::to_string(i));
      ASSERT_TRUE(base::CreateDirectory(directory));
      ASSERT_TRUE(
          base::WriteFile(directory / "device-configuration", c.stored[i]));
      // Newest last, one second apart.
      const struct timespec times[2] = {{1000 + static_cast<time_t>(i), 0},
                                        {1000 + static_cast<time_t>(i), 0}};
      ASSERT_EQ(0, utimensat(AT_FDCWD, directory.c_str(), times, 0));
    }
    ASSERT_TRUE(base::CreateSymbolicLink(directory, stateful_root_ / "latest"));
    WriteCorruptStable();

    daemon_.reset();
    CreateDaemon();
    logging::ScopedLogCapture log;
    ASSERT_TRUE(daemon_->LoadAndApplyStableConfiguration());
    EXPECT_EQ(daemon_->device_configuration_property(), c.applied);
    std::string stable;
    ASSERT_TRUE(base::ReadFileToString(
        stateful_root_ / "stable" / "device-configuration", &stable));
    EXPECT_EQ(stable, c.applied);
    EXPECT_FALSE(base::IsLink(stateful_root_ / "latest"));
    int failures = 0;
    for (const logging::LogRecord& record : log.records()) {
      if (record.severity == logging::LOGGING_WARNING &&
          record.message.rfind("Failed to apply the stored configuration ",
                               0) == 0) {
        ++failures;
      }
    }
    EXPECT_EQ(c.failures, failures);
    // Nothing is left to try again.
    ClearRecords();
    loop_.FastForwardBy(ControllerDaemon::kRetryDelay * 3);
    EXPECT_THAT(WifiRecord(), IsEmpty());
    EXPECT_THAT(UpstartRecord(), IsEmpty());
  }
}

void WriteStable(const base::FilePath& root, const std::string& contents) {
  const base::FilePath directory = root / "configuration.kept";
  ASSERT_TRUE(base::CreateDirectory(directory));
  ASSERT_TRUE(base::WriteFile(directory / "device-configuration", contents));
  ASSERT_TRUE(base::CreateSymbolicLink(directory, root / "stable"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableStableTest,
    ::testing::Values(
        UnreadableStable{"NothingStored",
                         [](const base::FilePath&, const std::string&) {}},
        UnreadableStable{"LinkToDeletedDirectory",
                         [](const base::FilePath& root, const std::string&) {
                           ASSERT_TRUE(base::CreateSymbolicLink(
                               root / "configuration.deleted",
                               root / "stable"));
                         }},
        // Cut inside its first field.
        UnreadableStable{
            "TruncatedFile",
            [](const base::FilePath& root, const std::string& valid) {
              WriteStable(root, valid.substr(0, 5));
            }},
        // Cut before its first byte: it would parse as an empty
        // configuration.
        UnreadableStable{"EmptyFile",
                         [](const base::FilePath& root, const std::string&) {
                           WriteStable(root, "");
                         }}),
    [](const ::testing::TestParamInfo<UnreadableStable>& info) {
      return info.param.name;
    });

// Old directories are pruned after the apply has returned (and its caller
// replied), not within it.
TEST_F(ControllerDaemonTest, StoreKeepsTheTenNewestConfigurations) {
  StartFakesAndDaemon();
  base::FilePath newest;
  for (int i = 0; i < 12; ++i) {
    std::unique_ptr<Configuration> configuration = MakeConfiguration();
    configuration->mutable_device_configuration()->set_enable_upnp(i % 2);
    ASSERT_TRUE(daemon_->ApplyConfiguration(*configuration));
    newest = LinkTarget("stable");
    EXPECT_THAT(ConfigurationDirectories(), SizeIs(std::min(i + 1, 11)));
    loop_.RunUntilIdle();
    EXPECT_THAT(ConfigurationDirectories(), SizeIs(std::min(i + 1, 10)));
  }
  EXPECT_EQ(LinkTarget("stable"), newest);
  EXPECT_TRUE(base::DirectoryExists(newest));
  EXPECT_FALSE(base::IsLink(stateful_root_ / "latest"));
}

// What an apply killed after "stop-ap-services" leaves: the marker, a
// temporary settings file, and a settings file that may already agree with
// the stable configuration. The next start restarts every service all the
// same and cleans up; a start after a clean stop emits nothing.
TEST_F(ControllerDaemonTest, StartupRestartsServicesAKilledApplyLeftStopped) {
  StartFakesAndDaemon();
  ApplyFirstConfiguration();
  const std::string settings = ReadSettings();
  const std::vector<std::string> all = AllSettingsChanged();
  const base::FilePath marker = stateless_root_ / kServicesStoppedFileName;
  const base::FilePath temp_settings = stateless_root_ / ".settings.tmp-Zz09aB";
  EXPECT_FALSE(base::PathExists(marker));

  struct Case {
    const char* name;
    bool interrupted;
    std::vector<std::string> expected;
  } cases[] = {
      {"killed between the events",
       true,
       {EventLine("stop-ap-services", all),
        EventLine("start-ap-services", all)}},
      {"clean stop", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_.reset();
    if (c.interrupted) {
      ASSERT_TRUE(base::WriteFile(marker, ""));
      ASSERT_TRUE(base::WriteFile(temp_settings, "SETTING_"));
    }
    CreateDaemon();
    ClearRecords();
    ASSERT_TRUE(daemon_->LoadAndApplyStableConfiguration());
    EXPECT_THAT(UpstartRecord(), ::testing::ElementsAreArray(c.expected));
    EXPECT_EQ(ReadSettings(), settings);
    EXPECT_FALSE(base::PathExists(marker));
    EXPECT_FALSE(base::PathExists(temp_settings));
  }
}

// A restart that keeps failing keeps the marker, so every later restart is
// forced until the services start.
TEST_F(ControllerDaemonTest, FailedStartKeepsRestartsForced) {
  StartFakesAndDaemon();
  ApplyFirstConfiguration();
  const std::vector<std::string> all = AllSettingsChanged();
  const base::FilePath marker = stateless_root_ / kServicesStoppedFileName;

  daemon_.reset();
  ASSERT_TRUE(base::WriteFile(marker, ""));
  CreateDaemon();
  ScriptUpstart("EmitEvent:start-ap-services",
                std::string("once:") + kStartServicesError);
  ClearRecords();
  EXPECT_FALSE(daemon_->LoadAndApplyStableConfiguration());
  EXPECT_TRUE(base::PathExists(marker));

  daemon_.reset();
  CreateDaemon();
  ASSERT_TRUE(daemon_->LoadAndApplyStableConfiguration());
  EXPECT_THAT(UpstartRecord(),
              ElementsAre(EventLine("stop-ap-services", all),
                          EventLine("start-ap-services", all),
                          EventLine("stop-ap-services", all),
                          EventLine("start-ap-services", all)));
  EXPECT_FALSE(base::PathExists(marker));
}

// The WAN and lease reports: a set-up node with `configure` applied to its
// configuration.
class WanEventsTest : public ControllerDaemonTest {
 protected:
  void StartWith(const std::function<void(DeviceConfiguration*)>& configure) {
    StartFakesAndDaemon();
    std::unique_ptr<Configuration> configuration = MakeConfiguration();
    configure(configuration->mutable_device_configuration());
    ASSERT_TRUE(daemon_->ApplyConfiguration(*configuration));
    ClearRecords();
  }

  std::string Setting(const std::string& key) {
    stavro::KeyValueStore settings;
    EXPECT_TRUE(settings.Load(SettingsFile().string()));
    std::string value;
    settings.GetString(key, &value);
    // The file quotes every value for the shell.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
      value = value.substr(1, value.size() - 2);
    return value;
  }
  std::vector<std::string> UpstreamNameServers() {
    const auto& servers = daemon_->runtime_state().upstream_name_server();
    return std::vector<std::string>(servers.begin(), servers.end());
  }
  std::string ResolverFile() {
    std::string contents;
    EXPECT_TRUE(base::ReadFileToString(resolver_file_, &contents));
    return contents;
  }
  const DeviceConfiguration& Current() {
    return daemon_->configuration().device_configuration();
  }
};

TEST_F(WanEventsTest, NameServerReportsFollowTheDnsType) {
  struct Case {
    Wan::DnsType type;
    // Whether the saved list, and the connection manager's own list, are
    // published.
    bool saved_published;
    bool current_published;
  };
  const Case kCases[] = {
      {Wan::DNS_TYPE_DHCP, true, false},
      {Wan::DNS_TYPE_AUTO, false, true},
      {Wan::DNS_TYPE_HTTPS, false, false},
      {Wan::DNS_TYPE_CUSTOM, false, false},
  };
  const std::vector<std::string> kSaved = {"192.0.2.1", "192.0.2.2"};
  const std::vector<std::string> kCurrent = {"198.51.100.7"};
  for (const Case& c : kCases) {
    SCOPED_TRACE(Wan::DnsType_Name(c.type));
    TearDown();
    SetUp();
    StartWith([&](DeviceConfiguration* configuration) {
      configuration->mutable_wan()->set_dns_type(c.type);
    });

    daemon_->OnSavedNameServersChanged(kSaved);
    EXPECT_EQ(kSaved, UpstreamNameServers());
    EXPECT_EQ(1, runtime_state_pushes_);
    EXPECT_EQ("nameserver 192.0.2.1\nnameserver 192.0.2.2\n", ResolverFile());
    EXPECT_EQ(0604u, Mode(resolver_file_));
    daemon_->OnNameServersChanged(kCurrent);

    std::vector<std::vector<std::string>> expected;
    if (c.saved_published) expected.push_back(kSaved);
    if (c.current_published) expected.push_back(kCurrent);
    EXPECT_EQ(expected, name_server_pushes_);
    // The connection manager's own list never reaches the runtime state.
    EXPECT_EQ(kSaved, UpstreamNameServers());
  }
}

TEST_F(WanEventsTest, EmptySavedListKeepsServersAndFallsBackWithIpv6) {
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "no IPv6");
    TearDown();
    SetUp();
    StartWith([&](DeviceConfiguration* configuration) {
      configuration->mutable_wan()->set_dns_type(Wan::DNS_TYPE_DHCP);
      configuration->set_enable_ipv6(ipv6);
    });
    daemon_->OnSavedNameServersChanged({"192.0.2.1"});
    runtime_state_pushes_ = 0;

    daemon_->OnSavedNameServersChanged({});
    EXPECT_THAT(UpstreamNameServers(), ElementsAre("192.0.2.1"));
    EXPECT_EQ(1, runtime_state_pushes_);
    EXPECT_EQ(ipv6 ? std::string("nameserver ") + kFallbackNameServers[0] +
                         "\nnameserver " + kFallbackNameServers[1] + "\n"
                   : std::string(),
              ResolverFile());
  }
}

TEST_F(WanEventsTest, ResolverFileNeverFollowsWhatIsPlantedAtItsPath) {
  StartWith([](DeviceConfiguration* configuration) {
    configuration->mutable_wan()->set_dns_type(Wan::DNS_TYPE_HTTPS);
  });
  const base::FilePath victim = root_ / "victim";
  ASSERT_TRUE(base::WriteFile(victim, "precious\n"));
  ASSERT_TRUE(base::CreateSymbolicLink(victim, resolver_file_));

  // A text from the WAN with a line feed adds no line of its own.
  daemon_->OnSavedNameServersChanged(
      {"192.0.2.1", "192.0.2.9\nnameserver 203.0.113.66", "2001:db8::53"});
  std::string contents;
  ASSERT_TRUE(base::ReadFileToString(victim, &contents));
  EXPECT_EQ("precious\n", contents);
  base::FilePath target;
  EXPECT_FALSE(base::ReadSymbolicLink(resolver_file_, &target));
  EXPECT_EQ("nameserver 192.0.2.1\nnameserver 2001:db8::53\n", ResolverFile());

  // A directory in the way: the file can't be written, the daemon runs on
  // and leaves no temporary file behind.
  ASSERT_TRUE(base::DeleteFile(resolver_file_));
  ASSERT_TRUE(base::CreateDirectory(resolver_file_));
  daemon_->OnSavedNameServersChanged({"192.0.2.3"});
  EXPECT_THAT(UpstreamNameServers(), ElementsAre("192.0.2.3"));
  std::vector<base::FilePath> entries;
  ASSERT_TRUE(base::ListDirectory(root_, &entries, base::kFiles));
  for (const base::FilePath& entry : entries) {
    EXPECT_EQ(std::string::npos,
              entry.string().find(resolver_file_.string() + "."))
        << entry.string();
  }
}

// A write cut short (a full disk) leaves the previous whole file, never
// the part of the new list that fitted.
TEST_F(WanEventsTest, AFailedResolverFileWriteKeepsThePreviousFile) {
  StartWith([](DeviceConfiguration* configuration) {
    configuration->mutable_wan()->set_dns_type(Wan::DNS_TYPE_HTTPS);
  });
  daemon_->OnSavedNameServersChanged({"192.0.2.1"});
  ASSERT_EQ("nameserver 192.0.2.1\n", ResolverFile());

  std::vector<std::string> many;
  for (int i = 0; i < 200; ++i) many.push_back("192.0.2." + std::to_string(i));
  struct rlimit previous;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &previous));
  sighandler_t previous_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = previous;
  limited.rlim_cur = 1024;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limited));
  daemon_->OnSavedNameServersChanged(many);
  setrlimit(RLIMIT_FSIZE, &previous);
  signal(SIGXFSZ, previous_handler);

  EXPECT_EQ("nameserver 192.0.2.1\n", ResolverFile());
  std::vector<base::FilePath> entries;
  ASSERT_TRUE(base::ListDirectory(resolver_file_.parent_path(), &entries,
                                  base::kFiles));
  for (const base::FilePath& entry : entries) {
    EXPECT_EQ(std::string::npos,
              entry.string().find(resolver_file_.string() + "."))
        << entry.string();
  }
}

TEST_F(WanEventsTest, WanAndLeaseReportsReachStateAndSettings) {
  StartWith([](DeviceConfiguration*) {});

  daemon_->OnWanInterfaceChanged("pppoe-wan");
  EXPECT_EQ("pppoe-wan", daemon_->runtime_state().wan_interface());
  EXPECT_EQ("pppoe-wan", Setting("SETTING_WAN_INTERFACE"));
  EXPECT_EQ(1, runtime_state_pushes_);

  daemon_->OnWanIpConfigurationChanged({"203.0.113.5", "203.0.113.1"});
  EXPECT_EQ("203.0.113.5", Setting("SETTING_WAN_IP_ADDRESS"));
  EXPECT_EQ("203.0.113.1", Setting("SETTING_WAN_GATEWAY"));
  EXPECT_EQ(2, runtime_state_pushes_);
  // An empty report clears both.
  daemon_->OnWanIpConfigurationChanged({});
  EXPECT_EQ("", daemon_->runtime_state().wan_ipv4_address());
  EXPECT_EQ("", daemon_->runtime_state().wan_ipv4_gateway());

  // A bad line in the middle hides no later lease.
  std::vector<DhcpLeaseEntry> leases;
  EXPECT_FALSE(DhcpLeaseMonitor::ParseLeases(
      "0 00:11:22:AA:BB:01 192.168.86.20 a * *\n"
      "0 00:11:22:AA:BB:0 192.168.86.21 broken * *\n"
      "0 00:11:22:aa:bb:03 192.168.86.22 c * *\n",
      &leases));
  daemon_->OnDhcpLeasesChanged(leases);
  const auto& state_leases = daemon_->runtime_state().dhcp_lease();
  ASSERT_EQ(2, state_leases.size());
  EXPECT_EQ("001122aabb01", state_leases[0].mac_address());
  EXPECT_EQ("192.168.86.20", state_leases[0].ip_address());
  EXPECT_EQ("001122aabb03", state_leases[1].mac_address());
  EXPECT_EQ("192.168.86.20 192.168.86.22", Setting("SETTING_GROUP_LEAVES"));

  daemon_->OnDhcpLeasesChanged({});
  EXPECT_EQ(0, daemon_->runtime_state().dhcp_lease_size());
  EXPECT_EQ("", Setting("SETTING_GROUP_LEAVES"));
}

TEST_F(WanEventsTest, CollidingSubnetsMoveOneAtATime) {
  struct Case {
    const char* name;
    bool bridge_mode;
    const char* setup;
    const char* wan;
    // Set-up and LAN addresses after the first and the second report.
    const char* first_setup;
    const char* first_lan;
    const char* second_setup;
    const char* second_lan;
  };
  const Case kCases[] = {
      {"LAN only", false, "192.168.84.1", "192.168.86.200/24", "192.168.84.1",
       "192.168.85.1", "192.168.84.1", "192.168.85.1"},
      {"set-up first, then LAN", false, "192.168.86.129", "192.168.86.200/24",
       "192.168.84.1", "192.168.86.1", "192.168.84.1", "192.168.85.1"},
      {"set-up alternate", false, "192.168.84.1", "192.168.84.9/24",
       "192.168.83.1", "192.168.86.1", "192.168.83.1", "192.168.86.1"},
      {"no WAN address", false, "192.168.84.1", "", "192.168.84.1",
       "192.168.86.1", "192.168.84.1", "192.168.86.1"},
      {"bridge mode", true, "192.168.84.1", "192.168.86.200/24", "192.168.84.1",
       "192.168.86.1", "192.168.84.1", "192.168.86.1"},
      {"WAN covers both alternates", false, "192.168.84.1", "192.168.3.4/16",
       "192.168.84.1", "192.168.86.1", "192.168.84.1", "192.168.86.1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    StartWith([&](DeviceConfiguration* configuration) {
      configuration->set_enable_bridge_mode(c.bridge_mode);
      configuration->mutable_local_network()->set_setup_ip_address(c.setup);
      auto* reservation = configuration->add_dhcp_reservation();
      reservation->set_mac_address("00:11:22:33:44:55");
      reservation->set_ip_address("192.168.86.23");
    });
    interfaces_.SetWan(c.wan);
    const std::string stable_before = LinkTarget("stable").string();

    daemon_->OnConnectionStateChanged("online");
    EXPECT_EQ(c.first_setup, Current().local_network().setup_ip_address());
    EXPECT_EQ(c.first_lan, Current().local_network().ip_address());
    daemon_->OnConnectionStateChanged("online");
    EXPECT_EQ(c.second_setup, Current().local_network().setup_ip_address());
    EXPECT_EQ(c.second_lan, Current().local_network().ip_address());
    // The reservation moves with the LAN.
    EXPECT_EQ(std::string(c.second_lan) == "192.168.85.1" ? "192.168.85.23"
                                                          : "192.168.86.23",
              Current().dhcp_reservation(0).ip_address());

    // Further reports apply nothing: no new configuration, no restart.
    const std::string stable_after = LinkTarget("stable").string();
    ClearRecords();
    daemon_->OnConnectionStateChanged("online");
    EXPECT_EQ(stable_after, LinkTarget("stable").string());
    EXPECT_THAT(UpstartRecord(), IsEmpty());
    if (std::string(c.second_lan) == "192.168.86.1" &&
        std::string(c.second_setup) == c.setup) {
      EXPECT_EQ(stable_before, stable_after);
    }
  }
}

TEST_F(WanEventsTest, RegionProbeSetsAndClearsTheDnsOverride) {
  StartWith([](DeviceConfiguration* configuration) {
    configuration->mutable_wan()->set_dns_type(Wan::DNS_TYPE_AUTO);
  });
  const base::FilePath region_file = root_ / "region-code";
  daemon_->OnSavedNameServersChanged({"192.0.2.1"});

  // Outside the region, or without a region file, nothing is asked.
  for (const char* region : {"gb\n", "GB", " gb", "us"}) {
    ASSERT_TRUE(base::WriteFile(region_file, region));
    daemon_->OnSavedNameServersChanged({"192.0.2.1"});
  }
  loop_.RunUntilIdle();
  EXPECT_THAT(scripted_transport_->urls(), IsEmpty());

  ASSERT_TRUE(base::WriteFile(region_file, "gb"));
  struct Step {
    int status;
    bool fail;
    bool override_after;
  };
  const Step kSteps[] = {
      {200, false, true},   // a captive portal's page
      {0, true, true},      // no answer: the flag stays
      {204, false, false},  // the plain internet
      {0, true, false},    {302, false, true},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.status);
    scripted_transport_->Add({step.status, "", step.fail});
    daemon_->OnSavedNameServersChanged({"192.0.2.1"});
    loop_.RunUntilIdle();
    EXPECT_EQ(step.override_after, daemon_->runtime_state().override_auto());
    EXPECT_EQ(step.override_after ? "192.0.2.1" : "",
              Setting("SETTING_DNS_OVERRIDE"));
  }
  ASSERT_THAT(scripted_transport_->urls(), SizeIs(std::size(kSteps)));
  EXPECT_EQ("http://check.test/generate_204", scripted_transport_->urls()[0]);
  EXPECT_THAT(scripted_transport_->headers()[0],
              ElementsAre(std::make_pair(std::string("X-XSRF-Protection"),
                                         std::string("1"))));
}

TEST_F(WanEventsTest, OtherDnsTypesNeverProbe) {
  for (Wan::DnsType type :
       {Wan::DNS_TYPE_DHCP, Wan::DNS_TYPE_CUSTOM, Wan::DNS_TYPE_HTTPS}) {
    TearDown();
    SetUp();
    StartWith([&](DeviceConfiguration* configuration) {
      configuration->mutable_wan()->set_dns_type(type);
    });
    ASSERT_TRUE(base::WriteFile(root_ / "region-code", "gb"));
    daemon_->OnSavedNameServersChanged({"192.0.2.1"});
    loop_.RunUntilIdle();
    EXPECT_THAT(scripted_transport_->urls(), IsEmpty());
  }
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
