#include "ap-daemons/controller/settings_test_support.h"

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
