// Feeds arbitrary parameter dictionaries to the controller's cloud command
// handlers, each on a copy of a configuration that holds a little of
// everything (blocked stations, reservations, port forwards, a group), and
// checks that no handler crashes, that what a handler accepts still meets
// the limits the handlers enforce, and that the settings converter and the
// cloud-state keys take the result or refuse it cleanly.
//
// Input: one byte choosing the command, one byte of flags (bit 0: bridge
// mode on, bit 1: mesh on, bit 2: DNS over HTTPS, bit 3: channel 149
// allowed), then the parameter dictionary in the form Dictionary() reads
// below; every byte string is a valid input.
//
// The factory-reset command reads no parameters and only emits an Upstart
// event, so it is left out. Bridge mode is enabled without a bus, so that
// command's connection-manager check is always "unreachable".

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/common/station_map.h"
#include "ap-daemons/controller/configuration.h"
#include "ap-daemons/controller/settings_converter.h"
#include "ap-daemons/controller/settings_test_support.h"
#include "ap-daemons/controller/zeq_command.h"
#include "ap/common/cloud_state.h"
#include "ap/common/mac_address.h"
#include "fuzz/quiet_logging.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/stavro/key_value_store.h"

namespace quorvane {
namespace ap {
namespace {

using stavro::Any;
using stavro::VariantDictionary;

const char* const kCommands[] = {
    "_apConfiguration._setBridgeMode",
    "_apConfiguration._configureBridgeMode",
    "_apConfiguration._configurePrimaryPskNetwork",
    "_apConfiguration._configureSecondaryPskNetwork",
    "_apConfiguration._configureAnonymousMetricsCollection",
    "_apConfiguration._configureUpnp",
    "_apConfiguration._configureDns",
    "_apConfiguration._configureDhcpReservation",
    "_apConfiguration._configurePortForwarding",
    "_apConfiguration._configurePrioritizedDevice",
    "_apConfiguration._configureRrm",
    "_apConfiguration._configureBackgroundDataCollection",
    "_apConfiguration._configureRadios",
    "_apConfiguration._configureTrafficAcceleration",
    "_apConfiguration._configureLighting",
    "_apConfiguration._configureIpv6",
    "_apConfiguration._configureDefaultPrioritizedDevice",
    "_apConfiguration._configureBandSteering",
    "_apConfiguration._configureGuestNetwork",
    "_apConfiguration._configureMeshNetwork",
    "_apConfiguration._configureFeatures",
    "_apConfiguration._enableFeature",
    "_apConfiguration._disableFeature",
    "_apConfiguration._configureBlockedStations",
    "_apConfiguration._configureGroupSetupNetwork",
    "_apConfiguration._configureGroup",
    "_apConfiguration._configureFutureBlockedStations",
};

// Every parameter key the handlers read, and one no handler knows.
const char* const kKeys[] = {
    "_enabled",
    "_ssid",
    "_psk",
    "_id",
    "_ipAddress",
    "_expireTimeInSecondsSinceEpoch",
    "_startTimeInSecondsSinceEpoch",
    "_durationInSeconds",
    "_stations",
    "_groupId",
    "_children",
    "_wanStartPort",
    "_wanEndPort",
    "_tcp",
    "_udp",
    "_lanIpAddress",
    "_lanStartPort",
    "_mode",
    "_servers",
    "_name",
    "_enabledFeatures",
    "_intensity",
    "_enableAutomaticIntensity",
    "_sharedStations",
    "_welcomeMat",
    "_welcomeMatProperties",
    "_title",
    "_introductionText",
    "_photoUrl",
    "_ieee80211Channel",
    "_channel",
    "_htCapab",
    "_vhtOperChwidth",
    "_vhtOperCentrFreqSeg0Idx",
    "_vhtOperCentrFreqSeg1Idx",
    "_rootNode",
    "_unknown",
};

// Identifiers with the salt "SALT" of 0a:1b:2c:3d:4e:5f (in the station map)
// and of aa:bb:cc:dd:ee:ff (blocked, not in the map).
const char kKnownId[] =
    "EDB8D3FCF57500356FD6B5654D425117A28A2C2264F9EFD104D58414F5857A8A";
const char kDroppedId[] =
    "FB353B2B9C674D112C97F1E81BF22F63A7C71ED5902AD25D259D9EE4666FB3A9";

const char* const kTexts[] = {
    kKnownId,
    kDroppedId,
    "",
    "192.168.86.20",
    "192.168.86.30",
    "not an ip",
    "custom",
    "Custom",
    "automatic",
    "dhcp",
    "BandSteering",
    "ExperimentalDNSOverHttps",
    "MeshStats",
    "StationModeRecovery",
    "ht20",
    "ht40_plus",
    "width_80_mhz",
    "unspecified",
    "Harbor",
    "long enough psk",
};

const int32_t kNumbers[] = {0,   1,    -1,  -2,         100,
                            101, 36,   149, 65535,      65536,
                            300, 8080, 80,  2147483647, -2147483647 - 1};

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  int32_t Number() {
    const uint8_t choice = Byte();
    if (choice < 0x80) return kNumbers[choice % std::size(kNumbers)];
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | Byte();
    return static_cast<int32_t>(value);
  }
  std::string Text() {
    const uint8_t choice = Byte();
    if (choice < 0xc0) return kTexts[choice % std::size(kTexts)];
    std::string text;
    for (size_t length = Byte() % 16; length > 0; --length) {
      text.push_back(static_cast<char>(Byte()));
    }
    return text;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

VariantDictionary Dictionary(Reader* reader, int depth);

Any Value(Reader* reader, int depth) {
  switch (reader->Byte() % 7) {
    case 0:
      return Any(static_cast<bool>(reader->Byte() & 1));
    case 1:
      return Any(reader->Number());
    case 2:
      return Any(reader->Text());
    case 3: {
      std::vector<std::string> texts;
      for (int count = reader->Byte() % 4; count > 0; --count) {
        texts.push_back(reader->Text());
      }
      return Any(std::move(texts));
    }
    case 4:
      return Any(Dictionary(reader, depth + 1));
    case 5: {
      std::vector<VariantDictionary> list;
      for (int count = reader->Byte() % 4; count > 0; --count) {
        list.push_back(Dictionary(reader, depth + 1));
      }
      return Any(std::move(list));
    }
    default:
      // A type no handler reads.
      return Any(static_cast<int64_t>(reader->Number()));
  }
}

VariantDictionary Dictionary(Reader* reader, int depth) {
  VariantDictionary dictionary;
  if (depth > 3) return dictionary;
  for (int count = reader->Byte() % 8; count > 0; --count) {
    const char* key = kKeys[reader->Byte() % std::size(kKeys)];
    dictionary[key] = Value(reader, depth);
  }
  return dictionary;
}

DeviceConfiguration BaseConfiguration() {
  DeviceConfiguration c;
  c.mutable_local_network()->set_ip_address("192.168.86.1");
  c.mutable_local_network()->set_netmask("255.255.255.0");
  c.mutable_wireless_network()->set_ssid("Harbor Home");
  c.mutable_wireless_network()->set_primary_psk("correct horse");
  c.mutable_dhcp()->set_pool_begin(20);
  c.mutable_dhcp()->set_pool_end(250);
  for (const char* address : {"AA:BB:CC:DD:EE:FF", "0a1b2c3d4e5f"}) {
    auto* blocked = c.add_blocked_station();
    blocked->set_mac_address(address);
    blocked->set_expiration_time(-1);
  }
  auto* future = c.add_future_blocked_station();
  future->set_mac_address("aabbccddeeff");
  future->set_start_time(100);
  future->set_expiration_time(200);
  auto* reservation = c.add_dhcp_reservation();
  reservation->set_mac_address("aabbccddeeff");
  reservation->set_ip_address("192.168.86.30");
  auto* rule = c.add_port_forwarding();
  rule->set_wan_start_port(100);
  rule->set_wan_end_port(200);
  rule->set_forward_tcp(true);
  rule->set_lan_ip_address("192.168.86.40");
  rule->set_lan_start_port(100);
  c.mutable_group()->set_id("group");
  c.mutable_group()->add_child()->set_mac_address("aabbccddeeff");
  return c;
}

// What every accepted command leaves true; a blocked-list command also
// leaves its list in address order, one entry per address.
void CheckLimits(const std::string& name, const DeviceConfiguration& c) {
  CHECK(c.port_forwarding_size() <= 300);
  CHECK(c.light_intensity() >= 0 && c.light_intensity() <= 100);
  const bool edited_blocked_list =
      name == "_apConfiguration._configureBlockedStations";
  for (int i = 0; edited_blocked_list && i + 1 < c.blocked_station_size();
       ++i) {
    MacAddress a, b;
    CHECK(MacAddress::ParseFromString(c.blocked_station(i).mac_address(), &a));
    CHECK(MacAddress::ParseFromString(c.blocked_station(i + 1).mac_address(),
                                      &b));
    CHECK(a < b) << "blocked list out of order or duplicated";
  }
  for (const auto& entry : c.blocked_station()) {
    CHECK(entry.expiration_time() == -1 || entry.expiration_time() > 0);
  }
  for (const auto& entry : c.future_blocked_station()) {
    CHECK(entry.start_time() >= 1);
  }
}

std::string* root_directory = nullptr;

void RemoveRootDirectory() {
  base::DeletePathRecursively(base::FilePath(*root_directory));
}

struct Fixture {
  Fixture() {
    fuzzing::QuietLogging();
    std::string root_template =
        base::GetTempDir().string() + "/apzeqfuzzXXXXXX";
    CHECK(mkdtemp(root_template.data()));
    root_directory = new std::string(root_template);
    atexit(RemoveRootDirectory);
    // The prioritized-device command writes its metrics sample below it.
    setenv("AP_FILESYSTEM_ROOT", root_template.c_str(), 1);
    const base::FilePath directory = base::FilePath(root_template) / "monitor";
    CHECK(base::CreateDirectory(directory));
    CHECK(base::WriteFile(directory / StationMap::kSaltFileName, "SALT"));
    StationList stations;
    stations.add_station()->set_mac_address("0a1b2c3d4e5f");
    CHECK(base::WriteFile(directory / StationMap::kStationMapFileName,
                          stations.SerializeAsString()));
    station_map = std::make_unique<StationMap>(directory.string());
    runner = std::make_unique<ZeqCommandRunner>(
        nullptr, &current,
        [this]() -> const RuntimeState& { return runtime_state; },
        station_map.get());
    converter = std::make_unique<SettingsConverter>(
        settings_test::MakeSetupNetwork(),
        settings_test::MakeInterfaceAddresses());
    base_configuration = BaseConfiguration();
  }

  base::MessageLoop loop;
  std::unique_ptr<StationMap> station_map;
  Configuration current;
  RuntimeState runtime_state;
  std::unique_ptr<ZeqCommandRunner> runner;
  std::unique_ptr<SettingsConverter> converter;
  DeviceConfiguration base_configuration;
};

}  // namespace
}  // namespace ap
}  // namespace quorvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::ap;
  static Fixture* fixture = new Fixture();
  Reader reader(data, size);
  const char* name = kCommands[reader.Byte() % std::size(kCommands)];
  const uint8_t flags = reader.Byte();
  const VariantDictionary parameters = Dictionary(&reader, 0);

  DeviceConfiguration* current =
      fixture->current.mutable_device_configuration();
  *current = fixture->base_configuration;
  current->set_enable_bridge_mode(flags & 1);
  current->mutable_mesh_network()->set_enabled(flags & 2);
  if (flags & 4) current->mutable_wan()->set_dns_type(Wan::DNS_TYPE_HTTPS);
  fixture->runtime_state.set_is_channel_149_allowed(flags & 8);

  ZeqCommand* command = fixture->runner->FindCommand(name);
  CHECK(command) << name;
  DeviceConfiguration copy = *current;
  if (!command->Execute(parameters, &copy)) return 0;
  CheckLimits(name, copy);

  // The apply's conversion takes it or refuses it; the cloud state of the
  // result can always be built.
  stavro::KeyValueStore settings;
  fixture->converter->Convert(copy, fixture->runtime_state, &settings);
  *current = copy;
  CloudState state;
  fixture->runner->AddState(&state);
  CHECK(!state.empty());
  return 0;
}
