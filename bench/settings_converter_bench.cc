// One full conversion of a large configuration, and the apply pipeline's
// read-compare of the settings file.

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "ap-daemons/controller/settings_converter.h"
#include "ap-daemons/controller/settings_test_support.h"
#include "platform/base/logging.h"
#include "platform/stavro/key_value_store.h"

namespace quorvane {
namespace ap {
namespace {

std::string Mac(int i) {
  char text[18];
  snprintf(text, sizeof(text), "02:00:00:00:%02x:%02x", (i >> 8) & 0xff,
           i & 0xff);
  return text;
}

// 300 port forwards, 200 reservations, 200 blocked stations (all in force).
void MakeLargeInput(DeviceConfiguration* configuration, RuntimeState* state) {
  configuration->mutable_local_network()->set_ip_address("10.0.0.1");
  configuration->mutable_local_network()->set_netmask("255.255.0.0");
  configuration->mutable_wireless_network()->set_ssid("Harbor Home");
  configuration->mutable_wireless_network()->set_primary_psk("correct horse");
  configuration->mutable_dhcp()->set_pool_begin(2);
  configuration->mutable_dhcp()->set_pool_end(254);
  auto* guest = configuration->mutable_guest_network();
  guest->set_enabled(true);
  guest->set_ssid("Harbor Guests");
  guest->set_psk("guest's passphrase");
  for (int i = 0; i < 300; ++i) {
    auto* rule = configuration->add_port_forwarding();
    rule->set_wan_start_port(10000 + i);
    rule->set_wan_end_port(10000 + i);
    rule->set_forward_tcp(true);
    rule->set_forward_udp(i % 2 == 0);
    rule->set_lan_ip_address("10.0." + std::to_string(i / 250) + "." +
                             std::to_string(i % 250 + 2));
    rule->set_lan_start_port(80);
  }
  for (int i = 0; i < 200; ++i) {
    auto* reservation = configuration->add_dhcp_reservation();
    reservation->set_mac_address(Mac(i));
    reservation->set_ip_address("10.0.1." + std::to_string(i + 2));
    auto* lease = state->add_dhcp_lease();
    lease->set_mac_address(Mac(i));
    lease->set_ip_address("10.0.1." + std::to_string(i + 2));
  }
  for (int i = 0; i < 200; ++i) {
    auto* blocked = configuration->add_blocked_station();
    blocked->set_mac_address(Mac(1000 + i));
    blocked->set_expiration_time(-1);
    state->add_blocked_station()->set_mac_address(Mac(1000 + i));
  }
  for (int i = 0; i < 20; ++i)
    guest->add_shared_station()->set_mac_address(Mac(i * 10));
  state->set_wan_interface("wan0");
}

void QuietLogs() {
  logging::LoggingOptions options;
  options.log_to_syslog = false;
  options.log_to_stderr = false;
  logging::Init(options);
}

void BM_ConvertLargeConfiguration(benchmark::State& bench) {
  QuietLogs();
  SettingsConverter converter(settings_test::MakeSetupNetwork(),
                              settings_test::MakeInterfaceAddresses());
  DeviceConfiguration configuration;
  RuntimeState state;
  MakeLargeInput(&configuration, &state);
  for (auto _ : bench) {
    stavro::KeyValueStore settings;
    if (!converter.Convert(configuration, state, &settings))
      bench.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(settings);
  }
}
BENCHMARK(BM_ConvertLargeConfiguration);

// What the apply pipeline does after converting: load the file on disk and
// compare it with the new store.
void BM_ReadCompareSettingsFile(benchmark::State& bench) {
  QuietLogs();
  SettingsConverter converter(settings_test::MakeSetupNetwork(),
                              settings_test::MakeInterfaceAddresses());
  DeviceConfiguration configuration;
  RuntimeState state;
  MakeLargeInput(&configuration, &state);
  stavro::KeyValueStore settings;
  converter.Convert(configuration, state, &settings);
  char dir[] = "/tmp/settings_bench.XXXXXX";
  if (!mkdtemp(dir)) {
    bench.SkipWithError("no temporary directory");
    return;
  }
  const std::string path = std::string(dir) + "/settings";
  SaveSettings(settings, path);
  for (auto _ : bench) {
    stavro::KeyValueStore on_disk;
    LoadSettings(&on_disk, path);
    benchmark::DoNotOptimize(on_disk == settings);
  }
  unlink(path.c_str());
  rmdir(dir);
}
BENCHMARK(BM_ReadCompareSettingsFile);

}  // namespace
}  // namespace ap
}  // namespace quorvane
