// Feeds arbitrary configurations and runtime states to the settings converter
// and checks that every value it writes is a number or a quoted text that a
// shell reads back as exactly the text that went in, and that the settings
// file reads back as the same store.
//
// Input: one flag byte (bit 0: merge the configuration into a valid routed
// one, so the later steps are reached), two bytes of configuration length
// (little endian), the serialized configuration, then the serialized runtime
// state.

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <string>

#include "ap-daemons/common/setup_network.h"
#include "ap-daemons/controller/settings_converter.h"
#include "ap-daemons/controller/settings_test_support.h"
#include "fuzz/quiet_logging.h"
#include "platform/base/logging.h"
#include "platform/stavro/key_value_store.h"

namespace quorvane {
namespace ap {
namespace {

bool IsNumber(const std::string& value) {
  size_t start = !value.empty() && value[0] == '-' ? 1 : 0;
  return value.size() > start &&
         value.find_first_not_of("0123456789", start) == std::string::npos;
}

std::string WithoutLineFeeds(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  return text;
}

void CheckText(const stavro::KeyValueStore& settings, const std::string& key,
               const std::string& source) {
  std::string value;
  if (!GetSetting(settings, key, &value)) return;
  std::string text;
  CHECK(settings_test::ReadShellQuotedText(value, &text)) << key;
  CHECK(text == WithoutLineFeeds(source)) << key;
}

DeviceConfiguration ValidBase() {
  DeviceConfiguration configuration;
  configuration.mutable_local_network()->set_ip_address("192.168.86.1");
  configuration.mutable_local_network()->set_netmask("255.255.255.0");
  configuration.mutable_wireless_network()->set_ssid("Harbor Home");
  configuration.mutable_wireless_network()->set_primary_psk("correct horse");
  configuration.mutable_dhcp()->set_pool_begin(20);
  configuration.mutable_dhcp()->set_pool_end(250);
  return configuration;
}

}  // namespace
}  // namespace ap
}  // namespace quorvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::ap;
  static const SettingsConverter* converter = [] {
    fuzzing::QuietLogging();
    return new SettingsConverter(settings_test::MakeSetupNetwork(),
                                 settings_test::MakeInterfaceAddresses());
  }();
  if (size < 3) return 0;
  const bool merge_into_base = data[0] & 1;
  const size_t config_size =
      std::min<size_t>(data[1] | (data[2] << 8), size - 3);
  const char* bytes = reinterpret_cast<const char*>(data) + 3;

  DeviceConfiguration configuration;
  if (merge_into_base) configuration = ValidBase();
  DeviceConfiguration parsed;
  if (!parsed.ParseFromArray(bytes, static_cast<int>(config_size))) return 0;
  configuration.MergeFrom(parsed);
  RuntimeState state;
  if (!state.ParseFromArray(bytes + config_size,
                            static_cast<int>(size - 3 - config_size))) {
    return 0;
  }

  stavro::KeyValueStore settings;
  converter->Convert(configuration, state, &settings);

  // Whatever the outcome, every written value has one of the three forms.
  for (const auto& entry : settings.GetEntries()) {
    std::string text;
    CHECK(IsNumber(entry.second) ||
          settings_test::ReadShellQuotedText(entry.second, &text))
        << entry.first;
  }

  const WirelessNetwork& wireless = configuration.wireless_network();
  const WirelessNetwork setup_network = settings_test::MakeSetupNetwork();
  const bool setup_active = IsSetupActive(configuration);
  CheckText(settings, "SETTING_2400_MHZ_SSID",
            setup_active ? setup_network.ssid() : wireless.ssid());
  CheckText(
      settings, "SETTING_PRIMARY_PSK",
      setup_active ? setup_network.primary_psk() : wireless.primary_psk());
  CheckText(settings, "SETTING_GUEST_SSID",
            configuration.guest_network().ssid());
  CheckText(settings, "SETTING_GUEST_PSK", configuration.guest_network().psk());
  CheckText(settings, "SETTING_GUEST_BRIDGE_ADDRESS",
            configuration.guest_network().ip_address());
  CheckText(settings, "SETTING_GUEST_BRIDGE_NETMASK",
            configuration.guest_network().netmask());
  CheckText(settings, "SETTING_WAN_PPPOE_USERNAME",
            configuration.wan().pppoe_configuration().username());
  CheckText(settings, "SETTING_WAN_PPPOE_PASSWORD",
            configuration.wan().pppoe_configuration().password());
  CheckText(settings, "SETTING_MESH_NETWORK_SSID",
            configuration.mesh_network().ssid());
  CheckText(settings, "SETTING_MESH_NETWORK_PSK",
            configuration.mesh_network().psk());
  CheckText(settings, "SETTING_GROUP_SETUP_SSID",
            configuration.group_setup_network().ssid());
  CheckText(settings, "SETTING_GROUP_SETUP_PSK",
            configuration.group_setup_network().psk());
  CheckText(settings, "SETTING_STATION_MODE_SSID", wireless.ssid());
  CheckText(settings, "SETTING_STATION_MODE_PSK", wireless.primary_psk());
  CheckText(settings, "SETTING_WAN_INTERFACE", state.wan_interface());
  CheckText(settings, "SETTING_WAN_IP_ADDRESS", state.wan_ipv4_address());
  CheckText(settings, "SETTING_WAN_GATEWAY", state.wan_ipv4_gateway());

  // The file form holds every entry and reads back as the same store.
  std::string file;
  CHECK(settings.SaveToString(&file));
  stavro::KeyValueStore loaded;
  CHECK(loaded.LoadFromString(file));
  CHECK(loaded == settings);
  return 0;
}
