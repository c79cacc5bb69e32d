#include "ap/nameward/forwarder.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace ap {
namespace nameward {
namespace {

const std::vector<std::string> kPair = {"8.8.8.8", "8.8.4.4"};

configuration::Data MakeData(int dns_type, std::vector<std::string> upstream,
                             bool override_auto = false) {
  configuration::Data data;
  data.configuration.mutable_wan()->set_dns_type(
      static_cast<Wan::DnsType>(dns_type));
  data.configuration.mutable_wan()->add_name_server("1.1.1.1");
  data.configuration.mutable_wan()->add_name_server("1.1.1.1");
  data.configuration.mutable_local_network()->set_ip_address("192.168.86.1");
  for (const std::string& s : upstream) {
    data.runtime_state.add_upstream_name_server(s);
  }
  data.runtime_state.set_override_auto(override_auto);
  return data;
}

TEST(SettingsForTest, ResolverListPerDnsType) {
  struct Case {
    configuration::Data data;
    std::optional<dns::DnsMode> mode;
    std::vector<std::string> resolvers;
  } cases[] = {
      {MakeData(0, {"10.0.0.1", "8.8.4.4", "10.0.0.2"}),
       dns::kDnsModeAuto,
       {"8.8.8.8:53", "8.8.4.4:53", "10.0.0.1:53", "10.0.0.2:53"}},
      {MakeData(0, {"10.0.0.1"}, /*override_auto=*/true),
       dns::kDnsModeAuto,
       {"10.0.0.1:53"}},
      {MakeData(1, {"10.0.0.1"}), dns::kDnsModeCustom, {"1.1.1.1:53"}},
      {MakeData(2, {"10.0.0.1", "10.0.0.1"}),
       dns::kDnsModeDhcp,
       {"10.0.0.1:53"}},
      {MakeData(3, {"10.0.0.1"}),
       dns::kDnsModeHttps,
       {"0.0.0.0", "8.8.8.8:53", "8.8.4.4:53", "10.0.0.1:53"}},
  };
  for (const Case& c : cases) {
    ServerSettings settings = SettingsFor(c.data, 53, kPair);
    EXPECT_EQ(settings.mode, c.mode);
    EXPECT_EQ(settings.resolvers, c.resolvers);
  }
}

TEST(SettingsForTest, ListenAddresses) {
  configuration::Data data = MakeData(0, {});
  ServerSettings settings = SettingsFor(data, 5353, kPair);
  EXPECT_EQ(settings.lan_address, "192.168.86.1:5353");
  EXPECT_EQ(settings.guest_address, "");

  data.configuration.mutable_guest_network()->set_enabled(true);
  settings = SettingsFor(data, 53, kPair);
  // The schema's default guest address.
  EXPECT_EQ(settings.guest_address, "192.168.87.1:53");

  data.configuration.set_enable_bridge_mode(true);
  settings = SettingsFor(data, 53, kPair);
  EXPECT_TRUE(settings.bridge_mode);
  EXPECT_EQ(settings.lan_address, "");
  EXPECT_EQ(settings.guest_address, "");

  configuration::Data unset;
  settings = SettingsFor(unset, 53, kPair);
  EXPECT_EQ(settings.lan_address, ":53");
}

}  // namespace
}  // namespace nameward
}  // namespace ap
}  // namespace quorvane
