#include "ap-daemons/controller/settings_test_support.h"

#include <stdio.h>

#include "ap-daemons/controller/derived_mac_address.h"

namespace quorvane {
namespace ap {
namespace settings_test {

SettingsConverter::InterfaceAddressMap MakeInterfaceAddresses() {
  SettingsConverter::InterfaceAddressMap addresses;
  auto add = [&addresses](const std::string& name, const std::string& text) {
    MacAddress mac;
    MacAddress::ParseFromString(text, &mac);
    addresses[name] = mac;
  };
  add("br-lan", "00:11:22:33:44:50");
  add("lan0", "00:11:22:33:44:51");
  add("wan0", "00:11:22:33:44:52");
  add("wlan-2400mhz", "00:11:22:33:44:55");
  add("wlan-5000mhz", "00:11:22:33:55:67");
  struct Derived {
    const char* name;
    const char* base;
    int offset;
  };
  static constexpr Derived kDerived[] = {
      {"guest-2400mhz", "wlan-2400mhz", 0}, {"mesh-2400mhz", "wlan-2400mhz", 1},
      {"guest-5000mhz", "wlan-5000mhz", 0}, {"mesh-5000mhz", "wlan-5000mhz", 1},
      {"group-5000mhz", "wlan-5000mhz", 2},
  };
  for (const Derived& derived : kDerived) {
    MacAddress mac;
    DeriveMacAddress(addresses[derived.base], derived.offset, &mac);
    addresses[derived.name] = mac;
  }
  return addresses;
}

WirelessNetwork MakeSetupNetwork() {
  WirelessNetwork setup_network;
  setup_network.set_ssid("Setup-7F3A");
  setup_network.set_primary_psk("harbor-setup-7f3a");
  return setup_network;
}

namespace {

std::string Mac(int i) {
  char text[18];
  snprintf(text, sizeof(text), "02:00:00:00:%02x:%02x", (i >> 8) & 0xff,
           i & 0xff);
  return text;
}

}  // namespace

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

bool ReadShellQuotedText(const std::string& value, std::string* text) {
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    const char quote = value[i];
    if (quote != '\'' && quote != '"') return false;
    size_t end = value.find(quote, i + 1);
    if (end == std::string::npos) return false;
    std::string run = value.substr(i + 1, end - i - 1);
    if (quote == '"' && run.find_first_of("$`\\") != std::string::npos)
      return false;
    out += run;
    i = end + 1;
  }
  // An assignment's value ends at the line's end; a line feed anywhere in it
  // would start a new line of the file.
  if (value.empty() || value.find('\n') != std::string::npos) return false;
  *text = out;
  return true;
}

}  // namespace settings_test
}  // namespace ap
}  // namespace quorvane
