// The setwright binary against a fake controller and a fake Upstart on a
// private bus: what it sends, what it prints, what it refuses.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap/proto/storage.pb.h"
#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_controller.h"
#include "testing/fakes/fake_upstart.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"
#include "testing/tool_run.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::FakeController;
using aptest::FakeUpstart;
using google::protobuf::TextFormat;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using ToolResult = aptest::ToolRun;

DeviceConfiguration ParseText(const std::string& text) {
  DeviceConfiguration configuration;
  EXPECT_TRUE(TextFormat::ParseFromString(text, &configuration)) << text;
  return configuration;
}

std::string ToText(const DeviceConfiguration& configuration) {
  std::string text;
  TextFormat::PrintToString(configuration, &text);
  return text;
}

// The sections edit mode always sends.
void AddAlwaysPresentSections(DeviceConfiguration* configuration) {
  configuration->mutable_dhcp();
  configuration->mutable_local_network();
  configuration->mutable_wireless_network();
  configuration->mutable_wan();
  configuration->mutable_guest_network()->mutable_welcome_mat();
  configuration->mutable_mesh_network();
  configuration->mutable_measured_wan_speed();
  configuration->mutable_group_setup_network();
}

// Runs the tool with `args`, `input` on its standard input and `path`
// (when given) in front of PATH.
ToolResult RunSetwright(const std::string& dir,
                        const std::vector<std::string>& args,
                        const std::string& input = "",
                        const std::string& path = "") {
  std::vector<std::string> argv = {AP_SETWRIGHT_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  aptest::ToolOptions options;
  options.input = input;
  options.path_prefix = path;
  return aptest::RunTool(argv, dir, options);
}

class SetwrightTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    root_ = std::make_unique<aptest::TempFilesystemRoot>();
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    ASSERT_TRUE(
        aptest::StartFakes(&fakes_process_, bus_.get(),
                           {FakeController::kName, FakeUpstart::kName}));
    fakes_ = std::make_unique<aptest::FakesClient>(bus_.get());
  }

  void TearDown() override {
    bus_->ShutdownAndBlock();
    fakes_process_.Terminate();
    root_.reset();
    aptest::PrivateBusTest::TearDown();
  }

  // What the fake controller answers to Get.
  void SetCurrent(const DeviceConfiguration& configuration) {
    ASSERT_TRUE(
        fakes_->SetValue(FakeController::kName, "configuration",
                         base::HexEncode(configuration.SerializeAsString())));
  }

  ToolResult Run(const std::vector<std::string>& args,
                 const std::string& input = "", const std::string& path = "") {
    return RunSetwright(root_->path(), args, input, path);
  }

  std::vector<std::string> ControllerRecord() {
    return fakes_->GetRecord(FakeController::kName);
  }

  // The configurations the controller received with Set, in order.
  std::vector<DeviceConfiguration> SetCalls() {
    std::vector<DeviceConfiguration> sets;
    for (const std::string& line : ControllerRecord()) {
      if (line.rfind("Set ", 0) != 0) continue;
      std::string bytes;
      EXPECT_TRUE(base::HexDecode(line.substr(4), &bytes));
      sets.emplace_back();
      EXPECT_TRUE(sets.back().ParseFromString(bytes));
    }
    return sets;
  }

  base::MessageLoop loop_;
  std::unique_ptr<aptest::TempFilesystemRoot> root_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_process_;
  std::unique_ptr<aptest::FakesClient> fakes_;
};

constexpr char kFullConfiguration[] = R"pb(
  local_network { ip_address: "192.168.86.1" netmask: "255.255.255.0" }
  wireless_network {
    ssid: "home"
    primary_psk: "secret-passphrase"
    primary_psk_enabled: true
    channel_2400mhz { number: 6 ht_capabilities: HT_20 }
  }
  dhcp { pool_begin: 20 pool_end: 250 }
  wan { connection_type: CONNECTION_TYPE_DHCP dns_type: DNS_TYPE_AUTO }
  enable_upnp: true
  port_forwarding {
    wan_start_port: 22
    wan_end_port: 22
    forward_tcp: true
    forward_udp: false
    lan_ip_address: "192.168.86.7"
    lan_start_port: 22
  }
  version: 6
  guest_network {
    enabled: true
    ssid: "guests"
    welcome_mat { enabled: true }
  }
  mesh_network { enabled: true }
  measured_wan_speed { upstream_bytes_per_second: 1000 }
  group_setup_network { ssid: "" }
)pb";

TEST_F(SetwrightTest, WithoutEditingFlagsSetsTheCurrentConfigurationUnchanged) {
  DeviceConfiguration current = ParseText(kFullConfiguration);
  SetCurrent(current);
  ToolResult result = Run({});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_THAT(result.out, IsEmpty());
  EXPECT_THAT(ControllerRecord(),
              ElementsAre("Get", FakeController::SetRecordLine(
                                     current.SerializeAsString())));
}

TEST_F(SetwrightTest, WithoutEditingFlagsAddsTheMissingSections) {
  SetCurrent(ParseText(R"pb(enable_upnp: true)pb"));
  ASSERT_EQ(Run({}).exit_status, 0);
  DeviceConfiguration expected = ParseText(R"pb(enable_upnp: true)pb");
  AddAlwaysPresentSections(&expected);
  std::vector<DeviceConfiguration> sets = SetCalls();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(ToText(sets[0]), ToText(expected));
  EXPECT_TRUE(
      google::protobuf::util::MessageDifferencer::Equals(sets[0], expected));
}

TEST_F(SetwrightTest, DisplayPrintsTheTextFormat) {
  DeviceConfiguration current = ParseText(kFullConfiguration);
  SetCurrent(current);
  // Editing flags and --stdin lose against --display.
  ToolResult result = Run({"--display", "--stdin", "--ssid=other"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, ToText(current) + "\n");
  EXPECT_THAT(ControllerRecord(), ElementsAre("Get"));
}

TEST_F(SetwrightTest, DisplayOfAnEmptyConfigurationPrintsOneEmptyLine) {
  ToolResult result = Run({"--display"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "\n");
}

TEST_F(SetwrightTest, StdinReplacesTheConfigurationAndIgnoresEditingFlags) {
  SetCurrent(ParseText(kFullConfiguration));
  const std::string text = R"pb(
    wireless_network { ssid: "from-stdin" }
    enable_ipv6: true
  )pb";
  ToolResult result = Run({"--stdin", "--ssid=ignored"}, text);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_THAT(ControllerRecord(), ElementsAre(FakeController::SetRecordLine(
                                      ParseText(text).SerializeAsString())));

  // --nostdin turns the mode off again: edit mode.
  ASSERT_TRUE(fakes_->ClearRecord(FakeController::kName));
  EXPECT_EQ(Run({"--stdin", "--nostdin"}, text).exit_status, 0);
  EXPECT_THAT(ControllerRecord(), ElementsAre("Get", HasSubstr("Set ")));
}

TEST_F(SetwrightTest, UseDefaultsStartsFromTheDefaultsFile) {
  DeviceConfiguration defaults =
      ParseText(R"pb(wireless_network { ssid: "factory" }
                     version: 2)pb");
  ASSERT_TRUE(
      root_->WriteFile("/usr/share/ap/device_configuration_defaults.pbf",
                       defaults.SerializeAsString()));
  SetCurrent(ParseText(kFullConfiguration));
  ToolResult result = Run({"--use_defaults", "--wpa2_psk=new-passphrase"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  DeviceConfiguration expected = ParseText(R"pb(
    wireless_network { ssid: "factory" primary_psk: "new-passphrase" }
    version: 6
  )pb");
  AddAlwaysPresentSections(&expected);
  std::vector<DeviceConfiguration> sets = SetCalls();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(ToText(sets[0]), ToText(expected));
  // The current configuration is not read.
  EXPECT_THAT(ControllerRecord(), ElementsAre(HasSubstr("Set ")));
}

TEST_F(SetwrightTest, HelpSaysWhatTheToolDoesAndShowsRealDefaults) {
  EXPECT_EQ(Run({"-h"}).out, Run({"--help"}).out);
  ToolResult result = Run({"-h"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out.rfind("setwright: shows and edits", 0), 0u);
  EXPECT_THAT(result.out, Not(HasSubstr(AP_SETWRIGHT_PATH)));
  EXPECT_THAT(result.out, HasSubstr("\nUsage: setwright "));
  EXPECT_THAT(result.out, HasSubstr("  --forward_ports=<string>\n"));
  EXPECT_THAT(result.out, HasSubstr("(default: \"unchanged\")"));
  EXPECT_THAT(result.out, HasSubstr("Sets the SSID for all radios "
                                    "(default: \"\")"));
  EXPECT_THAT(result.out, HasSubstr("wlan0, the 2.4 GHz radio (0: no fixed"));
  EXPECT_THAT(result.out, HasSubstr("wlan1, the 5 GHz radio"));
  for (const char* wrong : {"kDefaultString", "seperated", "Adds or removed",
                            "Enable(1)", "Reset all settings"}) {
    EXPECT_THAT(result.out, Not(HasSubstr(wrong))) << wrong;
  }
  EXPECT_THAT(ControllerRecord(), IsEmpty());
}

// A command line the tool cannot read is a usage error (2); a value it
// reads but refuses is 1. Neither sends anything.
TEST_F(SetwrightTest, UsageErrorsAndRefusedOnOffValuesSendNothing) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* message;
  } kCases[] = {
      {{"--upnp=7"}, 1, "--upnp takes 0 (off) or 1 (on), not 7"},
      {{"--guest_network=-2"}, 1, "--guest_network takes 0 (off) or 1 (on)"},
      {{"--ssid=x", "--experimental_dns=2"}, 1, "--experimental_dns takes"},
      {{"--bogus=1"}, 2, "setwright: unknown flag --bogus"},
      {{"--upnp=on"}, 2, "--upnp takes a value of type int32, not \"on\""},
      {{"display"}, 2, "unexpected argument \"display\""},
      {{"--ssid"}, 2, "--ssid needs a value"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0]);
    ToolResult result = Run(c.args);
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_THAT(result.err, HasSubstr(c.message));
    // No log header ("[1224/170501.340207:ERROR:...]") on what a user reads.
    EXPECT_EQ(result.err.rfind("setwright: ", 0), 0u) << result.err;
    if (c.status == 2) {
      EXPECT_THAT(result.err, HasSubstr("\nUsage: setwright "));
    }
  }
  EXPECT_THAT(ControllerRecord(), IsEmpty());
}

// A controller that never answers is named as such, not as a bare failure.
TEST_F(SetwrightTest, ControllerThatDoesNotAnswerIsNamed) {
  ASSERT_TRUE(fakes_->Script(FakeController::kName, "Get", "noreply"));
  ToolResult result = Run({"--display"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(result.err,
              HasSubstr("Timed out: org.salvetto.ap.Controller did not answer "
                        "Get"));
}

struct EditCase {
  const char* name;
  const char* current;  // text format
  std::vector<std::string> args;
  const char* expected;  // text format, without the always-present sections
};

const EditCase kEditCases[] = {
    {"Basics",
     "",
     {"--dhcp_begin=10", "--dhcp_end=0", "--lan_address=10.0.0.1", "--ssid=net",
      "--wpa2_psk=passphrase", "--ssid_5000mhz=net5"},
     R"pb(dhcp { pool_begin: 10 }
          local_network { ip_address: "10.0.0.1" }
          wireless_network {
            ssid: "net"
            primary_psk: "passphrase"
            ssid_5000mhz: "net5"
          })pb"},
    {"EmptySsidLeavesItAlone",
     R"pb(wireless_network { ssid: "kept" })pb",
     {"--ssid="},
     R"pb(wireless_network { ssid: "kept" })pb"},
    {"Wlan0Channel",
     R"pb(wireless_network {
            channel_2400mhz { number: 1 }
            channel_2400mhz { number: 6 }
          })pb",
     {"--wlan0_channel=11"},
     R"pb(wireless_network {
            channel_2400mhz { number: 11 ht_capabilities: HT_20 }
          })pb"},
    {"Wlan0ChannelZeroEmptiesTheList",
     R"pb(wireless_network { channel_2400mhz { number: 6 } })pb",
     {"--wlan0_channel=0"},
     ""},
    {"Wlan1ChannelLooksUpHtAndCenter",
     "",
     {"--wlan1_channel=149"},
     R"pb(wireless_network {
            channel_5000mhz {
              number: 149
              ht_capabilities: HT_40_PLUS
              vht_width: WIDTH_80_MHZ
              vht_center_frequency_0: 155
            }
          })pb"},
    {"Wlan1ChannelUpperHalfOfTheBlock",
     "",
     {"--wlan1_channel=44"},
     R"pb(wireless_network {
            channel_5000mhz {
              number: 44
              ht_capabilities: HT_40_PLUS
              vht_width: WIDTH_80_MHZ
              vht_center_frequency_0: 42
            }
          })pb"},
    {"Wlan2400ChannelAsText",
     R"pb(wireless_network { channel_2400mhz { number: 1 } })pb",
     {"--wlan2400mhz_channel=number: 11 ht_capabilities: HT_40_MINUS"},
     R"pb(wireless_network {
            channel_2400mhz { number: 11 ht_capabilities: HT_40_MINUS }
          })pb"},
    {"Wlan5000ChannelEmptyTextEmptiesTheList",
     R"pb(wireless_network { channel_5000mhz { number: 36 } })pb",
     {"--wlan5000mhz_channel="},
     ""},
    {"WanDnsAndNameServers",
     "",
     {"--wan_dns_type=custom", "--wan_name_servers=8.8.8.8, ,1.1.1.1"},
     R"pb(wan {
            dns_type: DNS_TYPE_CUSTOM
            name_server: "8.8.8.8"
            name_server: ""
            name_server: "1.1.1.1"
          })pb"},
    {"BridgedClearsTheWanSection",
     R"pb(wan {
            connection_type: CONNECTION_TYPE_PPPOE
            pppoe_configuration { username: "u" password: "p" }
            name_server: "9.9.9.9"
          })pb",
     {"--wan_connection_type=bridged", "--wan_dns_type=custom",
      "--wan_static_ip_address=192.0.2.4"},
     R"pb(enable_bridge_mode: true
          wan { static_configuration { ip_address: "192.0.2.4" } })pb"},
    {"RoutedModeClearsBridgeMode",
     R"pb(enable_bridge_mode: true)pb",
     {"--wan_connection_type=pppoe", "--pppoe_username=user",
      "--pppoe_password=pw"},
     R"pb(wan {
            connection_type: CONNECTION_TYPE_PPPOE
            pppoe_configuration { username: "user" password: "pw" }
          })pb"},
    {"StaticConfiguration",
     "",
     {"--wan_connection_type=static", "--wan_static_ip_address=192.0.2.4",
      "--wan_static_netmask=255.255.255.0", "--wan_static_gateway=192.0.2.1"},
     R"pb(wan {
            connection_type: CONNECTION_TYPE_STATIC
            static_configuration {
              ip_address: "192.0.2.4"
              netmask: "255.255.255.0"
              gateway: "192.0.2.1"
            }
          })pb"},
    {"EmptyStaticAndPppoeSectionsAreDropped",
     R"pb(wan {
            static_configuration {}
            pppoe_configuration {}
          })pb",
     {},
     ""},
    {"BooleanSwitches",
     R"pb(enable_fq_codel: true enable_ipv6: true)pb",
     {"--upnp=1", "--anonymous_metrics_collection=0",
      "--background_data_collection=1", "--traffic_acceleration=0",
      "--fq_codel=-1", "--ipv6=0", "--band_steering=0", "--mcs_metrics=1",
      "--mesh_stats=0", "--enable_mesh_network=1",
      "--mesh_network_root_node=0"},
     R"pb(enable_upnp: true
          enable_anonymous_metrics_collection: false
          enable_background_data_collection: true
          enable_traffic_acceleration: false
          enable_fq_codel: true
          enable_ipv6: false
          wireless_network { enable_band_steering: false }
          enable_mcs_metrics: true
          enable_mesh_stats: false
          mesh_network { enabled: true root_node: false })pb"},
    {"ScanIntervalZeroUnsetsIt",
     R"pb(access_point_scan_interval_seconds: 60)pb",
     {"--ap_scan_interval=0"},
     ""},
    {"ScanInterval",
     "",
     {"--ap_scan_interval=120"},
     R"pb(access_point_scan_interval_seconds: 120)pb"},
    {"PrioritizedDeviceNever",
     "",
     {"--prioritized_device=AA-BB", "--prioritized_device_expiration_time=-1"},
     R"pb(prioritized_device { mac_address: "AA-BB" expiration_time: -1 })pb"},
    {"PrioritizedDeviceExpirationBelowMinusOneIsIgnored",
     R"pb(prioritized_device { expiration_time: 5 })pb",
     {"--prioritized_device_expiration_time=-3"},
     R"pb(prioritized_device { expiration_time: 5 })pb"},
    {"VersionAndSpeeds",
     "",
     {"--device_configuration_version=3",
      "--measured_wan_speed_upstream_bytes_per_second=1250000",
      "--measured_wan_speed_downstream_bytes_per_second=0"},
     R"pb(version: 3
          measured_wan_speed {
            upstream_bytes_per_second: 1250000
            downstream_bytes_per_second: 0
          })pb"},
    {"AutomaticLightKeepsTheIntensity",
     R"pb(light_intensity: 40)pb",
     {"--light_intensity=-1"},
     R"pb(light_intensity: 40 enable_automatic_intensity: true)pb"},
    {"LightIntensityUpToFullBrightness",
     R"pb(enable_automatic_intensity: true)pb",
     {"--light_intensity=100"},
     R"pb(light_intensity: 100 enable_automatic_intensity: false)pb"},
    {"PortForwardingRules",
     R"pb(port_forwarding { wan_start_port: 1 lan_start_port: 1 })pb",
     {"--forward_ports=80:10.0.0.5:443:t, 100-110:10.0.0.5:100:tu,,"},
     R"pb(port_forwarding {
            wan_start_port: 80
            wan_end_port: 80
            forward_tcp: true
            forward_udp: false
            lan_ip_address: "10.0.0.5"
            lan_start_port: 443
          }
          port_forwarding {
            wan_start_port: 100
            wan_end_port: 110
            forward_tcp: true
            forward_udp: true
            lan_ip_address: "10.0.0.5"
            lan_start_port: 100
          })pb"},
    {"EmptyForwardPortsRemovesEveryRule",
     R"pb(port_forwarding { wan_start_port: 1 lan_start_port: 1 })pb",
     {"--forward_ports="},
     ""},
    {"ApiEnvironment",
     "",
     {"--api_environment=staging"},
     R"pb(api_environment: API_ENVIRONMENT_STAGING)pb"},
    {"GuestNetworkAndNormalisedSharedStations",
     R"pb(guest_network { shared_station { mac_address: "old" } })pb",
     {"--guest_network=1", "--guest_network_ssid=visitors",
      "--guest_network_psk=welcome1",
      "--guest_network_shared_stations= AA-BB-CC-DD-EE-FF, ,001122334455,"},
     R"pb(guest_network {
            enabled: true
            ssid: "visitors"
            psk: "welcome1"
            shared_station { mac_address: "aa:bb:cc:dd:ee:ff" }
            shared_station { mac_address: "00:11:22:33:44:55" }
          })pb"},
    {"EmptySharedStationListEmptiesIt",
     R"pb(guest_network { shared_station { mac_address: "old" } })pb",
     {"--guest_network_shared_stations= , "},
     ""},
    {"WelcomeMatZeroAloneChangesNothing",
     R"pb(guest_network { welcome_mat { enabled: true } })pb",
     {"--welcome_mat=0"},
     R"pb(guest_network { welcome_mat { enabled: true } })pb"},
    {"GuestNetworkOffTurnsTheWelcomeMatOff",
     R"pb(guest_network {
            enabled: true
            welcome_mat { enabled: true }
          })pb",
     {"--guest_network=0"},
     R"pb(guest_network {
            enabled: false
            welcome_mat { enabled: false }
          })pb"},
    {"WelcomeMatOnWithGuestNetworkOff",
     R"pb(guest_network { enabled: true })pb",
     {"--welcome_mat=1", "--guest_network=0", "--welcome_mat_title=Hi",
      "--welcome_mat_introduction_text=Hello",
      "--welcome_mat_photo_url=http://x/p.png"},
     R"pb(guest_network {
            enabled: false
            welcome_mat {
              enabled: true
              title: "Hi"
              introduction_text: "Hello"
              photo_url: "http://x/p.png"
            }
          })pb"},
    {"MeshNetworkCredentials",
     "",
     {"--mesh_network_ssid=mesh", "--mesh_network_psk=meshkey"},
     R"pb(mesh_network { ssid: "mesh" psk: "meshkey" })pb"},
    {"GustmarkInterval",
     "",
     {"--gustmark_interval_seconds=600"},
     R"pb(gustmark { enabled: true interval_seconds: 600 })pb"},
    {"GustmarkZeroDisables",
     R"pb(gustmark { enabled: true interval_seconds: 600 })pb",
     {"--gustmark_interval_seconds=0"},
     R"pb(gustmark { enabled: false interval_seconds: 600 })pb"},
    {"ExperimentalDnsOverHttpsInOneCall",
     "",
     {"--experimental_dns=1", "--experimental_dns_over_https=1"},
     R"pb(enable_experimental_dns: true
          wan { dns_type: DNS_TYPE_HTTPS })pb"},
    {"DnsOverHttpsWithExperimentalDnsAlreadyOn",
     R"pb(enable_experimental_dns: true)pb",
     {"--experimental_dns_over_https=1"},
     R"pb(enable_experimental_dns: true
          wan { dns_type: DNS_TYPE_HTTPS })pb"},
    {"DnsOverHttpsOffMeansAuto",
     R"pb(wan { dns_type: DNS_TYPE_HTTPS })pb",
     {"--experimental_dns_over_https=0"},
     R"pb(wan { dns_type: DNS_TYPE_AUTO })pb"},
    {"BlockedStations",
     R"pb(blocked_station { mac_address: "old" expiration_time: 1 })pb",
     {"--blocked_stations=aa-bb-cc-dd-ee-ff:-1, 0011223344AA:1700000000"},
     R"pb(blocked_station {
            mac_address: "aa:bb:cc:dd:ee:ff"
            expiration_time: -1
          }
          blocked_station {
            mac_address: "00:11:22:33:44:aa"
            expiration_time: 1700000000
          })pb"},
    {"FutureBlockedStations",
     "",
     {"--future_blocked_stations=AA-BB-CC-DD-EE-FF:1700000000:-1"},
     R"pb(future_blocked_station {
            mac_address: "aa:bb:cc:dd:ee:ff"
            start_time: 1700000000
            expiration_time: -1
          })pb"},
    {"GroupSetupNetwork",
     R"pb(group_setup_network { ssid: "old" })pb",
     {"--group_setup_network_ssid=", "--group_setup_network_psk=pw",
      "--group_setup_expiration_time=99"},
     R"pb(group_setup_network { ssid: "" psk: "pw" expiration_time: 99 })pb"},
    {"GroupChildrenKeepTheRoot",
     R"pb(group {
            id: "g"
            root { mac_address: "r" }
            child { mac_address: "c" }
          })pb",
     {"--group_id=group-2", "--group_children=AABBCCDDEEFF,00-11-22-33-44-55"},
     R"pb(group {
            id: "group-2"
            root { mac_address: "r" }
            child { mac_address: "aa:bb:cc:dd:ee:ff" }
            child { mac_address: "00:11:22:33:44:55" }
          })pb"},
    {"SetupExpirationTimeChangesNothing",
     R"pb(enable_upnp: true)pb",
     {"--setup_expiration_time=12345"},
     R"pb(enable_upnp: true)pb"},
};

// One bus and one set of fakes for the whole table; each case runs the tool
// afresh.
TEST_F(SetwrightTest, ControllerReceivesTheEditedConfiguration) {
  for (const EditCase& edit : kEditCases) {
    SCOPED_TRACE(edit.name);
    ASSERT_TRUE(fakes_->ClearRecord(FakeController::kName));
    SetCurrent(ParseText(edit.current));
    ToolResult result = Run(edit.args);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    DeviceConfiguration expected = ParseText(edit.expected);
    AddAlwaysPresentSections(&expected);
    std::vector<DeviceConfiguration> sets = SetCalls();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(ToText(sets[0]), ToText(expected));
    EXPECT_TRUE(
        google::protobuf::util::MessageDifferencer::Equals(sets[0], expected));
  }
}

struct RefusalCase {
  const char* name;
  const char* current;
  std::vector<std::string> args;
  const char* message;
};

const RefusalCase kRefusalCases[] = {
    // Refused whatever the network holds: the controller checks a
    // passphrase only once an SSID is set.
    {"ShortPassphrase",
     "",
     {"--wpa2_psk=short"},
     "setwright: Security passphrase is invalid (8 to 63 printable ASCII "
     "characters)"},
    {"PassphraseOf64Characters",
     "",
     {"--wpa2_psk=" + std::string(64, 'p')},
     "Security passphrase is invalid"},
    {"ShortGuestPassphrase",
     "",
     {"--guest_network_psk=short"},
     "setwright: Guest network PSK is invalid (8 to 63 printable ASCII "
     "characters)"},
    // Turned on without a passphrase, before the network has its SSID:
    // stored, it would refuse the next change that names only the SSID.
    {"GuestNetworkOnWithoutPassphrase",
     "",
     {"--guest_network=1", "--guest_network_ssid=Guests"},
     "Guest network PSK is invalid"},
    {"LightIntensityAbove100",
     "",
     {"--light_intensity=150"},
     "Value out of range for light_intensity: 150 (0 to 100)"},
    {"LightIntensityBelowZero",
     "",
     {"--light_intensity=-5"},
     "Value out of range for light_intensity: -5"},
    {"Wlan1ChannelWithoutHtCapability", "", {"--wlan1_channel=120"}, "120"},
    {"Wlan2400ChannelNotText",
     "",
     {"--wlan2400mhz_channel=number: eleven"},
     "wlan2400mhz_channel"},
    {"UnknownDnsType",
     "",
     {"--wan_dns_type=google"},
     "Invalid wan_dns_type: google"},
    {"UnknownConnectionType",
     "",
     {"--wan_connection_type=wifi"},
     "Invalid wan_connection_type: wifi"},
    {"RuleWithThreeParts",
     "",
     {"--forward_ports=80:10.0.0.5:443"},
     "Expected 4 parts in rule: 80:10.0.0.5:443"},
    {"RuleWithoutProtocol",
     "",
     {"--forward_ports=80:10.0.0.5:443:x"},
     "At least one of [tu] must be specified in rule: 80:10.0.0.5:443:x"},
    {"RuleWithPortThatIsNoNumber",
     "",
     {"--forward_ports=http:10.0.0.5:80:t"},
     "http:10.0.0.5:80:t"},
    {"UnknownApiEnvironment",
     "",
     {"--api_environment=Staging"},
     "Invalid API Environment name: Staging"},
    {"DnsOverHttpsWithoutExperimentalDns",
     "",
     {"--experimental_dns_over_https=1"},
     "Experimental DNS needs to be turned on before setting this flag"},
    {"DnsOverHttpsAfterTurningExperimentalDnsOff",
     R"pb(enable_experimental_dns: true)pb",
     {"--experimental_dns=0", "--experimental_dns_over_https=1"},
     "Experimental DNS needs to be turned on before setting this flag"},
    {"BlockedStationInColonForm",
     "",
     {"--blocked_stations=aa:bb:cc:dd:ee:ff:-1"},
     "Expected 2 parts for blocked station: aa:bb:cc:dd:ee:ff:-1"},
    {"BlockedStationExpiringAtZero",
     "",
     {"--blocked_stations=aa-bb-cc-dd-ee-ff:0"},
     "aa-bb-cc-dd-ee-ff:0"},
    {"BlockedStationTimeNotANumber",
     "",
     {"--blocked_stations=aa-bb-cc-dd-ee-ff:soon"},
     "aa-bb-cc-dd-ee-ff:soon"},
    {"BlockedStationBadMac",
     "",
     {"--blocked_stations=aa-bb-cc:-1"},
     "Invalid MAC address: aa-bb-cc"},
    {"FutureBlockedStationWithTwoParts",
     "",
     {"--future_blocked_stations=aabbccddeeff:-1"},
     "Expected 3 parts for blocked station: aabbccddeeff:-1"},
    {"FutureBlockedStationStartingAtZero",
     "",
     {"--future_blocked_stations=aabbccddeeff:0:-1"},
     "aabbccddeeff:0:-1"},
    {"SharedStationBadMac",
     "",
     {"--guest_network_shared_stations=aabbccddeeff,not-a-mac"},
     "Invalid MAC address: not-a-mac"},
    // Values wider than their field are refused, never cut or turned.
    {"PrioritizedExpirationBeyond32Bits",
     "",
     {"--prioritized_device_expiration_time=4294967297"},
     "Value out of range for prioritized_device_expiration_time: 4294967297"},
    {"BlockedStationTimeBeyond32Bits",
     "",
     {"--blocked_stations=aa-bb-cc-dd-ee-ff:4294967297"},
     "Value out of range for expiration time: 4294967297"},
    {"FutureBlockedStationStartBeyond32Bits",
     "",
     {"--future_blocked_stations=aabbccddeeff:-2147483649:-1"},
     "Value out of range for start time: -2147483649"},
    {"NegativeUpstreamSpeed",
     "",
     {"--measured_wan_speed_upstream_bytes_per_second=-2"},
     "Value out of range for measured_wan_speed_upstream_bytes_per_second: -2"},
    {"NegativeDownstreamSpeed",
     "",
     {"--measured_wan_speed_downstream_bytes_per_second=-5"},
     "Value out of range for measured_wan_speed_downstream_bytes_per_second"},
    {"GroupChildBadMac",
     "",
     {"--group_children=aabbccddee"},
     "Invalid MAC address: aabbccddee"},
};

TEST_F(SetwrightTest, RefusedValueStopsTheToolAndSendsNothing) {
  for (const RefusalCase& refusal : kRefusalCases) {
    SCOPED_TRACE(refusal.name);
    ASSERT_TRUE(fakes_->ClearRecord(FakeController::kName));
    SetCurrent(ParseText(refusal.current));
    ToolResult result = Run(refusal.args);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(result.err, HasSubstr(refusal.message));
    EXPECT_TRUE(SetCalls().empty());
  }
}

TEST_F(SetwrightTest, ControllerFailuresStopTheTool) {
  ASSERT_TRUE(fakes_->Script(FakeController::kName, "Get",
                             "once:error:org.freedesktop.DBus.Error.Failed:x"));
  ToolResult result = Run({"--ssid=net"});
  EXPECT_NE(result.exit_status, 0);
  EXPECT_THAT(result.err, HasSubstr("Failed to retrieve device configuration"));
  EXPECT_TRUE(SetCalls().empty());

  ASSERT_TRUE(fakes_->Script(FakeController::kName, "Get",
                             "once:error:org.freedesktop.DBus.Error.Failed:x"));
  result = Run({"--display"});
  EXPECT_NE(result.exit_status, 0);
  EXPECT_THAT(result.out, IsEmpty());
  EXPECT_THAT(result.err, HasSubstr("Failed to retrieve device configuration"));

  // Bytes that are no configuration.
  ASSERT_TRUE(fakes_->SetValue(FakeController::kName, "configuration", "ff"));
  result = Run({"--display"});
  EXPECT_NE(result.exit_status, 0);
  EXPECT_THAT(result.err, HasSubstr("Failed to retrieve device configuration"));

  SetCurrent(DeviceConfiguration());
  ASSERT_TRUE(fakes_->Script(
      FakeController::kName, "Set",
      "error:org.freedesktop.DBus.Error.Failed:Error applying configuration."));
  result = Run({"--ssid=net"});
  EXPECT_NE(result.exit_status, 0);
  EXPECT_THAT(result.err, HasSubstr("Failed to set device configuration"));
  result = Run({"--stdin"}, "enable_upnp: true");
  EXPECT_NE(result.exit_status, 0);
  EXPECT_THAT(result.err, HasSubstr("Failed to set device configuration"));
}

TEST_F(SetwrightTest, StdinThatDoesNotParseSendsNothing) {
  ToolResult result = Run({"--stdin"}, "wireless_network { ssid: ");
  EXPECT_NE(result.exit_status, 0);
  EXPECT_THAT(result.err, HasSubstr("Failed to parse configuration"));
  EXPECT_THAT(ControllerRecord(), IsEmpty());
}

TEST_F(SetwrightTest, UseDefaultsWithoutTheDefaultsFileFails) {
  ToolResult result = Run({"--use_defaults"});
  EXPECT_NE(result.exit_status, 0);
  EXPECT_THAT(result.err, HasSubstr("defaults"));
  EXPECT_THAT(ControllerRecord(), IsEmpty());
}

class SetwrightFactoryResetTest : public SetwrightTest {
 protected:
  void SetUp() override {
    SetwrightTest::SetUp();
    ASSERT_TRUE(fakes_->SetValue(FakeUpstart::kName, "running", "tessaly"));
    for (const char* file :
         {"/tmp/ap/state", "/var/cache/ap/region-code",
          "/var/lib/ap/stable/device-configuration", "/var/run/ap/pid",
          "/var/lib/tessaly/device_reg_info", "/var/lib/tessaly/keep",
          "/var/lib/other/keep"}) {
      ASSERT_TRUE(root_->WriteFile(file, "x"));
    }
    ASSERT_TRUE(root_->WriteFile(kSetupNetwork, kSetupNetworkContents));
    bin_ = std::make_unique<aptest::ScopedTempDir>("swbin");
  }

  // A quorsystem on PATH that prints `hwid` (or fails when empty).
  void InstallQuorsystem(const std::string& hwid) {
    std::string script = "#!/bin/sh\n[ \"$1\" = hwid ] || exit 2\n";
    script += hwid.empty() ? "exit 1\n" : "echo '" + hwid + "'\n";
    base::FilePath path(bin_->path() + "/quorsystem");
    ASSERT_TRUE(base::WriteFile(path, script));
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }

  std::vector<std::string> ExpectedUpstartRecord(const std::string& job) {
    return {"EmitEvent stop-ap-services FACTORY_RESET=true wait=true",
            "GetJobByName tessaly",
            "GetAllInstances tessaly",
            "Stop tessaly wait=true",
            "GetJobByName " + job,
            "Start " + job + " wait=true",
            "EmitEvent start-ap-services FACTORY_RESET=true wait=true"};
  }

  bool Exists(const std::string& path) {
    return base::PathExists(base::FilePath(root_->Resolve(path)));
  }

  static constexpr char kSetupNetwork[] = "/var/cache/ap/setup-network";
  static constexpr char kSetupNetworkContents[] =
      "SSID=Setup-1234\nPSK=setuppassphrase\n";
  std::unique_ptr<aptest::ScopedTempDir> bin_;
};

TEST_F(SetwrightFactoryResetTest, ResetsAndStartsTheBoardsSetupJob) {
  InstallQuorsystem("Vesk_PVT_1");
  // Only the factory reset runs, whatever else is asked.
  ToolResult result =
      Run({"--factory_reset", "--display", "--ssid=x"}, "", bin_->path());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_THAT(result.out, IsEmpty());
  EXPECT_THAT(
      fakes_->GetRecord(FakeUpstart::kName),
      ::testing::ElementsAreArray(ExpectedUpstartRecord("vesk_device_config")));
  EXPECT_THAT(ControllerRecord(), IsEmpty());
  for (const char* gone :
       {"/tmp/ap", "/var/cache/ap/region-code", "/var/lib/ap", "/var/run/ap",
        "/var/lib/tessaly/device_reg_info"}) {
    EXPECT_FALSE(Exists(gone)) << gone;
  }
  EXPECT_TRUE(Exists("/var/lib/tessaly/keep"));
  EXPECT_TRUE(Exists("/var/lib/other/keep"));
  // The platform's set-up network stays whole: the daemons the reset
  // starts again, and the phone's tools, read it at once.
  std::string setup_network;
  ASSERT_TRUE(base::ReadFileToString(
      base::FilePath(root_->Resolve(kSetupNetwork)), &setup_network));
  EXPECT_EQ(kSetupNetworkContents, setup_network);
  std::vector<base::FilePath> left;
  ASSERT_TRUE(base::ListDirectory(
      base::FilePath(root_->Resolve("/var/cache/ap")), &left));
  EXPECT_EQ(1u, left.size());
}

TEST_F(SetwrightFactoryResetTest, OtherBoardsStartTheCloudRegistration) {
  for (const std::string& hwid : {std::string("OTHERBOARD"), std::string()}) {
    SCOPED_TRACE(hwid);
    InstallQuorsystem(hwid);
    ASSERT_TRUE(fakes_->ClearRecord(FakeUpstart::kName));
    ToolResult result = Run({"--factory_reset"}, "", bin_->path());
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::vector<std::string> expected = ExpectedUpstartRecord("tessaly");
    // The job was started again by the previous round.
    EXPECT_THAT(fakes_->GetRecord(FakeUpstart::kName),
                ::testing::ElementsAreArray(expected));
  }
}

TEST_F(SetwrightFactoryResetTest, MissingQuorsystemStillResets) {
  // Nothing on PATH by that name.
  ToolResult result = Run({"--factory_reset"}, "", bin_->path());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_THAT(fakes_->GetRecord(FakeUpstart::kName),
              ::testing::ElementsAreArray(ExpectedUpstartRecord("tessaly")));
  EXPECT_FALSE(Exists("/var/lib/ap"));
}

TEST_F(SetwrightFactoryResetTest, SymbolicLinkIsRemovedNotFollowed) {
  aptest::ScopedTempDir outside("swout");
  ASSERT_TRUE(
      base::WriteFile(base::FilePath(outside.path() + "/precious"), "x"));
  ASSERT_TRUE(base::DeletePathRecursively(
      base::FilePath(root_->Resolve("/var/cache/ap"))));
  ASSERT_TRUE(base::CreateSymbolicLink(
      base::FilePath(outside.path()),
      base::FilePath(root_->Resolve("/var/cache/ap"))));
  InstallQuorsystem("OTHER");
  ASSERT_EQ(Run({"--factory_reset"}, "", bin_->path()).exit_status, 0);
  EXPECT_FALSE(Exists("/var/cache/ap"));
  EXPECT_TRUE(base::PathExists(base::FilePath(outside.path() + "/precious")));
}

// Anyone may have made /tmp/ap and filled it: the reset frees the name at
// once and walks no more of the tree than the daemons do.
TEST_F(SetwrightFactoryResetTest, SharedDirectoryIsRemovedWithinABound) {
  for (int i = 0; i < 1200; ++i) {
    ASSERT_TRUE(root_->WriteFile("/tmp/ap/planted/" + std::to_string(i), ""));
  }
  InstallQuorsystem("OTHER");
  ToolResult result = Run({"--factory_reset"}, "", bin_->path());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_FALSE(Exists("/tmp/ap"));
  EXPECT_FALSE(Exists("/var/lib/ap"));
  std::vector<base::FilePath> left;
  ASSERT_TRUE(
      base::ListDirectory(base::FilePath(root_->Resolve("/tmp")), &left));
  // The rest of the planted tree, under a name of its own.
  int aside = 0;
  for (const base::FilePath& path : left) {
    if (path.filename().string().rfind(".ap.removed-", 0) == 0) ++aside;
  }
  EXPECT_EQ(1, aside);
}

TEST_F(SetwrightFactoryResetTest, FailedStepIsNamedAndFailsTheTool) {
  InstallQuorsystem("OTHER");
  struct FailedStep {
    const char* script_key;
    const char* named;
    bool deletes;  // the state is deleted all the same
  };
  const FailedStep kSteps[] = {
      // With the services still running, their state is left alone.
      {"EmitEvent:stop-ap-services", "event stop-ap-services", false},
      {"Stop:tessaly", "stop the job tessaly", true},
      {"Start:tessaly", "start the job tessaly", true},
      {"EmitEvent:start-ap-services", "event start-ap-services", true},
  };
  for (const FailedStep& step : kSteps) {
    SCOPED_TRACE(step.script_key);
    ASSERT_TRUE(
        root_->WriteFile("/var/lib/ap/stable/device-configuration", "x"));
    ASSERT_TRUE(fakes_->Script(FakeUpstart::kName, step.script_key,
                               "once:error:org.freedesktop.DBus.Error.Failed:"
                               "refused"));
    ToolResult result = Run({"--factory_reset"}, "", bin_->path());
    EXPECT_NE(result.exit_status, 0);
    EXPECT_THAT(result.err, HasSubstr(step.named));
    EXPECT_EQ(Exists("/var/lib/ap"), !step.deletes);
  }
}

TEST_F(SetwrightFactoryResetTest, UnreachableBusDeletesNothingAndFails) {
  const std::string address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  setenv("DBUS_SYSTEM_BUS_ADDRESS",
         ("unix:path=" + root_->path() + "/no-bus").c_str(), 1);
  ToolResult result = Run({"--factory_reset"}, "", bin_->path());
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  EXPECT_NE(result.exit_status, 0);
  EXPECT_THAT(result.err, HasSubstr("nothing was deleted"));
  for (const char* kept : {"/tmp/ap/state", "/var/lib/ap", "/var/cache/ap",
                           "/var/run/ap", "/var/lib/tessaly/device_reg_info"}) {
    EXPECT_TRUE(Exists(kept)) << kept;
  }
}

// The node as scripts/run-node sets it up: the real helmsman with the
// platform fakes under a temporary root.
class SetwrightNodeTest : public aptest::PrivateBusTest {
 protected:
  static constexpr char kStatefulRoot[] = "/var/lib/ap/controller";
  static constexpr char kStatelessRoot[] = "/var/run/ap/controller";

  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    root_ = std::make_unique<aptest::TempFilesystemRoot>();
    ASSERT_TRUE(root_->PrepareDeviceImage(AP_CONTROLLER_DEFAULTS_PBF));

    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    ASSERT_TRUE(aptest::StartFakes(&fakes_, bus_.get(),
                                   {"upstart", "tlsdate", "wifi-manager"}));
    const std::string log = root_->Resolve("/helmsman.log");
    ASSERT_TRUE(helmsman_.Start(
        {"/bin/sh", "-c",
         std::string("exec '") + AP_HELMSMAN_PATH + "' --stateful_root=" +
             root_->Resolve(kStatefulRoot) + " --stateless_root=" +
             root_->Resolve(kStatelessRoot) + " 2>>'" + log + "'"}));
    ASSERT_TRUE(aptest::RunLoopUntil([&]() {
      return !bus_->GetServiceOwnerAndBlock("org.salvetto.ap.Controller")
                  .empty() ||
             !helmsman_.IsRunning();
    }));
    std::string stderr_text;
    base::ReadFileToString(base::FilePath(log), &stderr_text);
    ASSERT_TRUE(helmsman_.IsRunning()) << stderr_text;
  }

  void TearDown() override {
    helmsman_.Terminate();
    fakes_.Terminate();
    bus_->ShutdownAndBlock();
    root_.reset();
    aptest::PrivateBusTest::TearDown();
  }

  ToolResult RunTool(const std::vector<std::string>& args) {
    return RunSetwright(root_->path(), args);
  }

  bool GetSetupCompleted() {
    dbus::ObjectProxy* proxy = bus_->GetObjectProxy(
        "org.salvetto.ap.Controller",
        dbus::ObjectPath("/org/salvetto/ap/Controller/Configuration"));
    dbus::MethodCall call(*proxy, "org.salvetto.ap.Controller.Configuration",
                          "GetSetupCompleted");
    std::unique_ptr<dbus::Response> response = proxy->CallMethodAndBlock(
        &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);
    bool completed = false;
    EXPECT_TRUE(response &&
                dbus::MessageReader(response.get()).PopBool(&completed));
    return completed;
  }

  std::string Settings() {
    std::string settings;
    base::ReadFileToString(
        base::FilePath(root_->Resolve(kStatelessRoot) + "/settings"),
        &settings);
    return settings;
  }

  base::MessageLoop loop_;
  std::unique_ptr<aptest::TempFilesystemRoot> root_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_;
  aptest::ChildProcess helmsman_;
};

TEST_F(SetwrightNodeTest, SsidAndPassphraseCompleteTheSetup) {
  EXPECT_FALSE(GetSetupCompleted());
  const std::string settings_before = Settings();
  EXPECT_THAT(settings_before, Not(HasSubstr("HomeNetwork")));

  int status = system((std::string(AP_SETWRIGHT_PATH) +
                       " --ssid=HomeNetwork --wpa2_psk=correct-horse-battery")
                          .c_str());
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  EXPECT_TRUE(GetSetupCompleted());
  const std::string settings = Settings();
  EXPECT_NE(settings, settings_before);
  EXPECT_THAT(settings, HasSubstr("HomeNetwork"));

  // What the controller now holds reads back through the tool.
  FILE* display =
      popen((std::string(AP_SETWRIGHT_PATH) + " --display").c_str(), "r");
  ASSERT_TRUE(display);
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), display)) > 0) {
    text.append(buffer, n);
  }
  EXPECT_EQ(pclose(display), 0);
  DeviceConfiguration shown = ParseText(text);
  EXPECT_EQ(shown.wireless_network().ssid(), "HomeNetwork");
  EXPECT_EQ(shown.wireless_network().primary_psk(), "correct-horse-battery");
}

TEST_F(SetwrightNodeTest, RefusedConfigurationSaysWhy) {
  const std::string long_ssid = "--ssid=" + std::string(33, 's');
  ToolResult result = RunTool({long_ssid, "--wpa2_psk=correct-horse"});
  EXPECT_EQ(result.exit_status, 1);
  // One line, as a Unix tool says it: the tool, the refusal and the rule,
  // without a log header or the chain of error codes.
  EXPECT_EQ(result.err,
            "setwright: Failed to set device configuration: SSID is an "
            "invalid length (1 to 32 bytes)\n");
  EXPECT_FALSE(GetSetupCompleted());
  // --verbose adds the whole chain.
  result = RunTool({"--verbose", long_ssid, "--wpa2_psk=correct-horse"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(result.err, HasSubstr("<- "));
  EXPECT_THAT(result.err, HasSubstr("SSID is an invalid length"));
  // A passphrase out of its range never reaches the node, which has no
  // SSID yet and would keep it: a later change of the SSID alone applies.
  result = RunTool({"--wpa2_psk=short"});
  EXPECT_EQ(result.exit_status, 1);
  result = RunTool({"--ssid=Hearth"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  // A channel the radio cannot take is named as its user wrote it.
  result = RunTool({"--wlan0_channel=15"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(result.err, HasSubstr("channel 15 (2.4 GHz"));

  // Callers that match on the error's name and text see them as before; the
  // reason travels beside them.
  dbus::ObjectProxy* proxy = bus_->GetObjectProxy(
      "org.salvetto.ap.Controller",
      dbus::ObjectPath("/org/salvetto/ap/Controller/Configuration"));
  dbus::MethodCall get(*proxy, "org.salvetto.ap.Controller.Configuration",
                       "Get");
  std::unique_ptr<dbus::Response> current =
      proxy->CallMethodAndBlock(&get, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);
  ASSERT_TRUE(current);
  std::vector<uint8_t> current_bytes;
  ASSERT_TRUE(dbus::MessageReader(current.get())
                  .PopArrayOfBytesAsVector(&current_bytes));
  DeviceConfiguration refused;
  ASSERT_TRUE(refused.ParseFromArray(current_bytes.data(),
                                     static_cast<int>(current_bytes.size())));
  refused.mutable_wireless_network()->set_ssid("HomeNetwork");
  refused.mutable_wireless_network()->set_primary_psk("abc");
  const std::string bytes = refused.SerializeAsString();
  dbus::MethodCall call(*proxy, "org.salvetto.ap.Controller.Configuration",
                        "Set");
  dbus::MessageWriter(&call).AppendArrayOfBytes(
      reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  dbus::ScopedDBusError error;
  EXPECT_FALSE(proxy->CallMethodAndBlockWithErrorDetails(
      &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT, &error));
  EXPECT_EQ(error.name(), "org.freedesktop.DBus.Error.Failed");
  EXPECT_EQ(error.message(),
            "ap/failed_to_apply_configuration:Error applying configuration.");
  EXPECT_THAT(error.details(), HasSubstr("Security passphrase is invalid"));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
