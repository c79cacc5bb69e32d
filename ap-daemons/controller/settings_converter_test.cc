#include "ap-daemons/controller/settings_converter.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ap-daemons/controller/derived_mac_address.h"
#include "ap-daemons/controller/settings_test_support.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/stavro/key_value_store.h"

namespace quorvane {
namespace ap {
namespace {

using settings_test::MakeInterfaceAddresses;
using settings_test::MakeSetupNetwork;
using settings_test::ReadShellQuotedText;

const char kTestDataDir[] = AP_SETTINGS_TESTDATA_DIR;

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream data;
  data << file.rdbuf();
  return data.str();
}

// Runs |script| with /bin/sh; true when it exits with 0.
bool RunShell(const std::string& script, std::string* output) {
  std::string path = base::GetTempDir().string() + "/apsettings_script.XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) return false;
  const bool written = write(fd, script.data(), script.size()) ==
                       static_cast<ssize_t>(script.size());
  close(fd);
  FILE* shell =
      written ? popen((std::string("/bin/sh ") + path).c_str(), "r") : nullptr;
  if (!shell) {
    unlink(path.c_str());
    return false;
  }
  output->clear();
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), shell)) > 0)
    output->append(buffer, n);
  const int status = pclose(shell);
  unlink(path.c_str());
  return status == 0;
}

template <typename Message>
Message ParseTextFile(const std::string& path) {
  Message message;
  std::ifstream file(path);
  EXPECT_TRUE(file.good()) << path;
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_TRUE(
      google::protobuf::TextFormat::ParseFromString(text.str(), &message))
      << path;
  return message;
}

std::string Get(const stavro::KeyValueStore& settings, const std::string& key) {
  std::string value;
  if (!GetSetting(settings, key, &value)) return "<absent>";
  return value;
}

// A routed device with everything the steps check set to valid values; the
// refusal cases below each break one thing of it.
DeviceConfiguration ValidConfiguration() {
  DeviceConfiguration configuration;
  CHECK(google::protobuf::TextFormat::ParseFromString(
      R"pb(
        local_network { ip_address: "192.168.86.1" netmask: "255.255.255.0" }
        wireless_network { ssid: "Harbor Home" primary_psk: "correct horse" }
        dhcp { pool_begin: 20 pool_end: 250 }
        guest_network { enabled: true ssid: "Harbor Guests" psk: "guest-pass" }
        wan { connection_type: CONNECTION_TYPE_DHCP }
      )pb",
      &configuration));
  return configuration;
}

class SettingsConverterTest : public testing::Test {
 protected:
  SettingsConverterTest()
      : converter_(MakeSetupNetwork(), MakeInterfaceAddresses()) {}

  SettingsConverter converter_;
};

// ---- Golden settings files.

// Each case is testdata/settings/<name>.config.textproto and
// <name>.state.textproto, converted and compared with <name>.settings. Set
// AP_UPDATE_GOLDEN=1 to rewrite the golden files from the current output.
const char* const kGoldenCases[] = {
    "setup_mode",
    "routed_lan",
    "mesh_root",
    "mesh_leaf",
    "mesh_leaf_setup",
    "guest_network",
    "static_wan",
    "pppoe",
    "port_forwarding",
    "blocked_stations",
    "station_mode",
    "channel_149_allowed",
    "channel_149_not_allowed",
    "measured_speed",
};

// Every key the file can hold.
const char* const kAllKeys[] = {
    "SETTING_ANONYMOUS_METRICS_COLLECTION_ENABLED",
    "SETTING_UPNP_ENABLED",
    "SETTING_BACKGROUND_DATA_COLLECTION_ENABLED",
    "SETTING_TRAFFIC_ACCELERATION_ENABLED",
    "SETTING_FQ_CODEL_ENABLED",
    "SETTING_IPV6_ENABLED",
    "SETTING_EXPERIMENTAL_DNS_ENABLED",
    "SETTING_GROUP_GUEST_ENABLED",
    "SETTING_DHCP_START",
    "SETTING_DHCP_END",
    "SETTING_DHCP_GUEST_START",
    "SETTING_DHCP_GUEST_END",
    "SETTING_DHCP_RESERVATIONS",
    "SETTING_BRIDGE_ADDRESS",
    "SETTING_BRIDGE_MASK",
    "SETTING_BRIDGE_PREFIX",
    "SETTING_BRIDGE_NETWORK",
    "SETTING_BRIDGE_MODE_ENABLED",
    "SETTING_LAN_DISABLED",
    "SETTING_WIRELESS_LAN_DISABLED",
    "SETTING_HOSTAPD_FORCE_RESTART",
    "SETTING_SETUP_NETWORK_ACTIVE",
    "SETTING_2400_MHZ_SSID",
    "SETTING_PRIMARY_PSK",
    "SETTING_BAND_STEERING_ENABLED",
    "SETTING_5000_MHZ_SSID",
    "SETTING_2400_MHZ_CHANNEL",
    "SETTING_2400_MHZ_HT_CAPABILITIES",
    "SETTING_5000_MHZ_CHANNEL",
    "SETTING_5000_MHZ_HT_CAPABILITIES",
    "SETTING_5000_MHZ_VHT_WIDTH",
    "SETTING_5000_MHZ_VHT_CENTER_FREQUENCY_0",
    "SETTING_5000_MHZ_VHT_CENTER_FREQUENCY_1",
    "SETTING_GUEST_SSID",
    "SETTING_GUEST_PSK",
    "SETTING_GUEST_2400_MHZ_BSSID",
    "SETTING_GUEST_5000_MHZ_BSSID",
    "SETTING_GROUP_SETUP_5000_MHZ_BSSID",
    "SETTING_GUEST_ENABLED",
    "SETTING_GUEST_BRIDGE_ADDRESS",
    "SETTING_GUEST_BRIDGE_NETMASK",
    "SETTING_GUEST_SHARED_STATIONS",
    "SETTING_WAN_DNS_TYPE",
    "SETTING_WAN_NAME_SERVERS",
    "SETTING_WAN_CONNECTION_TYPE",
    "SETTING_STATIC_WAN_IP_ADDRESS",
    "SETTING_STATIC_WAN_NETMASK",
    "SETTING_STATIC_WAN_GATEWAY",
    "SETTING_WAN_PPPOE_USERNAME",
    "SETTING_WAN_PPPOE_PASSWORD",
    "SETTING_WAN_INTERFACE",
    "SETTING_WAN_IP_ADDRESS",
    "SETTING_WAN_GATEWAY",
    "SETTING_MEASURED_WAN_SPEED_UPSTREAM_BYTES_PER_SECOND",
    "SETTING_MEASURED_WAN_SPEED_DOWNSTREAM_BYTES_PER_SECOND",
    "SETTING_DNS_OVERRIDE",
    "SETTING_PORT_FORWARDING_ASSIGNMENTS",
    "SETTING_PRIORITIZED_MAC_ADDRESS",
    "SETTING_PRIORITIZED_DEVICE_ENABLED",
    "SETTING_BLOCKED_STATIONS",
    "SETTING_MESH_NETWORK_ENABLED",
    "SETTING_MESH_NETWORK_ROOT_NODE",
    "SETTING_MESH_NETWORK_SSID",
    "SETTING_MESH_NETWORK_PSK",
    "SETTING_MESH_NETWORK_5000_MHZ_BSSID",
    "SETTING_MESH_NETWORK_SETUP_ACTIVE",
    "SETTING_GROUP_MEMBER",
    "SETTING_GROUP_ROOT",
    "SETTING_GROUP_LEAVES",
    "SETTING_GROUP_LEAF_SETUP_COMPLETE",
    "SETTING_GROUP_SETUP_SSID",
    "SETTING_GROUP_SETUP_PSK",
    "SETTING_GROUP_SETUP_NETWORK_ENABLED",
    "SETTING_STATION_MODE_ENABLED",
    "SETTING_STATION_MODE_INTERFACE",
    "SETTING_STATION_MODE_SSID",
    "SETTING_STATION_MODE_PSK",
};

class GoldenSettingsTest : public SettingsConverterTest,
                           public testing::WithParamInterface<const char*> {};

TEST_P(GoldenSettingsTest, MatchesGoldenFile) {
  const std::string base = std::string(kTestDataDir) + "/" + GetParam();
  const auto configuration =
      ParseTextFile<DeviceConfiguration>(base + ".config.textproto");
  const auto state = ParseTextFile<RuntimeState>(base + ".state.textproto");

  stavro::KeyValueStore settings;
  ASSERT_TRUE(converter_.Convert(configuration, state, &settings));
  std::string text;
  ASSERT_TRUE(settings.SaveToString(&text));

  const std::string golden_path = base + ".settings";
  const char* update = getenv("AP_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    std::ofstream(golden_path, std::ios::binary) << text;
    return;
  }
  EXPECT_EQ(ReadFile(golden_path), text) << golden_path;

  // The file reads back as the same store.
  stavro::KeyValueStore loaded;
  LoadSettings(&loaded, golden_path);
  EXPECT_TRUE(loaded == settings);
}

INSTANTIATE_TEST_SUITE_P(Cases, GoldenSettingsTest,
                         testing::ValuesIn(kGoldenCases),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

TEST(GoldenSettingsCoverageTest, EveryKeyAppearsInSomeGoldenFile) {
  const std::set<std::string> all_keys(std::begin(kAllKeys),
                                       std::end(kAllKeys));
  ASSERT_EQ(std::size(kAllKeys), all_keys.size()) << "duplicate key in list";
  std::set<std::string> seen;
  for (const char* name : kGoldenCases) {
    stavro::KeyValueStore golden;
    LoadSettings(&golden, std::string(kTestDataDir) + "/" + name + ".settings");
    for (const auto& key : golden.GetKeys()) {
      EXPECT_TRUE(all_keys.count(key))
          << "unknown key " << key << " in " << name;
      seen.insert(key);
    }
  }
  for (const auto& key : all_keys)
    EXPECT_TRUE(seen.count(key)) << key << " is in no golden file";
}

// Every golden file is valid shell: sourcing it gives each text value back
// literally, with nothing run.
TEST(GoldenSettingsShellTest, ShellReadsEveryValueLiterally) {
  for (const char* name : kGoldenCases) {
    const std::string path =
        std::string(kTestDataDir) + "/" + name + ".settings";
    stavro::KeyValueStore golden;
    LoadSettings(&golden, path);
    std::string script = "set -eu\n. '" + path + "'\n";
    for (const auto& key : golden.GetKeys())
      script += "printf '%s=%s\\n' " + key + " \"$" + key + "\"\n";
    std::string output;
    ASSERT_TRUE(RunShell(script, &output)) << name;

    std::string expected;
    for (const auto& entry : golden.GetEntries()) {
      std::string text;
      ASSERT_TRUE(ReadShellQuotedText(entry.second, &text) ||
                  entry.second.find_first_not_of("-0123456789") ==
                      std::string::npos)
          << entry.first << "=" << entry.second;
      if (!ReadShellQuotedText(entry.second, &text)) text = entry.second;
      expected += entry.first + "=" + text + "\n";
    }
    EXPECT_EQ(expected, output) << name;
  }
}

// ---- Value forms.

TEST(SettingValueTest, TextsAreQuotedForTheShell) {
  struct Case {
    std::string value;
    std::string stored;
  } cases[] = {
      {"", "''"},
      {"it's", "'it'\"'\"'s'"},
      {"pass\nphrase", "'passphrase'"},
      {"\n", "''"},
      {"''", "''\"'\"''\"'\"''"},
      {"$(reboot) `id` \\ \"x\"", "'$(reboot) `id` \\ \"x\"'"},
      {"tab\there\r", "'tab\there\r'"},
  };
  for (const Case& c : cases) {
    stavro::KeyValueStore settings;
    SetStringSetting(&settings, "SETTING_X", c.value);
    EXPECT_EQ(c.stored, Get(settings, "SETTING_X")) << c.value;
  }
}

TEST(SettingValueTest, NumbersAndFlags) {
  stavro::KeyValueStore settings;
  SetIntSetting(&settings, "A", -1);
  SetIntSetting(&settings, "B", 0);
  SetIntSetting(&settings, "C", -2147483647 - 1);
  SetUint64Setting(&settings, "D", 5000000000ull);
  SetBoolSetting(&settings, "E", true);
  SetBoolSetting(&settings, "F", false);
  EXPECT_EQ("-1", Get(settings, "A"));
  EXPECT_EQ("0", Get(settings, "B"));
  EXPECT_EQ("-2147483648", Get(settings, "C"));
  EXPECT_EQ("5000000000", Get(settings, "D"));
  EXPECT_EQ("1", Get(settings, "E"));
  EXPECT_EQ("0", Get(settings, "F"));
}

// A real shell sourcing the saved file sees each text as it went in (line
// feeds dropped), and nothing in a value runs.
TEST(SettingValueTest, SavedFileReadsBackLiterallyInAShell) {
  const std::vector<std::string> texts = {
      "it's",
      "",
      "a\nb",
      "'; touch /tmp/ap-settings-pwned; '",
      "$(touch /tmp/ap-settings-pwned)",
      "`touch /tmp/ap-settings-pwned`",
      "\"'\"'\"",
      "\\'\\",
      "end\\",
      "  spaces  ",
      "#hash",
      "a=b; c",
      "\xff\xfe multi-byte \xc3\xa9",
  };
  std::string dir_template =
      base::GetTempDir().string() + "/apsettings_test.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir_template.data()));
  const std::string dir = dir_template;
  const std::string path = dir + "/settings";
  stavro::KeyValueStore settings;
  for (size_t i = 0; i < texts.size(); ++i)
    SetStringSetting(&settings, "SETTING_T" + std::to_string(i), texts[i]);
  ASSERT_TRUE(SaveSettings(settings, path));

  for (size_t i = 0; i < texts.size(); ++i) {
    std::string output;
    EXPECT_TRUE(RunShell(
        ". '" + path + "'\nprintf %s \"$SETTING_T" + std::to_string(i) + "\"\n",
        &output));
    std::string expected = texts[i];
    expected.erase(std::remove(expected.begin(), expected.end(), '\n'),
                   expected.end());
    EXPECT_EQ(expected, output) << "text " << i;
  }
  EXPECT_NE(0, access("/tmp/ap-settings-pwned", F_OK));

  stavro::KeyValueStore loaded;
  LoadSettings(&loaded, path);
  EXPECT_TRUE(loaded == settings);
  unlink(path.c_str());
  rmdir(dir.c_str());
}

TEST(SettingsFileTest, MissingFileLoadsEmpty) {
  stavro::KeyValueStore settings;
  LoadSettings(&settings, "/nonexistent/settings");
  EXPECT_TRUE(settings.IsEmpty());
  std::string value;
  EXPECT_FALSE(GetSetting(settings, "SETTING_UPNP_ENABLED", &value));
}

// ---- Shared predicates and derived addresses.

TEST(NetworkPrefixTest, UpToTheLastDot) {
  std::string prefix = "untouched";
  EXPECT_TRUE(GetNetworkPrefix("192.168.86.1", &prefix));
  EXPECT_EQ("192.168.86.", prefix);
  EXPECT_TRUE(GetNetworkPrefix("10.0.0.1", &prefix));
  EXPECT_EQ("10.0.0.", prefix);
  EXPECT_TRUE(GetNetworkPrefix("abc.def", &prefix));
  EXPECT_EQ("abc.", prefix);
  prefix = "untouched";
  EXPECT_FALSE(GetNetworkPrefix("localhost", &prefix));
  EXPECT_EQ("untouched", prefix);
}

TEST(PassphraseTest, PrintableAsciiOfEightToSixtyThree) {
  EXPECT_TRUE(IsValidPassphrase(std::string(8, 'a')));
  EXPECT_TRUE(IsValidPassphrase(std::string(63, '~')));
  EXPECT_TRUE(IsValidPassphrase("with spaces"));
  EXPECT_FALSE(IsValidPassphrase(std::string(7, 'a')));
  EXPECT_FALSE(IsValidPassphrase(std::string(64, 'a')));
  EXPECT_FALSE(IsValidPassphrase(std::string(64, 'f')));  // A hex key.
  EXPECT_FALSE(IsValidPassphrase("tab\there1"));
  EXPECT_FALSE(IsValidPassphrase("del\x7fhere1"));
  EXPECT_FALSE(IsValidPassphrase("high\x80here1"));
}

MacAddress Mac(const std::string& text) {
  MacAddress mac;
  CHECK(MacAddress::ParseFromString(text, &mac));
  return mac;
}

TEST(DeriveMacAddressTest, SetsLocalBitAndOffset) {
  struct Case {
    const char* base;
    int offset;
    const char* derived;
  } cases[] = {
      {"00:11:22:33:44:55", 0, "02:11:22:33:44:54"},
      {"00:11:22:33:44:55", 1, "02:11:22:33:44:55"},
      {"00:11:22:33:44:55", 2, "02:11:22:33:44:56"},
      {"00:11:22:33:44:55", 3, "02:11:22:33:44:57"},
      {"0c:00:00:00:00:03", 2, "0e:00:00:00:00:02"},
      {"ff:ff:ff:ff:ff:ff", 0, "ff:ff:ff:ff:ff:fc"},
  };
  for (const Case& c : cases) {
    MacAddress derived;
    DeriveMacAddress(Mac(c.base), c.offset, &derived);
    EXPECT_EQ(c.derived, derived.ToString()) << c.base << " + " << c.offset;
  }
}

TEST(DeriveMacAddressDeathTest, RefusesBadOffsetOrBase) {
  MacAddress out;
  EXPECT_DEATH(DeriveMacAddress(Mac("00:11:22:33:44:55"), 4, &out),
               "offset == offset & 0x03");
  EXPECT_DEATH(DeriveMacAddress(MacAddress(), 0, &out),
               "byte_string.GetLength\\(\\) == 6u");
}

// ---- Refusals: each breaks one thing of a valid configuration.

// One key that each step always writes when it succeeds, by step number.
const char* const kStepKeys[] = {
    nullptr,
    "SETTING_DHCP_START",                                    // 1
    "SETTING_HOSTAPD_FORCE_RESTART",                         // 2
    "SETTING_BRIDGE_ADDRESS",                                // 3
    "SETTING_BRIDGE_MODE_ENABLED",                           // 4
    "SETTING_WAN_CONNECTION_TYPE",                           // 5
    "SETTING_ANONYMOUS_METRICS_COLLECTION_ENABLED",          // 6
    "SETTING_UPNP_ENABLED",                                  // 7
    "SETTING_BACKGROUND_DATA_COLLECTION_ENABLED",            // 8
    "SETTING_PORT_FORWARDING_ASSIGNMENTS",                   // 9
    "SETTING_PRIORITIZED_DEVICE_ENABLED",                    // 10
    "SETTING_TRAFFIC_ACCELERATION_ENABLED",                  // 11
    "SETTING_LAN_DISABLED",                                  // 12
    "SETTING_FQ_CODEL_ENABLED",                              // 13
    "SETTING_IPV6_ENABLED",                                  // 14
    "SETTING_WAN_INTERFACE",                                 // 15
    "SETTING_GUEST_BRIDGE_ADDRESS",                          // 16
    "SETTING_MEASURED_WAN_SPEED_UPSTREAM_BYTES_PER_SECOND",  // 17
    "SETTING_MESH_NETWORK_ENABLED",                          // 18
    "SETTING_EXPERIMENTAL_DNS_ENABLED",                      // 19
    "SETTING_BLOCKED_STATIONS",                              // 20
    "SETTING_GROUP_MEMBER",                                  // 21
    "SETTING_GROUP_SETUP_SSID",                              // 22
    "SETTING_GROUP_GUEST_ENABLED",                           // 23
    "SETTING_DNS_OVERRIDE",                                  // 24
};

struct Refusal {
  const char* name;
  std::function<void(DeviceConfiguration*, RuntimeState*)> mutate;
  int failing_step;
  // Empty: the step fails without a message.
  const char* warning;
};

const Refusal kRefusals[] = {
    {"MissingLocalNetwork",
     [](DeviceConfiguration* c, RuntimeState*) { c->clear_local_network(); }, 1,
     "Failed to configure DHCP: invalid IP configuration"},
    {"LanAddressWithoutDot",
     [](DeviceConfiguration* c, RuntimeState*) {
       c->mutable_local_network()->set_ip_address("localhost");
     },
     1, "Invalid IP address: localhost"},
    {"GuestAddressWithoutDot",
     [](DeviceConfiguration* c, RuntimeState*) {
       c->mutable_guest_network()->set_enabled(false);
       c->mutable_guest_network()->set_ip_address("guest");
     },
     1, "Invalid Guest IP address: guest"},
    {"MissingDhcpSection",
     [](DeviceConfiguration* c, RuntimeState*) { c->clear_dhcp(); }, 1, ""},
    {"DhcpRangeStartsAtZero",
     [](DeviceConfiguration* c, RuntimeState*) {
       c->mutable_dhcp()->set_pool_begin(0);
     },
     1, "No valid DHCP range in router settings"},
    {"DhcpRangeEmpty",
     [](DeviceConfiguration* c, RuntimeState*) {
       c->mutable_dhcp()->set_pool_begin(10);
       c->mutable_dhcp()->set_pool_end(10);
     },
     1, "No valid DHCP range in router settings"},
    {"DhcpRangePast255",
     [](DeviceConfiguration* c, RuntimeState*) {
       c->mutable_dhcp()->set_pool_end(256);
     },
     1, "No valid DHCP range in router settings"},
    {"DhcpRangeWithoutEnd",
     [](DeviceConfiguration* c, RuntimeState*) {
       c->mutable_dhcp()->clear_pool_end();
     },
     1, "No valid DHCP range in router settings"},
    {"ReservationWithThreePartAddress",
     [](DeviceConfiguration* c, RuntimeState*) {
       auto* r = c->add_dhcp_reservation();
       r->set_mac_address("aa:bb:cc:dd:ee:ff");
       r->set_ip_address("192.168.86");
     },
     1, ""},
    {"ReservationWithFiveByteMac",
     [](DeviceConfiguration* c, RuntimeState*) {
       auto* r = c->add_dhcp_reservation();
       r->set_mac_address("aa:bb:cc:dd:ee");
       r->set_ip_address("192.168.86.50");
     },
     1, ""},
    {"OversizedSsid",
     [](DeviceConfiguration* c, RuntimeState*) {
       c->mutable_wireless_network()->set_ssid(std::string(33, 's'));
     },
     2, "SSID is an invalid length"},
    {"EmptySsid",
     [](DeviceConfiguration* c, RuntimeState*) {
       c->mutable_wireless_network()->set_ssid("");
     },
     2, "SSID is an invalid length"},
    {"PassphraseWithControlByte",
     [](DeviceConfiguration* c, RuntimeState*) {
       c->mutable_wireless_network()->set_primary_psk("correct\thorse");
     },
     2, "Security passphrase is invalid"},
    {"PassphraseOf64HexDigits",
     [](DeviceConfiguration* c, RuntimeState*) {
       c->mutable_wireless_network()->set_primary_psk(std::string(32, 'a') +
                                                      std::string(32, '0'));
     },
     2, "Security passphrase is invalid"},
    {"OversizedSsid5000Mhz",
     [](DeviceConfiguration* c, RuntimeState*) {
       c->mutable_wireless_network()->set_ssid_5000mhz(std::string(33, 'f'));
     },
     2, "SSID for 5GHz channel is an invalid length"},
    {"Invalid2400MhzChannel",
     [](DeviceConfiguration* c, RuntimeState*) {
       auto* channel = c->mutable_wireless_network()->add_channel_2400mhz();
       channel->set_number(15);
       channel->set_ht_capabilities(WirelessNetwork_Channel::HT_20);
     },
     2, "Invalid 2400mhz channel: channel 15 (2.4 GHz, HT_20)"},
    {"Unspecified2400MhzHtCapability",
     [](DeviceConfiguration* c, RuntimeState*) {
       c->mutable_wireless_network()->add_channel_2400mhz()->set_number(6);
     },
     2, ""},
    {"Invalid5000MhzChannel",
     [](DeviceConfiguration* c, RuntimeState*) {
       auto* channel = c->mutable_wireless_network()->add_channel_5000mhz();
       channel->set_number(116);
       channel->set_ht_capabilities(WirelessNetwork_Channel::HT_40_PLUS);
     },
     2, "Invalid 5000mhz channel: channel 116 (5 GHz, HT_40_PLUS)"},
    {"GuestSsidEqualTo5000MhzSsid",
     [](DeviceConfiguration* c, RuntimeState*) {
       c->mutable_wireless_network()->set_ssid_5000mhz("Harbor Guests");
     },
     2, "Guest network SSID cannot match non-guest SSID"},
    {"GuestSsidEqualToSsid",
     [](DeviceConfiguration* c, RuntimeState*) {
       c->mutable_guest_network()->set_ssid("Harbor Home");
     },
     2, "Guest network SSID cannot match non-guest SSID"},
    {"GuestSsidMissing",
     [](DeviceConfiguration* c, RuntimeState*) {
       c->mutable_guest_network()->clear_ssid();
     },
     2, "Guest network SSID is invalid"},
    {"GuestPskInvalid",
     [](DeviceConfiguration* c, RuntimeState*) {
       c->mutable_guest_network()->set_psk("short");
     },
     2, "Guest network PSK is invalid"},
    {"GuestPskEqualToPrimaryPsk",
     [](DeviceConfiguration* c, RuntimeState*) {
       c->mutable_guest_network()->set_psk("correct horse");
     },
     2, "Guest network PSK cannot match non-guest PSK"},
    {"BridgeMaskOfThreeParts",
     [](DeviceConfiguration* c, RuntimeState*) {
       c->mutable_local_network()->set_netmask("255.255.255");
     },
     3, "Could not convert address or mask"},
    {"StaticAddressOnBroadcastAddress",
     [](DeviceConfiguration* c, RuntimeState*) {
       auto* wan = c->mutable_wan();
       wan->set_connection_type(Wan::CONNECTION_TYPE_STATIC);
       wan->mutable_static_configuration()->set_ip_address("192.168.1.255");
       wan->mutable_static_configuration()->set_netmask("255.255.255.0");
       wan->mutable_static_configuration()->set_gateway("192.168.1.1");
     },
     5, "Static IP address cannot be a broadcast address"},
    {"StaticWithoutGateway",
     [](DeviceConfiguration* c, RuntimeState*) {
       auto* wan = c->mutable_wan();
       wan->set_connection_type(Wan::CONNECTION_TYPE_STATIC);
       wan->mutable_static_configuration()->set_ip_address("192.168.1.254");
       wan->mutable_static_configuration()->set_netmask("255.255.255.0");
     },
     5, "Invalid static IP configuration"},
    {"PortForwardToThreePartAddress",
     [](DeviceConfiguration* c, RuntimeState*) {
       auto* rule = c->add_port_forwarding();
       rule->set_forward_tcp(true);
       rule->set_lan_ip_address("192.168.86");
     },
     9, ""},
    {"PrioritizedDeviceWithoutMac",
     [](DeviceConfiguration* c, RuntimeState*) {
       c->mutable_prioritized_device()->set_expiration_time(-1);
     },
     10, "Missing mac address or expiration time"},
    {"PrioritizedDeviceWithBadMac",
     [](DeviceConfiguration* c, RuntimeState*) {
       c->mutable_prioritized_device()->set_mac_address("not a mac");
       c->mutable_prioritized_device()->set_expiration_time(-1);
     },
     10, ""},
    {"PrioritizedDeviceExpiringBeforeNever",
     [](DeviceConfiguration* c, RuntimeState*) {
       c->mutable_prioritized_device()->set_mac_address("aabbccddeeff");
       c->mutable_prioritized_device()->set_expiration_time(-2);
     },
     10, "Invalid expiration time"},
    {"GuestNetworkInBridgeMode",
     [](DeviceConfiguration* c, RuntimeState*) {
       c->set_enable_bridge_mode(true);
     },
     16, "Guest network cannot be enabled in bridge mode"},
    {"BlockedStationWithBadMac",
     [](DeviceConfiguration* c, RuntimeState*) {
       c->add_blocked_station()->set_mac_address("aa:bb");
     },
     20, "Invalid mac address"},
    {"BlockedStationExpiringAtZero",
     [](DeviceConfiguration* c, RuntimeState*) {
       auto* station = c->add_blocked_station();
       station->set_mac_address("aabbccddeeff");
       station->set_expiration_time(0);
     },
     20, "Invalid expiration time"},
    {"FutureBlockedStationStartingAtZero",
     [](DeviceConfiguration* c, RuntimeState*) {
       auto* station = c->add_future_blocked_station();
       station->set_mac_address("aabbccddeeff");
       station->set_start_time(0);
       station->set_expiration_time(-1);
     },
     20, "Invalid start time"},
    {"FutureBlockedStationExpiringBeforeNever",
     [](DeviceConfiguration* c, RuntimeState*) {
       auto* station = c->add_future_blocked_station();
       station->set_mac_address("aabbccddeeff");
       station->set_start_time(1700000000);
       station->set_expiration_time(-5);
     },
     20, "Invalid expiration time"},
    {"StationModeWithWirelessLanEnabled",
     [](DeviceConfiguration*, RuntimeState* s) {
       s->set_enable_station_mode(true);
       s->set_disable_wireless_lan(false);
     },
     22, "Station mode cannot run with wireless LAN"},
};

class RefusalTest : public SettingsConverterTest,
                    public testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, FailsWithItsWarningAndStopsLaterSteps) {
  const Refusal& refusal = GetParam();
  DeviceConfiguration configuration = ValidConfiguration();
  RuntimeState state;
  state.set_wan_interface("wan0");

  // The unbroken configuration converts.
  {
    stavro::KeyValueStore settings;
    ASSERT_TRUE(converter_.Convert(configuration, state, &settings));
  }

  refusal.mutate(&configuration, &state);
  stavro::KeyValueStore settings;
  logging::ScopedLogCapture log;
  std::string reason = "unset";
  EXPECT_FALSE(converter_.Convert(configuration, state, &settings, &reason));

  std::vector<std::string> warnings;
  for (const auto& record : log.records()) {
    if (record.severity == logging::LOGGING_WARNING)
      warnings.push_back(record.message);
  }
  if (refusal.warning[0] == '\0') {
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    EXPECT_EQ("", reason);
  } else {
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(0u, warnings.front().find(refusal.warning)) << warnings.front();
    // The caller gets the refusal itself, the last word of the step; bytes
    // of a message in it are written as hex, never raw.
    EXPECT_EQ(warnings.back(), reason);
    for (char c : reason) {
      EXPECT_TRUE(c >= 0x20 && c < 0x7f) << reason;
    }
  }
  for (int step = 1; step < static_cast<int>(std::size(kStepKeys)); ++step) {
    if (step < refusal.failing_step) {
      EXPECT_TRUE(settings.HasKey(kStepKeys[step])) << kStepKeys[step];
    } else if (step > refusal.failing_step) {
      EXPECT_FALSE(settings.HasKey(kStepKeys[step])) << kStepKeys[step];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusalTest, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal>& info) {
                           return std::string(info.param.name);
                         });

// ---- Behaviour beyond the golden files.

TEST_F(SettingsConverterTest, DisabledGuestNetworkIsNotValidated) {
  DeviceConfiguration configuration = ValidConfiguration();
  configuration.mutable_guest_network()->set_enabled(false);
  configuration.mutable_guest_network()->set_ssid("Harbor Home");
  configuration.mutable_guest_network()->set_psk("x");
  stavro::KeyValueStore settings;
  ASSERT_TRUE(converter_.Convert(configuration, RuntimeState(), &settings));
  EXPECT_EQ("0", Get(settings, "SETTING_GUEST_ENABLED"));
  EXPECT_EQ("<absent>", Get(settings, "SETTING_GUEST_SSID"));
  EXPECT_EQ("<absent>", Get(settings, "SETTING_GUEST_SHARED_STATIONS"));
}

TEST_F(SettingsConverterTest, LeafWithoutGroupGuestSilentlyDropsGuest) {
  DeviceConfiguration configuration = ValidConfiguration();
  configuration.mutable_mesh_network()->set_enabled(true);
  configuration.set_enable_group_guest(false);
  // Bridge mode is forced on a leaf, so the bridge-mode test does not apply.
  configuration.set_enable_bridge_mode(true);
  stavro::KeyValueStore settings;
  logging::ScopedLogCapture log;
  ASSERT_TRUE(converter_.Convert(configuration, RuntimeState(), &settings));
  EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                           "Silently disabling guest networking on leaf"));
  EXPECT_EQ("0", Get(settings, "SETTING_GUEST_ENABLED"));
  EXPECT_EQ("1", Get(settings, "SETTING_BRIDGE_MODE_ENABLED"));
  EXPECT_EQ("<absent>", Get(settings, "SETTING_GUEST_SSID"));

  // With group guest on, the leaf offers the guest network.
  configuration.set_enable_group_guest(true);
  settings.Clear();
  ASSERT_TRUE(converter_.Convert(configuration, RuntimeState(), &settings));
  EXPECT_EQ("1", Get(settings, "SETTING_GUEST_ENABLED"));
  EXPECT_EQ("'Harbor Guests'", Get(settings, "SETTING_GUEST_SSID"));
}

TEST_F(SettingsConverterTest, BridgeNetworkAndPrefixFollowTheMask) {
  struct Case {
    const char* address;
    const char* mask;
    const char* network;
    const char* prefix;
  } cases[] = {
      {"10.1.2.3", "255.255.0.0", "'10.1.0.0'", "16"},
      {"192.168.86.1", "255.255.255.255", "'192.168.86.1'", "32"},
      {"192.168.86.1", "0.0.0.0", "'0.0.0.0'", "0"},
  };
  for (const Case& c : cases) {
    DeviceConfiguration configuration = ValidConfiguration();
    configuration.mutable_local_network()->set_ip_address(c.address);
    configuration.mutable_local_network()->set_netmask(c.mask);
    stavro::KeyValueStore settings;
    ASSERT_TRUE(converter_.Convert(configuration, RuntimeState(), &settings))
        << c.mask;
    EXPECT_EQ(c.network, Get(settings, "SETTING_BRIDGE_NETWORK")) << c.mask;
    EXPECT_EQ(c.prefix, Get(settings, "SETTING_BRIDGE_PREFIX")) << c.mask;
  }
  // A mask with holes has no prefix length: refused, not written as -1.
  DeviceConfiguration configuration = ValidConfiguration();
  configuration.mutable_local_network()->set_netmask("255.0.255.0");
  stavro::KeyValueStore settings;
  EXPECT_FALSE(converter_.Convert(configuration, RuntimeState(), &settings));
}

TEST_F(SettingsConverterTest, BoundaryLengthsAreAccepted) {
  DeviceConfiguration configuration = ValidConfiguration();
  configuration.mutable_wireless_network()->set_ssid(std::string(32, 's'));
  configuration.mutable_wireless_network()->set_ssid_5000mhz(
      std::string(32, 'f'));
  configuration.mutable_wireless_network()->set_primary_psk(
      std::string(63, 'p'));
  configuration.mutable_guest_network()->set_psk(std::string(8, 'g'));
  configuration.mutable_dhcp()->set_pool_begin(1);
  configuration.mutable_dhcp()->set_pool_end(255);
  stavro::KeyValueStore settings;
  ASSERT_TRUE(converter_.Convert(configuration, RuntimeState(), &settings));
  EXPECT_EQ("'192.168.86.1'", Get(settings, "SETTING_DHCP_START"));
  EXPECT_EQ("'192.168.86.255'", Get(settings, "SETTING_DHCP_END"));

  // A multi-byte character counts by its bytes: 16 two-byte characters fit,
  // one more does not.
  std::string wide;
  for (int i = 0; i < 16; ++i) wide += "\xc3\xa9";
  configuration.mutable_wireless_network()->set_ssid(wide);
  settings.Clear();
  EXPECT_TRUE(converter_.Convert(configuration, RuntimeState(), &settings));
  configuration.mutable_wireless_network()->set_ssid(wide + "x");
  settings.Clear();
  EXPECT_FALSE(converter_.Convert(configuration, RuntimeState(), &settings));
}

TEST_F(SettingsConverterTest, DnsOverrideOnlyWhenAsked) {
  DeviceConfiguration configuration = ValidConfiguration();
  RuntimeState state;
  state.add_upstream_name_server("192.0.2.1");
  state.add_upstream_name_server("192.0.2.2");
  stavro::KeyValueStore settings;
  ASSERT_TRUE(converter_.Convert(configuration, state, &settings));
  EXPECT_EQ("''", Get(settings, "SETTING_DNS_OVERRIDE"));

  state.set_override_auto(true);
  settings.Clear();
  ASSERT_TRUE(converter_.Convert(configuration, state, &settings));
  EXPECT_EQ("'192.0.2.1,192.0.2.2'", Get(settings, "SETTING_DNS_OVERRIDE"));

  state.clear_upstream_name_server();
  settings.Clear();
  ASSERT_TRUE(converter_.Convert(configuration, state, &settings));
  EXPECT_EQ("''", Get(settings, "SETTING_DNS_OVERRIDE"));
}

TEST_F(SettingsConverterTest, GroupSetupNetworkNeedsBothCredentials) {
  DeviceConfiguration configuration = ValidConfiguration();
  configuration.mutable_group_setup_network()->set_ssid("group-setup");
  RuntimeState state;
  state.set_enable_group_setup_network(true);
  stavro::KeyValueStore settings;
  ASSERT_TRUE(converter_.Convert(configuration, state, &settings));
  EXPECT_EQ("0", Get(settings, "SETTING_GROUP_SETUP_NETWORK_ENABLED"));

  configuration.mutable_group_setup_network()->set_psk("group-pass");
  settings.Clear();
  ASSERT_TRUE(converter_.Convert(configuration, state, &settings));
  EXPECT_EQ("1", Get(settings, "SETTING_GROUP_SETUP_NETWORK_ENABLED"));
}

TEST_F(SettingsConverterTest, SetupCountsPresenceNotContent) {
  // A present but empty primary passphrase completes set-up, and the empty
  // passphrase is then refused.
  DeviceConfiguration configuration = ValidConfiguration();
  configuration.mutable_wireless_network()->set_primary_psk("");
  stavro::KeyValueStore settings;
  logging::ScopedLogCapture log;
  EXPECT_FALSE(converter_.Convert(configuration, RuntimeState(), &settings));
  EXPECT_TRUE(log.Contains("Security passphrase is invalid"));
  EXPECT_EQ("0", Get(settings, "SETTING_SETUP_NETWORK_ACTIVE"));
}

TEST_F(SettingsConverterTest, UnparseableSharedStationSharesNothing) {
  DeviceConfiguration configuration = ValidConfiguration();
  configuration.mutable_guest_network()->add_shared_station()->set_mac_address(
      "garbage");
  configuration.mutable_guest_network()->add_shared_station()->set_mac_address(
      "0a1b2c3d4e5f");
  RuntimeState state;
  auto* bad_lease = state.add_dhcp_lease();
  bad_lease->set_mac_address("zz");
  bad_lease->set_ip_address("192.168.86.9");
  auto* lease = state.add_dhcp_lease();
  lease->set_mac_address("0a1b2c3d4e5f");
  lease->set_ip_address("not-an-address");
  stavro::KeyValueStore settings;
  ASSERT_TRUE(converter_.Convert(configuration, state, &settings));
  // The matching lease holds no IPv4 address, and the search ends there.
  EXPECT_EQ("''", Get(settings, "SETTING_GUEST_SHARED_STATIONS"));
}

// Under the rules in force a channel is permitted when all it occupies (the
// primary 20 MHz widened by its HT or VHT width) lies inside them; adjacent
// rules count as one. One outside them converts as automatic selection.
TEST_F(SettingsConverterTest, ChannelWidthsAgainstTheRegulatoryRules) {
  using Channel = WirelessNetwork_Channel;
  using Band = SettingsConverter::Band;
  // The US rules.
  converter_.set_permitted_ranges(
      {{2402, 2472}, {5170, 5250}, {5250, 5330}, {5490, 5730}, {5735, 5835}});
  struct Case {
    Band band;
    int number;
    Channel::HtCapabilities ht;
    Channel::VhtWidth width;
    int centre_0;
    int centre_1;
    bool outside;
  } cases[] = {
      {Band::k2400Mhz, 11, Channel::HT_20, Channel::WIDTH_UNSPECIFIED, 0, 0,
       false},
      {Band::k2400Mhz, 11, Channel::HT_40_MINUS, Channel::WIDTH_UNSPECIFIED, 0,
       0, false},
      {Band::k2400Mhz, 11, Channel::HT_40_PLUS, Channel::WIDTH_UNSPECIFIED, 0,
       0, true},
      {Band::k2400Mhz, 1, Channel::HT_40_PLUS, Channel::WIDTH_UNSPECIFIED, 0, 0,
       false},
      {Band::k2400Mhz, 1, Channel::HT_40_MINUS, Channel::WIDTH_UNSPECIFIED, 0,
       0, true},
      {Band::k2400Mhz, 14, Channel::HT_20, Channel::WIDTH_UNSPECIFIED, 0, 0,
       true},
      {Band::k5000Mhz, 165, Channel::HT_20, Channel::WIDTH_UNSPECIFIED, 0, 0,
       false},
      {Band::k5000Mhz, 165, Channel::HT_40_PLUS, Channel::WIDTH_UNSPECIFIED, 0,
       0, true},
      // Its primary 20 MHz is permitted, the 40 MHz above it crosses a gap.
      {Band::k5000Mhz, 144, Channel::HT_40_PLUS, Channel::WIDTH_UNSPECIFIED, 0,
       0, true},
      {Band::k5000Mhz, 144, Channel::HT_40_MINUS, Channel::WIDTH_80_MHZ, 138, 0,
       false},
      {Band::k5000Mhz, 149, Channel::HT_40_PLUS, Channel::WIDTH_80_MHZ, 155, 0,
       false},
      // Across two adjacent rules.
      {Band::k5000Mhz, 36, Channel::HT_40_PLUS, Channel::WIDTH_160_MHZ, 50, 0,
       false},
      {Band::k5000Mhz, 149, Channel::HT_40_PLUS, Channel::WIDTH_160_MHZ, 163, 0,
       true},
      {Band::k5000Mhz, 36, Channel::HT_40_PLUS, Channel::WIDTH_80_PLUS_80_MHZ,
       42, 155, false},
      {Band::k5000Mhz, 36, Channel::HT_40_PLUS, Channel::WIDTH_80_PLUS_80_MHZ,
       42, 171, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.number) + " " +
                 WirelessNetwork_Channel_HtCapabilities_Name(c.ht) + " " +
                 WirelessNetwork_Channel_VhtWidth_Name(c.width) + " " +
                 std::to_string(c.centre_0) + "/" + std::to_string(c.centre_1));
    DeviceConfiguration configuration = ValidConfiguration();
    WirelessNetwork* wireless = configuration.mutable_wireless_network();
    Channel* channel = c.band == Band::k2400Mhz
                           ? wireless->add_channel_2400mhz()
                           : wireless->add_channel_5000mhz();
    channel->set_number(c.number);
    channel->set_ht_capabilities(c.ht);
    if (c.width != Channel::WIDTH_UNSPECIFIED) {
      channel->set_vht_width(c.width);
      channel->set_vht_center_frequency_0(c.centre_0);
      channel->set_vht_center_frequency_1(c.centre_1);
    }
    EXPECT_EQ(c.outside, converter_.ChannelOutsideRules(configuration, c.band));

    stavro::KeyValueStore settings;
    ASSERT_TRUE(converter_.Convert(configuration, RuntimeState(), &settings));
    const std::string expected = !c.outside ? std::to_string(c.number)
                                 : c.band == Band::k2400Mhz ? "0"
                                                            : "36";
    EXPECT_EQ(expected, Get(settings, c.band == Band::k2400Mhz
                                          ? "SETTING_2400_MHZ_CHANNEL"
                                          : "SETTING_5000_MHZ_CHANNEL"));
    DeviceConfiguration radio = configuration;
    EXPECT_EQ(c.outside, converter_.UsePermittedChannels(&radio));
    EXPECT_EQ(c.outside ? 0 : 1,
              c.band == Band::k2400Mhz
                  ? radio.wireless_network().channel_2400mhz_size()
                  : radio.wireless_network().channel_5000mhz_size());
  }
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
