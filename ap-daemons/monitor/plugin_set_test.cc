// Which plugins each kind of node runs, and which configuration changes
// rebuild them.

#include "ap-daemons/monitor/plugin_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ap/proto/runtime_state.pb.h"
#include "ap/proto/storage.pb.h"

namespace quorvane {
namespace ap {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The rows of the set, numbered from 1 in creation order.
std::vector<int> Rows(const DeviceConfiguration& configuration,
                      const RuntimeState& runtime_state) {
  std::vector<int> rows;
  for (PluginKind kind :
       SelectPlugins(DerivePluginSetContext(configuration, runtime_state))) {
    rows.push_back(static_cast<int>(kind) + 1);
  }
  return rows;
}

std::vector<int> Range(std::initializer_list<std::pair<int, int>> spans) {
  std::vector<int> rows;
  for (const auto& [first, last] : spans) {
    for (int i = first; i <= last; ++i) rows.push_back(i);
  }
  return rows;
}

TEST(PluginSetTest, EachRoleRunsItsPlugins) {
  const struct {
    const char* name;
    std::function<void(DeviceConfiguration*)> configure;
    const char* wan_interface;
    std::vector<int> rows;
  } kCases[] = {
      {"router with WAN",
       [](DeviceConfiguration* c) {
         c->set_enable_background_data_collection(true);
       },
       "wan0", Range({{1, 3}, {5, 9}, {11, 12}, {14, 18}, {20, 24}, {27, 27}})},
      {"router with guest network and MCS metrics",
       [](DeviceConfiguration* c) {
         c->set_enable_background_data_collection(true);
         c->mutable_guest_network()->set_enabled(true);
         c->set_enable_mcs_metrics(true);
       },
       "wan0", Range({{1, 3}, {5, 18}, {20, 24}, {27, 27}})},
      {"router before its WAN is known",
       [](DeviceConfiguration* c) {
         c->set_enable_background_data_collection(true);
       },
       "",
       Range({{1, 3}, {5, 5}, {7, 9}, {11, 12}, {16, 18}, {20, 24}, {27, 27}})},
      {"mesh child",
       [](DeviceConfiguration* c) {
         c->set_enable_background_data_collection(true);
         c->mutable_mesh_network()->set_enabled(true);
       },
       "", Range({{1, 1}, {3, 5}, {9, 9}, {11, 11}, {17, 17}, {21, 27}})},
      {"mesh child with a WAN, without mesh statistics",
       [](DeviceConfiguration* c) {
         c->set_enable_background_data_collection(true);
         c->mutable_mesh_network()->set_enabled(true);
         c->set_enable_mesh_stats(false);
       },
       "wan0",
       Range({{1, 1},
              {3, 3},
              {5, 5},
              {9, 9},
              {11, 11},
              {14, 15},
              {17, 17},
              {21, 27}})},
      {"mesh root in bridge mode",
       [](DeviceConfiguration* c) {
         c->set_enable_bridge_mode(true);
         c->mutable_mesh_network()->set_enabled(true);
         c->mutable_mesh_network()->set_root_node(true);
       },
       "wan0", Range({{12, 12}, {14, 18}, {20, 27}})},
      {"mesh child in bridge mode",
       [](DeviceConfiguration* c) {
         c->set_enable_bridge_mode(true);
         c->mutable_mesh_network()->set_enabled(true);
       },
       "", Range({{17, 17}, {21, 27}})},
      {"bridge without mesh, no background collection",
       [](DeviceConfiguration* c) {
         c->set_enable_bridge_mode(true);
         c->mutable_guest_network()->set_enabled(true);
       },
       "wan0", Range({{12, 19}, {22, 24}, {27, 27}})},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    DeviceConfiguration configuration;
    test.configure(&configuration);
    RuntimeState runtime_state;
    runtime_state.set_wan_interface(test.wan_interface);
    EXPECT_EQ(Rows(configuration, runtime_state), test.rows);
  }
}

TEST(PluginSetTest, InterfaceListsFollowTheRole) {
  DeviceConfiguration configuration;
  RuntimeState runtime_state;
  PluginSetContext router =
      DerivePluginSetContext(configuration, runtime_state);
  EXPECT_THAT(router.ap_interfaces,
              ElementsAre("wlan-2400mhz", "wlan-5000mhz"));
  EXPECT_THAT(router.lan_ports, ElementsAre("lan0"));
  EXPECT_THAT(router.wired_ports, IsEmpty());
  EXPECT_THAT(router.bridge_ports, ElementsAre("mesh-5000mhz", "lan0"));
  EXPECT_THAT(router.bridges, ElementsAre("br-lan", "br-guest"));

  configuration.mutable_guest_network()->set_enabled(true);
  configuration.mutable_mesh_network()->set_enabled(true);
  runtime_state.set_wan_interface("wan0");
  PluginSetContext child = DerivePluginSetContext(configuration, runtime_state);
  EXPECT_TRUE(child.child);
  EXPECT_THAT(child.ap_interfaces,
              ElementsAre("wlan-2400mhz", "wlan-5000mhz", "guest-2400mhz",
                          "guest-5000mhz"));
  EXPECT_THAT(child.lan_ports, ElementsAre("lan0", "wan0"));
  EXPECT_THAT(child.wired_ports, ElementsAre("lan0", "wan0"));
  EXPECT_THAT(child.bridge_ports, ElementsAre("mesh-5000mhz", "lan0", "wan0"));
}

TEST(PluginSetTest, RestartOnlyForWhatThePluginsWereBuiltFrom) {
  DeviceConfiguration current;
  current.set_enable_background_data_collection(true);
  current.mutable_wireless_network()->set_ssid("Home");
  current.mutable_guest_network()->set_enabled(true);
  current.mutable_guest_network()->set_ssid("Guests");
  current.mutable_local_network()->set_ip_address("192.168.86.1");

  EXPECT_TRUE(PluginRestartNeeded(nullptr, current));
  EXPECT_FALSE(PluginRestartNeeded(&current, current));

  const struct {
    const char* name;
    std::function<void(DeviceConfiguration*)> change;
    bool restart;
  } kCases[] = {
      {"SSID", [](auto* c) { c->mutable_wireless_network()->set_ssid("New"); },
       false},
      {"port forwards and blocked stations",
       [](auto* c) {
         c->set_enable_bridge_mode(false);  // explicit default: same value
         c->mutable_wan();
       },
       false},
      {"background collection",
       [](auto* c) { c->set_enable_background_data_collection(false); }, true},
      {"scan interval",
       [](auto* c) { c->set_access_point_scan_interval_seconds(600); }, true},
      {"mesh", [](auto* c) { c->mutable_mesh_network()->set_enabled(true); },
       true},
      {"mesh root",
       [](auto* c) { c->mutable_mesh_network()->set_root_node(true); }, true},
      {"MCS metrics", [](auto* c) { c->set_enable_mcs_metrics(true); }, true},
      {"mesh statistics", [](auto* c) { c->set_enable_mesh_stats(false); },
       true},
      {"LAN address",
       [](auto* c) { c->mutable_local_network()->set_ip_address("10.0.0.1"); },
       true},
      {"bridge mode", [](auto* c) { c->set_enable_bridge_mode(true); }, true},
      {"API environment",
       [](auto* c) {
         c->set_api_environment(DeviceConfiguration::API_ENVIRONMENT_STAGING);
       },
       true},
      {"guest SSID",
       [](auto* c) { c->mutable_guest_network()->set_ssid("Visitors"); }, true},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    DeviceConfiguration next = current;
    test.change(&next);
    EXPECT_EQ(PluginRestartNeeded(&current, next), test.restart);
  }
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
