#include "ap-daemons/controller/runtime_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/base/test_message_loop.h"

namespace quorvane {
namespace ap {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int32_t kNow = 1'700'000'000;
constexpr int32_t kHour = 3600;

std::vector<std::string> BlockedMacs(const RuntimeState& state) {
  std::vector<std::string> macs;
  for (const auto& entry : state.blocked_station())
    macs.push_back(entry.mac_address());
  return macs;
}

void AddBlocked(DeviceConfiguration* configuration, const std::string& mac,
                int32_t expiration) {
  auto* entry = configuration->add_blocked_station();
  entry->set_mac_address(mac);
  entry->set_expiration_time(expiration);
}

void AddFutureBlocked(DeviceConfiguration* configuration,
                      const std::string& mac, int32_t start,
                      int32_t expiration) {
  auto* entry = configuration->add_future_blocked_station();
  entry->set_mac_address(mac);
  entry->set_start_time(start);
  entry->set_expiration_time(expiration);
}

// A configuration whose set-up is complete and which runs as a mesh child.
DeviceConfiguration MeshChild() {
  DeviceConfiguration configuration;
  configuration.mutable_wireless_network()->set_ssid("home");
  configuration.mutable_wireless_network()->set_primary_psk("secret");
  configuration.mutable_mesh_network()->set_enabled(true);
  configuration.mutable_mesh_network()->set_root_node(false);
  return configuration;
}

struct Expected {
  bool prioritized = false;
  std::vector<std::string> blocked;
  bool group_setup = false;
  bool disable_lan = false;
  bool disable_wireless_lan = false;
  bool station_mode = false;
};

struct DerivationCase {
  const char* name;
  DeviceConfiguration configuration;
  RuntimeStateInputs inputs;
  Expected expected;
};

void PrintTo(const DerivationCase& c, std::ostream* os) { *os << c.name; }

RuntimeStateInputs Inputs(bool network_time, int32_t now = kNow) {
  RuntimeStateInputs inputs;
  inputs.network_time_known = network_time;
  inputs.now = ConfigurationTime(now);
  return inputs;
}

std::vector<DerivationCase> DerivationCases() {
  std::vector<DerivationCase> cases;

  {
    DerivationCase c{
        "BeforeNetworkTimeOnlyNeverExpiringCounts", {}, Inputs(false), {}};
    c.configuration.mutable_prioritized_device()->set_expiration_time(kNow +
                                                                      kHour);
    c.configuration.mutable_group_setup_network()->set_expiration_time(-1);
    AddBlocked(&c.configuration, "aa", -1);
    AddBlocked(&c.configuration, "bb", kNow + kHour);
    AddFutureBlocked(&c.configuration, "cc", kNow - kHour, -1);
    c.expected.blocked = {"aa"};
    c.expected.group_setup = true;
    cases.push_back(c);
  }
  {
    DerivationCase c{"WithNetworkTimeTimedEntriesCount", {}, Inputs(true), {}};
    c.configuration.mutable_prioritized_device()->set_expiration_time(kNow +
                                                                      kHour);
    c.configuration.mutable_group_setup_network()->set_expiration_time(kNow +
                                                                       1);
    AddBlocked(&c.configuration, "aa", -1);
    AddBlocked(&c.configuration, "bb", kNow + kHour);
    AddBlocked(&c.configuration, "ended", kNow - 1);
    AddBlocked(&c.configuration, "zero", 0);
    c.expected.prioritized = true;
    c.expected.blocked = {"aa", "bb"};
    c.expected.group_setup = true;
    cases.push_back(c);
  }
  {
    DerivationCase c{
        "PrioritizedDeviceNeverExpiresAndExpiresNow", {}, Inputs(false), {}};
    c.configuration.mutable_prioritized_device()->set_expiration_time(-1);
    c.configuration.mutable_group_setup_network()->set_expiration_time(kNow);
    c.expected.prioritized = true;
    cases.push_back(c);
  }
  {
    // The window is [start, expiration): in at its start, out at its end.
    DerivationCase c{"FutureBlockInsideItsWindow", {}, Inputs(true), {}};
    AddFutureBlocked(&c.configuration, "started", kNow - kHour, kNow + kHour);
    AddFutureBlocked(&c.configuration, "starts-now", kNow, kNow + 1);
    AddFutureBlocked(&c.configuration, "forever", kNow - kHour, -1);
    c.expected.blocked = {"started", "starts-now", "forever"};
    cases.push_back(c);
  }
  {
    DerivationCase c{"FutureBlockOutsideItsWindow", {}, Inputs(true), {}};
    AddFutureBlocked(&c.configuration, "later", kNow + 1, kNow + kHour);
    AddFutureBlocked(&c.configuration, "later-forever", kNow + kHour, -1);
    AddFutureBlocked(&c.configuration, "ends-now", kNow - kHour, kNow);
    AddFutureBlocked(&c.configuration, "ended", kNow - 2 * kHour, kNow - kHour);
    cases.push_back(c);
  }
  {
    DerivationCase c{
        "MacBlockedByBothListsIsListedTwiceFutureFirst", {}, Inputs(true), {}};
    AddBlocked(&c.configuration, "aa", kNow + kHour);
    AddBlocked(&c.configuration, "bb", -1);
    AddFutureBlocked(&c.configuration, "aa", kNow - 1, -1);
    c.expected.blocked = {"aa", "aa", "bb"};
    cases.push_back(c);
  }
  {
    DerivationCase c{"GroupSetupNetworkInForce", {}, Inputs(true), {}};
    c.configuration.mutable_group_setup_network()->set_ssid("group");
    c.configuration.mutable_group_setup_network()->set_expiration_time(kNow +
                                                                       60);
    c.expected.group_setup = true;
    cases.push_back(c);
  }
  {
    DerivationCase c{"GroupSetupNetworkExpired", {}, Inputs(true), {}};
    c.configuration.mutable_group_setup_network()->set_ssid("group");
    c.configuration.mutable_group_setup_network()->set_expiration_time(kNow -
                                                                       60);
    cases.push_back(c);
  }
  {
    DerivationCase c{
        "DisconnectedMeshChildStillInSetUp", MeshChild(), Inputs(true), {}};
    c.configuration.mutable_wireless_network()->clear_primary_psk();
    c.inputs.lost = true;
    cases.push_back(c);
  }
  {
    DerivationCase c{
        "DisconnectedMeshChildNotLost", MeshChild(), Inputs(true), {}};
    c.expected.disable_wireless_lan = true;
    cases.push_back(c);
  }
  {
    DerivationCase c{"LostMeshChildWithRecoveryEntersStationMode",
                     MeshChild(),
                     Inputs(true),
                     {}};
    c.inputs.lost = true;
    c.expected.disable_wireless_lan = true;
    c.expected.station_mode = true;
    cases.push_back(c);
  }
  {
    DerivationCase c{
        "LostMeshChildWithoutRecovery", MeshChild(), Inputs(true), {}};
    c.configuration.set_enable_station_mode_recovery(false);
    c.inputs.lost = true;
    c.expected.disable_wireless_lan = true;
    cases.push_back(c);
  }
  {
    DerivationCase c{"ConnectedMeshChild", MeshChild(), Inputs(true), {}};
    c.inputs.connected_to_root = true;
    c.inputs.lost = true;
    cases.push_back(c);
  }
  {
    DerivationCase c{
        "MeshRootIgnoresGroupMonitor", MeshChild(), Inputs(true), {}};
    c.configuration.mutable_mesh_network()->set_root_node(true);
    c.inputs.lost = true;
    cases.push_back(c);
  }
  {
    DerivationCase c{
        "NoMeshNetworkIgnoresGroupMonitor", MeshChild(), Inputs(true), {}};
    c.configuration.clear_mesh_network();
    c.inputs.lost = true;
    cases.push_back(c);
  }
  {
    DerivationCase c{"BridgeModeDelayDisablesBoth", {}, Inputs(true), {}};
    c.inputs.bridge_mode_delay_running = true;
    c.expected.disable_lan = true;
    c.expected.disable_wireless_lan = true;
    cases.push_back(c);
  }
  {
    DerivationCase c{
        "BridgeModeDelayOnLostMeshChild", MeshChild(), Inputs(true), {}};
    c.inputs.bridge_mode_delay_running = true;
    c.inputs.lost = true;
    c.expected.disable_lan = true;
    c.expected.disable_wireless_lan = true;
    c.expected.station_mode = true;
    cases.push_back(c);
  }
  return cases;
}

class RuntimeStateDerivationTest
    : public ::testing::TestWithParam<DerivationCase> {};

TEST_P(RuntimeStateDerivationTest, Derives) {
  const DerivationCase& c = GetParam();
  RuntimeState current;
  current.set_wan_interface("wan0");
  current.set_hostapd_force_restart(2);
  auto* lease = current.add_dhcp_lease();
  lease->set_mac_address("0a1b2c3d4e5f");
  lease->set_ip_address("192.168.86.20");
  current.add_blocked_station()->set_mac_address("stale");

  const RuntimeState state =
      BuildRuntimeState(c.configuration, current, c.inputs);

  // The five switches are always present, also when false.
  ASSERT_TRUE(state.has_enable_prioritized_device());
  ASSERT_TRUE(state.has_enable_group_setup_network());
  ASSERT_TRUE(state.has_disable_lan());
  ASSERT_TRUE(state.has_disable_wireless_lan());
  ASSERT_TRUE(state.has_enable_station_mode());
  EXPECT_EQ(state.enable_prioritized_device(), c.expected.prioritized);
  EXPECT_EQ(BlockedMacs(state), c.expected.blocked);
  EXPECT_EQ(state.enable_group_setup_network(), c.expected.group_setup);
  EXPECT_EQ(state.disable_lan(), c.expected.disable_lan);
  EXPECT_EQ(state.disable_wireless_lan(), c.expected.disable_wireless_lan);
  EXPECT_EQ(state.enable_station_mode(), c.expected.station_mode);

  // Event fields are carried over untouched.
  EXPECT_EQ(state.wan_interface(), "wan0");
  EXPECT_EQ(state.hostapd_force_restart(), 2);
  ASSERT_EQ(state.dhcp_lease_size(), 1);
  EXPECT_EQ(state.dhcp_lease(0).ip_address(), "192.168.86.20");
  EXPECT_FALSE(state.has_is_channel_149_allowed());
}

INSTANTIATE_TEST_SUITE_P(
    Table, RuntimeStateDerivationTest, ::testing::ValuesIn(DerivationCases()),
    [](const ::testing::TestParamInfo<DerivationCase>& info) {
      return std::string(info.param.name);
    });

// Plays the controller: every refresh derives from the configuration at the
// loop's wall clock and makes the result current.
class RuntimeStateKeeperTest : public ::testing::Test {
 protected:
  RuntimeStateKeeperTest() {
    loop_.test_clock()->SetNow(ConfigurationTime(kNow));
  }

  void Refresh() {
    ++refreshes_;
    // A runaway timer would never let the loop move on; stop feeding it so
    // that the test fails instead of hanging.
    if (refreshes_ > 100) return;
    Derive();
  }

  void Derive() {
    RuntimeStateInputs inputs;
    inputs.network_time_known = network_time_;
    inputs.now = loop_.Now();
    keeper_.SetCurrentDerived(
        configuration_,
        BuildRuntimeState(configuration_, keeper_.current(), inputs),
        inputs.now);
  }

  base::TimeDelta Until(int32_t time) {
    return ConfigurationTime(time) - loop_.Now();
  }

  base::TestMessageLoop loop_;
  DeviceConfiguration configuration_;
  bool network_time_ = true;
  int refreshes_ = 0;
  std::vector<RuntimeState> published_;
  RuntimeStateKeeper keeper_{loop_.clock(), [this] { Refresh(); },
                             [this](const std::string& serialized) {
                               RuntimeState state;
                               ASSERT_TRUE(state.ParseFromString(serialized));
                               published_.push_back(state);
                             }};
};

TEST_F(RuntimeStateKeeperTest, FutureBlockStartsThenExpires) {
  AddFutureBlocked(&configuration_, "aa", kNow + kHour, kNow + 3 * kHour);
  AddFutureBlocked(&configuration_, "bb", kNow + 2 * kHour, -1);
  Derive();
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_THAT(BlockedMacs(published_.back()), IsEmpty());
  ASSERT_TRUE(keeper_.start_timer().IsRunning());
  EXPECT_EQ(keeper_.start_timer().GetCurrentDelay(), base::TimeDelta::Hours(1));
  EXPECT_FALSE(keeper_.expiration_timer().IsRunning());
  EXPECT_EQ(loop_.NextTaskDelay(), base::TimeDelta::Hours(1));

  loop_.FastForwardBy(base::TimeDelta::Hours(1));
  EXPECT_EQ(refreshes_, 1);
  EXPECT_THAT(BlockedMacs(keeper_.current()), ElementsAre("aa"));
  // Re-armed for the next start, and the block now in force expires later.
  EXPECT_EQ(keeper_.start_timer().GetCurrentDelay(), base::TimeDelta::Hours(1));
  ASSERT_TRUE(keeper_.expiration_timer().IsRunning());
  EXPECT_EQ(keeper_.expiration_timer().GetCurrentDelay(),
            base::TimeDelta::Hours(2));

  loop_.FastForwardBy(base::TimeDelta::Hours(1));
  EXPECT_EQ(refreshes_, 2);
  EXPECT_THAT(BlockedMacs(keeper_.current()), ElementsAre("aa", "bb"));
  EXPECT_FALSE(keeper_.start_timer().IsRunning());

  loop_.FastForwardBy(base::TimeDelta::Hours(1));
  EXPECT_EQ(refreshes_, 3);
  EXPECT_THAT(BlockedMacs(keeper_.current()), ElementsAre("bb"));
  EXPECT_FALSE(keeper_.expiration_timer().IsRunning());

  loop_.FastForwardBy(base::TimeDelta::Days(7));
  EXPECT_EQ(refreshes_, 3);
  EXPECT_EQ(published_.size(), 4u);
}

TEST_F(RuntimeStateKeeperTest, ExpirationTimerTakesTheEarliestOfEachKind) {
  configuration_.mutable_prioritized_device()->set_expiration_time(kNow +
                                                                   3 * kHour);
  configuration_.mutable_group_setup_network()->set_expiration_time(kNow +
                                                                    kHour);
  AddBlocked(&configuration_, "aa", kNow + 2 * kHour);
  AddBlocked(&configuration_, "bb", -1);
  Derive();
  EXPECT_EQ(keeper_.expiration_timer().GetCurrentDelay(),
            base::TimeDelta::Hours(1));

  loop_.FastForwardBy(base::TimeDelta::Hours(1));
  EXPECT_FALSE(keeper_.current().enable_group_setup_network());
  EXPECT_EQ(keeper_.expiration_timer().GetCurrentDelay(),
            base::TimeDelta::Hours(1));
  loop_.FastForwardBy(base::TimeDelta::Hours(1));
  EXPECT_THAT(BlockedMacs(keeper_.current()), ElementsAre("bb"));
  loop_.FastForwardBy(base::TimeDelta::Hours(1));
  EXPECT_FALSE(keeper_.current().enable_prioritized_device());
  EXPECT_EQ(refreshes_, 3);
  EXPECT_FALSE(keeper_.expiration_timer().IsRunning());
}

TEST_F(RuntimeStateKeeperTest, TimePassedDuringTheApplyRederivesAtOnce) {
  configuration_.mutable_prioritized_device()->set_expiration_time(kNow + 5);
  RuntimeStateInputs inputs;
  inputs.network_time_known = true;
  inputs.now = loop_.Now();
  const RuntimeState derived =
      BuildRuntimeState(configuration_, keeper_.current(), inputs);
  ASSERT_TRUE(derived.enable_prioritized_device());

  // The apply took ten seconds.
  loop_.test_clock()->Advance(base::TimeDelta::Seconds(10));
  keeper_.SetCurrentDerived(configuration_, derived, inputs.now);
  ASSERT_TRUE(keeper_.expiration_timer().IsRunning());
  EXPECT_EQ(keeper_.expiration_timer().GetCurrentDelay(), base::TimeDelta());

  loop_.RunUntilIdle();
  EXPECT_EQ(refreshes_, 1);
  EXPECT_FALSE(keeper_.current().enable_prioritized_device());
  EXPECT_FALSE(keeper_.expiration_timer().IsRunning());
}

TEST_F(RuntimeStateKeeperTest, EndedEntryBesideLiveOneDoesNotSpin) {
  // "aa" stays blocked by the permanent entry; its older block has ended.
  // "bb" is blocked for one more hour.
  AddBlocked(&configuration_, "aa", kNow - kHour);
  AddBlocked(&configuration_, "aa", -1);
  AddFutureBlocked(&configuration_, "aa", kNow - 2 * kHour, kNow - kHour);
  AddBlocked(&configuration_, "bb", kNow + kHour);
  Derive();
  EXPECT_THAT(BlockedMacs(keeper_.current()), ElementsAre("aa", "bb"));
  ASSERT_TRUE(keeper_.expiration_timer().IsRunning());
  EXPECT_EQ(keeper_.expiration_timer().GetCurrentDelay(),
            base::TimeDelta::Hours(1));
  // Nothing is due until "bb" expires.
  EXPECT_EQ(loop_.NextTaskDelay(), base::TimeDelta::Hours(1));

  loop_.FastForwardBy(base::TimeDelta::Minutes(59));
  EXPECT_EQ(refreshes_, 0);
  loop_.FastForwardBy(base::TimeDelta::Minutes(1));
  EXPECT_EQ(refreshes_, 1);
  EXPECT_THAT(BlockedMacs(keeper_.current()), ElementsAre("aa"));
  EXPECT_FALSE(keeper_.expiration_timer().IsRunning());
  EXPECT_EQ(loop_.NextTaskDelay(), base::TimeDelta::Max());
  loop_.FastForwardBy(base::TimeDelta::Days(1));
  EXPECT_EQ(refreshes_, 1);
}

TEST_F(RuntimeStateKeeperTest, NetworkTimeBringsTimedEntriesInForce) {
  network_time_ = false;
  configuration_.mutable_prioritized_device()->set_expiration_time(kNow +
                                                                   kHour);
  AddBlocked(&configuration_, "aa", kNow + kHour);
  AddBlocked(&configuration_, "aa", -1);
  Derive();
  EXPECT_THAT(BlockedMacs(keeper_.current()), ElementsAre("aa"));
  EXPECT_FALSE(keeper_.current().enable_prioritized_device());

  // Network time arrives: the re-derivation brings the timed entries in
  // force and arms their expiration.
  network_time_ = true;
  loop_.FastForwardBy(base::TimeDelta::Minutes(30));
  Derive();
  EXPECT_TRUE(keeper_.current().enable_prioritized_device());
  EXPECT_THAT(BlockedMacs(keeper_.current()), ElementsAre("aa", "aa"));
  EXPECT_EQ(keeper_.expiration_timer().GetCurrentDelay(),
            base::TimeDelta::Minutes(30));
}

TEST_F(RuntimeStateKeeperTest, UnchangedStatePublishesNothing) {
  Derive();
  EXPECT_EQ(published_.size(), 1u);
  Derive();
  EXPECT_EQ(published_.size(), 1u);

  RuntimeState with_event = keeper_.current();
  with_event.set_wan_ipv4_address("203.0.113.7");
  keeper_.SetCurrent(configuration_, with_event);
  ASSERT_EQ(published_.size(), 2u);
  EXPECT_EQ(published_.back().wan_ipv4_address(), "203.0.113.7");
  std::string bytes;
  ASSERT_TRUE(published_.back().SerializeToString(&bytes));
  EXPECT_EQ(keeper_.serialized(), bytes);
}

TEST_F(RuntimeStateKeeperTest, TimerLeftFromEarlierConfigurationKeepsRunning) {
  AddBlocked(&configuration_, "aa", kNow + kHour);
  Derive();
  ASSERT_TRUE(keeper_.expiration_timer().IsRunning());

  // A configuration without timed entries leaves the timer as it is; when it
  // fires it re-derives an unchanged state.
  configuration_.clear_blocked_station();
  Derive();
  EXPECT_TRUE(keeper_.expiration_timer().IsRunning());
  const size_t published = published_.size();
  loop_.FastForwardBy(base::TimeDelta::Hours(1));
  EXPECT_EQ(refreshes_, 1);
  EXPECT_EQ(published_.size(), published);
  EXPECT_FALSE(keeper_.expiration_timer().IsRunning());
}

TEST_F(RuntimeStateKeeperTest, DestroyedKeeperCancelsItsTimers) {
  int fired = 0;
  {
    RuntimeStateKeeper keeper(loop_.clock(), [&fired] { ++fired; }, {});
    DeviceConfiguration configuration;
    AddFutureBlocked(&configuration, "aa", kNow + 60, -1);
    keeper.SetCurrentDerived(configuration, RuntimeState(), loop_.Now());
    EXPECT_TRUE(keeper.start_timer().IsRunning());
  }
  loop_.FastForwardBy(base::TimeDelta::Minutes(2));
  EXPECT_EQ(fired, 0);
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
