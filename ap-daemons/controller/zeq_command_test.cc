// The cloud command runner: dispatch and the calls each command gets, and
// the wireless-network, radio and mesh handlers, through a command object
// that records the calls and an apply that records the configuration it
// was handed.

#include "ap-daemons/controller/zeq_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ap-daemons/common/station_map.h"
#include "ap-daemons/controller/configuration.h"
#include "ap/common/cloud_state.h"
#include "ap/common/tessaly_command_proxy.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/metrics/metrics_library.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using stavro::VariantDictionary;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Dictionaries = std::vector<VariantDictionary>;
using Strings = std::vector<std::string>;

// Identifier of 0a:1b:2c:3d:4e:5f with the salt "SALT", computed outside
// this code base:
//   printf 'SALT0a1b2c3d4e5f' | openssl dgst -sha256
const char kSalt[] = "SALT";
const char kId0a1b[] =
    "EDB8D3FCF57500356FD6B5654D425117A28A2C2264F9EFD104D58414F5857A8A";
// Identifiers of addresses the station map doesn't hold, the same way:
//   printf 'SALTaabbccddeeff' | openssl dgst -sha256
const char kIdAabbccddeeff[] =
    "FB353B2B9C674D112C97F1E81BF22F63A7C71ED5902AD25D259D9EE4666FB3A9";
//   printf 'SALTaabbcc000001' | openssl dgst -sha256
const char kIdAabbcc000001[] =
    "95BEB4C9BED977140DD272C58D4100E8B56B92E127BB28F59F18F9F019A2F26C";
// An identifier no station has.
const char kUnknownId[] =
    "0000000000000000000000000000000000000000000000000000000000000000";

class RecordingCommand : public org::salvetto::Tessaly::CommandProxyInterface {
 public:
  RecordingCommand(std::string name, std::string state,
                   VariantDictionary parameters, Strings* calls)
      : name_(std::move(name)),
        state_(std::move(state)),
        parameters_(std::move(parameters)),
        calls_(calls) {}

  const std::string& name() const override { return name_; }
  const std::string& id() const override { return id_; }
  const std::string& state() const override { return state_; }
  const VariantDictionary& parameters() const override { return parameters_; }
  const VariantDictionary& progress() const override { return empty_; }
  const VariantDictionary& results() const override { return results_; }
  const std::string& origin() const override { return id_; }
  bool SetProgress(const VariantDictionary& progress,
                   stavro::ErrorPtr*) override {
    calls_->push_back(progress.empty() ? "SetProgress {}" : "SetProgress ...");
    return true;
  }
  bool Complete(const VariantDictionary& results, stavro::ErrorPtr*) override {
    results_ = results;
    calls_->push_back(results.empty() ? "Complete {}" : "Complete ...");
    return true;
  }
  bool Abort(const std::string& code, const std::string& message,
             stavro::ErrorPtr*) override {
    calls_->push_back("Abort '" + code + "' '" + message + "'");
    return true;
  }
  bool SetError(const std::string&, const std::string&,
                stavro::ErrorPtr*) override {
    calls_->push_back("SetError");
    return true;
  }
  bool Cancel(stavro::ErrorPtr*) override {
    calls_->push_back("Cancel");
    return true;
  }
  const dbus::ObjectPath& GetObjectPath() const override { return path_; }

 private:
  std::string name_, id_, state_;
  VariantDictionary parameters_, empty_, results_;
  Strings* calls_;
  dbus::ObjectPath path_;
};

WirelessNetwork::Channel MakeChannel(int number) {
  WirelessNetwork::Channel channel;
  channel.set_number(number);
  channel.set_ht_capabilities(WirelessNetwork::Channel::HT_20);
  return channel;
}

// Members are public for the table runner below.
class ZeqCommandTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
    ASSERT_TRUE(base::WriteFile(temp_dir_.GetPath() / StationMap::kSaltFileName,
                                kSalt));
    StationList stations;
    stations.add_station()->set_mac_address("0a1b2c3d4e5f");
    ASSERT_TRUE(
        base::WriteFile(temp_dir_.GetPath() / StationMap::kStationMapFileName,
                        stations.SerializeAsString()));
    station_map_ = std::make_unique<StationMap>(temp_dir_.GetPath().string());

    DeviceConfiguration* current = current_.mutable_device_configuration();
    current->set_enable_upnp(true);
    WirelessNetwork* wireless = current->mutable_wireless_network();
    wireless->set_ssid("Harbor");
    wireless->set_primary_psk("primary-secret");
    wireless->set_primary_psk_enabled(true);
    *wireless->add_channel_2400mhz() = MakeChannel(6);
    *wireless->add_channel_5000mhz() = MakeChannel(44);
    GuestNetwork* guest = current->mutable_guest_network();
    guest->set_enabled(true);
    guest->set_ssid("Guests");
    guest->set_psk("guest-secret");
    guest->add_shared_station()->set_mac_address("aabbccddeeff");
    guest->mutable_welcome_mat()->set_enabled(true);
    guest->mutable_welcome_mat()->set_title("Hello");

    // The prioritized-device command writes a metrics sample.
    ASSERT_TRUE(root_.CreateDirectory("/var/lib/ap/metrics"));
    runner_ = std::make_unique<ZeqCommandRunner>(
        nullptr, &current_,
        [this]() -> const RuntimeState& { return runtime_state_; },
        station_map_.get());
  }

  // Dispatches one command; `applied_` holds the configuration the apply
  // was handed, `calls_` every call on the command and of the effects.
  void Run(const std::string& name, const VariantDictionary& parameters,
           const std::string& state = "queued") {
    calls_.clear();
    applied_.Clear();
    command_ =
        std::make_unique<RecordingCommand>(name, state, parameters, &calls_);
    ZeqCommandRunner::Effects effects;
    effects.apply = [this](const Configuration& configuration) {
      calls_.push_back("apply");
      applied_ = configuration.device_configuration();
      return apply_succeeds_;
    };
    effects.push_full_state = [this]() { calls_.push_back("push"); };
    runner_->Dispatch(command_.get(), effects);
  }
  bool Applied() const {
    return calls_ == Strings{"SetProgress {}", "apply", "push", "Complete {}"};
  }
  bool Refused() const { return calls_ == Strings{"Abort '' ''"}; }
  DeviceConfiguration& current() {
    return *current_.mutable_device_configuration();
  }

  // The station map watches its file.
  base::MessageLoop loop_;
  aptest::TempFilesystemRoot root_;
  base::ScopedTempDir temp_dir_;
  std::unique_ptr<StationMap> station_map_;
  Configuration current_;
  RuntimeState runtime_state_;
  std::unique_ptr<ZeqCommandRunner> runner_;
  std::unique_ptr<RecordingCommand> command_;
  Strings calls_;
  DeviceConfiguration applied_;
  bool apply_succeeds_ = true;
};

TEST_F(ZeqCommandTest, DispatchActsOnlyOnOwnedNamesInLiveStates) {
  struct Case {
    std::string name, state;
    Strings calls;
  } cases[] = {
      {"_apConfiguration._configureUpnp",
       "queued",
       {"SetProgress {}", "apply", "push", "Complete {}"}},
      {"_apConfiguration._configureUpnp",
       "inProgress",
       {"SetProgress {}", "apply", "push", "Complete {}"}},
      {"_apConfiguration._configureUpnp", "done", {}},
      {"_apConfiguration._configureUpnp", "aborted", {}},
      {"_apConfiguration._configureUpnp", "", {}},
      {"_apConfiguration._configureTallyrum", "queued", {"Abort '' ''"}},
      {"_apConfiguration._configureTallyrum", "error", {}},
      // Other daemons' commands, also in the shared trait.
      {"_apConfiguration._setRuntimeFlag", "queued", {}},
      {"_apConfiguration._setAutoUpdateChannel", "queued", {}},
      {"_apInsights._configureUpnp", "queued", {}},
      {"_apConfiguration._ConfigureUpnp", "queued", {}},
      {"_APCONFIGURATION._CONFIGUREUPNP", "queued", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.state);
    Run(c.name, {}, c.state);
    EXPECT_EQ(c.calls, calls_);
  }
}

TEST_F(ZeqCommandTest, KnownCommandWithoutParametersTakesTheDefaults) {
  Run("_apConfiguration._configureUpnp", {});
  ASSERT_TRUE(Applied());
  EXPECT_FALSE(applied_.enable_upnp());
  // Everything else is the current configuration.
  applied_.set_enable_upnp(true);
  EXPECT_EQ(current().SerializeAsString(), applied_.SerializeAsString());
}

TEST_F(ZeqCommandTest, FailedApplyAbortsWithoutPush) {
  apply_succeeds_ = false;
  Run("_apConfiguration._configureUpnp", {{"_enabled", true}});
  EXPECT_THAT(calls_, ElementsAre("SetProgress {}", "apply", "Abort '' ''"));
}

TEST_F(ZeqCommandTest, CommandsRunAgainWhenAnnouncedAgain) {
  Run("_apConfiguration._configureUpnp", {});
  EXPECT_TRUE(Applied());
  Run("_apConfiguration._configureUpnp", {});
  EXPECT_TRUE(Applied());
}

TEST_F(ZeqCommandTest, GetPsksAnswersFromTheCurrentConfiguration) {
  current().mutable_wireless_network()->set_secondary_psk("second-secret");
  Run("_apConfiguration._getPsks", {{"_ignored", 1}});
  EXPECT_THAT(calls_, ElementsAre("Complete ..."));
  const VariantDictionary expected = {
      {"_primaryPsk", std::string("primary-secret")},
      {"_primaryPskEnabled", true},
      {"_secondaryPsk", std::string("second-secret")},
      {"_secondaryPskEnabled", false},
      {"_guestPsk", std::string("guest-secret")},
      {"_guestPskEnabled", true},
  };
  EXPECT_EQ(expected, command_->results());

  // A guest network never configured.
  current().clear_guest_network();
  Run("_apConfiguration._getPsks", {});
  EXPECT_EQ(std::string(), stavro::GetVariantValueOrDefault<std::string>(
                               command_->results(), "_guestPsk"));
  EXPECT_EQ(false, command_->results().at("_guestPskEnabled").TryGet<bool>());
}

// Handlers read each parameter with its type; a value of another type counts
// as absent, so no command can stop the controller.
TEST_F(ZeqCommandTest, ParametersOfAnotherTypeCountAsAbsent) {
  const VariantDictionary wrong = {
      {"_enabled", std::string("true")},
      {"_ssid", 5},
      {"_psk", true},
      {"_sharedStations", std::string(kId0a1b)},
      {"_welcomeMat", Strings{"x"}},
      {"_ieee80211Channel", VariantDictionary{{"_channel", 6}}},
      {"_expireTimeInSecondsSinceEpoch", std::string("-5")},
      {"_rootNode", 1},
  };
  for (const char* name :
       {"_apConfiguration._configurePrimaryPskNetwork",
        "_apConfiguration._configureSecondaryPskNetwork",
        "_apConfiguration._configureUpnp", "_apConfiguration._configureRrm",
        "_apConfiguration._configureBackgroundDataCollection",
        "_apConfiguration._configureRadios",
        "_apConfiguration._configureGuestNetwork",
        "_apConfiguration._configureMeshNetwork",
        "_apConfiguration._configureGroupSetupNetwork"}) {
    SCOPED_TRACE(name);
    Run(name, wrong);
    EXPECT_TRUE(Applied()) << ::testing::PrintToString(calls_);
  }
  Run("_apConfiguration._configurePrimaryPskNetwork", wrong);
  EXPECT_EQ("", applied_.wireless_network().ssid());
  EXPECT_FALSE(applied_.wireless_network().primary_psk_enabled());
  // A list of dictionaries nested wrongly is an empty list.
  Run("_apConfiguration._configureRadios",
      {{"_ieee80211Channel", Strings{"6"}}});
  ASSERT_TRUE(Applied());
  EXPECT_EQ(current().SerializeAsString(), applied_.SerializeAsString());
}

struct HandlerCase {
  std::string label;
  std::string command;
  VariantDictionary parameters;
  // Null: the command is refused.
  std::function<void(const DeviceConfiguration& applied)> check;
  // Prepares the current configuration and runtime state.
  std::function<void(DeviceConfiguration*, RuntimeState*)> prepare = nullptr;
};

void RunTable(ZeqCommandTest* test, const std::vector<HandlerCase>& cases);

TEST_F(ZeqCommandTest, WirelessNetworkCommands) {
  const VariantDictionary shared0a1b = {
      {"_id", std::string(kId0a1b)},
      {"_welcomeMatProperties", std::string("{\"light\":1}")}};
  const std::vector<HandlerCase> cases = {
      {"primary with only _psk",
       "_apConfiguration._configurePrimaryPskNetwork",
       {{"_psk", std::string("new-secret")}},
       [](const DeviceConfiguration& c) {
         EXPECT_EQ("", c.wireless_network().ssid());
         EXPECT_TRUE(c.wireless_network().has_ssid());
         EXPECT_EQ("new-secret", c.wireless_network().primary_psk());
         EXPECT_FALSE(c.wireless_network().primary_psk_enabled());
         EXPECT_EQ(1, c.wireless_network().channel_2400mhz_size());
       }},
      {"secondary",
       "_apConfiguration._configureSecondaryPskNetwork",
       {{"_psk", std::string("second-secret")}, {"_enabled", true}},
       [](const DeviceConfiguration& c) {
         EXPECT_EQ("second-secret", c.wireless_network().secondary_psk());
         EXPECT_TRUE(c.wireless_network().secondary_psk_enabled());
         EXPECT_EQ("Harbor", c.wireless_network().ssid());
       }},
      {"guest with a shared station and welcome mat",
       "_apConfiguration._configureGuestNetwork",
       {{"_enabled", true},
        {"_ssid", std::string("Visitors")},
        {"_psk", std::string("visitor-secret")},
        {"_sharedStations", Dictionaries{shared0a1b, shared0a1b}},
        {"_welcomeMat", VariantDictionary{{"_enabled", true},
                                          {"_title", std::string("Hi")},
                                          {"_photoUrl", std::string("u")}}}},
       [](const DeviceConfiguration& c) {
         const GuestNetwork& g = c.guest_network();
         EXPECT_EQ("Visitors", g.ssid());
         EXPECT_EQ("visitor-secret", g.psk());
         ASSERT_EQ(2, g.shared_station_size());
         EXPECT_EQ("0a1b2c3d4e5f", g.shared_station(0).mac_address());
         EXPECT_EQ("{\"light\":1}",
                   g.shared_station(1).welcome_mat_properties());
         EXPECT_TRUE(g.welcome_mat().enabled());
         EXPECT_EQ("Hi", g.welcome_mat().title());
         EXPECT_EQ("", g.welcome_mat().introduction_text());
         EXPECT_EQ("u", g.welcome_mat().photo_url());
         EXPECT_EQ("192.168.87.1", g.ip_address());
       }},
      {"guest with empty shared stations and no welcome mat",
       "_apConfiguration._configureGuestNetwork",
       {{"_enabled", true}, {"_sharedStations", Dictionaries{}}},
       [](const DeviceConfiguration& c) {
         EXPECT_EQ(0, c.guest_network().shared_station_size());
         EXPECT_FALSE(c.guest_network().welcome_mat().enabled());
         EXPECT_EQ("", c.guest_network().welcome_mat().title());
       }},
      {"guest without shared stations",
       "_apConfiguration._configureGuestNetwork",
       {},
       [](const DeviceConfiguration& c) {
         EXPECT_EQ(0, c.guest_network().shared_station_size());
         EXPECT_FALSE(c.guest_network().enabled());
       }},
      {"guest whose second station is unknown",
       "_apConfiguration._configureGuestNetwork",
       {{"_enabled", false},
        {"_sharedStations",
         Dictionaries{shared0a1b, {{"_id", std::string(kUnknownId)}}}}},
       nullptr},
      {"guest with a lower-case identifier",
       "_apConfiguration._configureGuestNetwork",
       {{"_sharedStations",
         Dictionaries{
             {{"_id", std::string("edb8d3fcf57500356fd6b5654d425117a28a2c2264"
                                  "f9efd104d58414f5857a8a")}}}}},
       nullptr},
      {"group set-up without end",
       "_apConfiguration._configureGroupSetupNetwork",
       {{"_ssid", std::string("Group")},
        {"_psk", std::string("group-secret")},
        {"_expireTimeInSecondsSinceEpoch", -1}},
       [](const DeviceConfiguration& c) {
         EXPECT_EQ("Group", c.group_setup_network().ssid());
         EXPECT_EQ("group-secret", c.group_setup_network().psk());
         EXPECT_EQ(-1, c.group_setup_network().expiration_time());
       }},
      {"group set-up at 0",
       "_apConfiguration._configureGroupSetupNetwork",
       {{"_expireTimeInSecondsSinceEpoch", 0}},
       [](const DeviceConfiguration& c) {
         EXPECT_TRUE(c.group_setup_network().has_expiration_time());
       }},
      {"group set-up at -2",
       "_apConfiguration._configureGroupSetupNetwork",
       {{"_ssid", std::string("Group")},
        {"_expireTimeInSecondsSinceEpoch", -2}},
       nullptr},
  };
  RunTable(this, cases);
}

void Mesh(DeviceConfiguration* c, RuntimeState* r, bool allow_149) {
  c->mutable_mesh_network()->set_enabled(true);
  c->mutable_mesh_network()->set_root_node(true);
  c->mutable_mesh_network()->set_ssid("Mesh");
  r->set_is_channel_149_allowed(allow_149);
}

TEST_F(ZeqCommandTest, RadioAndMeshCommands) {
  auto channel = [](int number, const char* ht = "ht20",
                    const char* width = "unspecified") {
    return VariantDictionary{{"_channel", number},
                             {"_htCapab", std::string(ht)},
                             {"_vhtOperChwidth", std::string(width)}};
  };
  auto radios = [](Dictionaries channels) {
    return VariantDictionary{{"_ieee80211Channel", std::move(channels)}};
  };
  auto mesh36 = [](DeviceConfiguration* c, RuntimeState* r) {
    Mesh(c, r, false);
  };
  auto mesh149 = [](DeviceConfiguration* c, RuntimeState* r) {
    Mesh(c, r, true);
  };
  const std::vector<HandlerCase> cases = {
      {"no channels", "_apConfiguration._configureRadios", radios({}),
       [](const DeviceConfiguration& c) {
         EXPECT_EQ(6, c.wireless_network().channel_2400mhz(0).number());
         EXPECT_EQ(44, c.wireless_network().channel_5000mhz(0).number());
       }},
      {"2.4 GHz only keeps 5 GHz", "_apConfiguration._configureRadios",
       radios({channel(1), channel(14, "ht40_minus")}),
       [](const DeviceConfiguration& c) {
         const WirelessNetwork& w = c.wireless_network();
         ASSERT_EQ(2, w.channel_2400mhz_size());
         EXPECT_EQ(1, w.channel_2400mhz(0).number());
         EXPECT_EQ(14, w.channel_2400mhz(1).number());
         EXPECT_EQ(WirelessNetwork::Channel::HT_40_MINUS,
                   w.channel_2400mhz(1).ht_capabilities());
         ASSERT_EQ(1, w.channel_5000mhz_size());
         EXPECT_EQ(44, w.channel_5000mhz(0).number());
       }},
      {"5 GHz with its VHT fields", "_apConfiguration._configureRadios",
       radios({{{"_channel", 36},
                {"_htCapab", std::string("ht40_plus")},
                {"_vhtOperChwidth", std::string("width_80_mhz")},
                {"_vhtOperCentrFreqSeg0Idx", 42},
                {"_vhtOperCentrFreqSeg1Idx", 7}}}),
       [](const DeviceConfiguration& c) {
         const WirelessNetwork& w = c.wireless_network();
         ASSERT_EQ(1, w.channel_5000mhz_size());
         EXPECT_EQ(36, w.channel_5000mhz(0).number());
         EXPECT_EQ(WirelessNetwork::Channel::HT_40_PLUS,
                   w.channel_5000mhz(0).ht_capabilities());
         EXPECT_EQ(WirelessNetwork::Channel::WIDTH_80_MHZ,
                   w.channel_5000mhz(0).vht_width());
         EXPECT_EQ(42, w.channel_5000mhz(0).vht_center_frequency_0());
         EXPECT_EQ(7, w.channel_5000mhz(0).vht_center_frequency_1());
         EXPECT_EQ(6, w.channel_2400mhz(0).number());
       }},
      {"channel 0", "_apConfiguration._configureRadios",
       radios({channel(1), channel(0)}), nullptr},
      {"channel 15", "_apConfiguration._configureRadios", radios({channel(15)}),
       nullptr},
      {"HT20 in upper case", "_apConfiguration._configureRadios",
       radios({channel(6, "HT20")}), nullptr},
      {"unknown width", "_apConfiguration._configureRadios",
       radios({channel(36, "ht20", "80")}), nullptr},
      {"149 not allowed", "_apConfiguration._configureRadios",
       radios({channel(149)}), nullptr},
      {"149 allowed", "_apConfiguration._configureRadios",
       radios({channel(149)}),
       [](const DeviceConfiguration& c) {
         EXPECT_EQ(149, c.wireless_network().channel_5000mhz(0).number());
       },
       [](DeviceConfiguration*, RuntimeState* r) {
         r->set_is_channel_149_allowed(true);
       }},
      {"mesh on 36 takes 36", "_apConfiguration._configureRadios",
       radios({channel(36, "ht40_plus")}),
       [](const DeviceConfiguration& c) {
         EXPECT_EQ(36, c.wireless_network().channel_5000mhz(0).number());
       },
       mesh36},
      {"mesh on 36 refuses 40", "_apConfiguration._configureRadios",
       radios({channel(40)}), nullptr, mesh36},
      {"mesh on 149 refuses 36", "_apConfiguration._configureRadios",
       radios({channel(36)}), nullptr, mesh149},
      {"mesh on 36 still takes 2.4 GHz", "_apConfiguration._configureRadios",
       radios({channel(11)}),
       [](const DeviceConfiguration& c) {
         EXPECT_EQ(11, c.wireless_network().channel_2400mhz(0).number());
       },
       mesh36},
      {"mesh enable pins the single 5 GHz entry",
       "_apConfiguration._configureMeshNetwork",
       {{"_enabled", true}, {"_rootNode", true}, {"_ssid", std::string()}},
       [](const DeviceConfiguration& c) {
         EXPECT_TRUE(c.mesh_network().enabled());
         EXPECT_TRUE(c.mesh_network().root_node());
         EXPECT_EQ("Mesh", c.mesh_network().ssid());
         const WirelessNetwork& w = c.wireless_network();
         ASSERT_EQ(1, w.channel_5000mhz_size());
         EXPECT_EQ(149, w.channel_5000mhz(0).number());
         EXPECT_EQ(WirelessNetwork::Channel::HT_40_PLUS,
                   w.channel_5000mhz(0).ht_capabilities());
         EXPECT_EQ(WirelessNetwork::Channel::WIDTH_80_MHZ,
                   w.channel_5000mhz(0).vht_width());
         EXPECT_EQ(155, w.channel_5000mhz(0).vht_center_frequency_0());
         EXPECT_FALSE(w.channel_5000mhz(0).has_vht_center_frequency_1());
         EXPECT_EQ(6, w.channel_2400mhz(0).number());
       },
       [](DeviceConfiguration* c, RuntimeState* r) {
         c->mutable_mesh_network()->set_ssid("Mesh");
         r->set_is_channel_149_allowed(true);
       }},
      {"mesh enable on 36",
       "_apConfiguration._configureMeshNetwork",
       {{"_enabled", true},
        {"_ssid", std::string("Web")},
        {"_psk", std::string("web-secret")}},
       [](const DeviceConfiguration& c) {
         EXPECT_EQ("Web", c.mesh_network().ssid());
         EXPECT_EQ("web-secret", c.mesh_network().psk());
         EXPECT_FALSE(c.mesh_network().root_node());
         EXPECT_EQ(36, c.wireless_network().channel_5000mhz(0).number());
         EXPECT_EQ(
             42,
             c.wireless_network().channel_5000mhz(0).vht_center_frequency_0());
       }},
      {"mesh disable keeps the channels",
       "_apConfiguration._configureMeshNetwork",
       {{"_enabled", false}},
       [](const DeviceConfiguration& c) {
         EXPECT_FALSE(c.mesh_network().enabled());
         EXPECT_EQ("Mesh", c.mesh_network().ssid());
         EXPECT_EQ(44, c.wireless_network().channel_5000mhz(0).number());
       },
       mesh36},
      {"RRM off without mesh clears both",
       "_apConfiguration._configureRrm",
       {{"_enabled", false}},
       [](const DeviceConfiguration& c) {
         EXPECT_FALSE(c.enable_background_data_collection());
         EXPECT_EQ(0, c.wireless_network().channel_2400mhz_size());
         EXPECT_EQ(0, c.wireless_network().channel_5000mhz_size());
       }},
      {"background collection off with mesh keeps 5 GHz",
       "_apConfiguration._configureBackgroundDataCollection",
       {{"_enabled", false}},
       [](const DeviceConfiguration& c) {
         EXPECT_EQ(0, c.wireless_network().channel_2400mhz_size());
         EXPECT_EQ(1, c.wireless_network().channel_5000mhz_size());
       },
       mesh36},
      {"RRM on clears nothing",
       "_apConfiguration._configureRrm",
       {{"_enabled", true}},
       [](const DeviceConfiguration& c) {
         EXPECT_TRUE(c.enable_background_data_collection());
         EXPECT_EQ(1, c.wireless_network().channel_2400mhz_size());
         EXPECT_EQ(1, c.wireless_network().channel_5000mhz_size());
       }},
  };
  RunTable(this, cases);
}

// "text:expiration" per blocked entry, in stored order.
Strings Blocked(const DeviceConfiguration& c) {
  Strings entries;
  for (const auto& e : c.blocked_station()) {
    entries.push_back(e.mac_address() + ":" +
                      std::to_string(e.expiration_time()));
  }
  return entries;
}

// Stored in an order and a text form of their own; aa:bb:cc:dd:ee:ff is not
// in the station map.
void BlockThree(DeviceConfiguration* c, RuntimeState*) {
  auto add = [c](const char* address, int expiration) {
    auto* entry = c->add_blocked_station();
    entry->set_mac_address(address);
    entry->set_expiration_time(expiration);
  };
  add("AA:BB:CC:00:00:02", 500);
  add("aabbccddeeff", 900);
  add("aa:bb:cc:00:00:01", -1);
}

VariantDictionary Stations(Dictionaries stations) {
  return {{"_stations", std::move(stations)}};
}
VariantDictionary Block(const char* id, int expiration) {
  return {{"_id", std::string(id)},
          {"_expireTimeInSecondsSinceEpoch", expiration}};
}
VariantDictionary FutureBlock(const char* id, int start, int expiration) {
  VariantDictionary element = Block(id, expiration);
  element["_startTimeInSecondsSinceEpoch"] = start;
  return element;
}

TEST_F(ZeqCommandTest, BlockedStationCommands) {
  const char* blocked = "_apConfiguration._configureBlockedStations";
  const char* future = "_apConfiguration._configureFutureBlockedStations";
  const Strings reordered = {"aa:bb:cc:00:00:01:-1", "AA:BB:CC:00:00:02:500",
                             "aabbccddeeff:900"};
  const std::vector<HandlerCase> cases = {
      {"no stations only reorders",
       blocked,
       {},
       [&](const DeviceConfiguration& c) { EXPECT_EQ(reordered, Blocked(c)); },
       BlockThree},
      {"duplicate addresses keep the later entry", blocked, Stations({}),
       [](const DeviceConfiguration& c) {
         EXPECT_EQ(Strings{"0A:1B:2C:3D:4E:5F:7"}, Blocked(c));
       },
       [](DeviceConfiguration* c, RuntimeState*) {
         for (const char* text : {"0a1b2c3d4e5f", "0A:1B:2C:3D:4E:5F"}) {
           auto* entry = c->add_blocked_station();
           entry->set_mac_address(text);
           entry->set_expiration_time(7);
         }
       }},
      {"a stored entry that is no address is dropped", blocked, Stations({}),
       [&](const DeviceConfiguration& c) { EXPECT_EQ(reordered, Blocked(c)); },
       [](DeviceConfiguration* c, RuntimeState* r) {
         BlockThree(c, r);
         auto* entry = c->add_blocked_station();
         entry->set_mac_address("not a MAC");
         entry->set_expiration_time(-1);
       }},
      {"a block without end", blocked, Stations({Block(kId0a1b, -1)}),
       [&](const DeviceConfiguration& c) {
         Strings expected = reordered;
         expected.insert(expected.begin(), "0a1b2c3d4e5f:-1");
         EXPECT_EQ(expected, Blocked(c));
       },
       BlockThree},
      {"lifting a station without entry", blocked,
       Stations({Block(kId0a1b, 0)}),
       [&](const DeviceConfiguration& c) { EXPECT_EQ(reordered, Blocked(c)); },
       BlockThree},
      {"lifting a station the map dropped", blocked,
       Stations({Block(kIdAabbccddeeff, 0)}),
       [](const DeviceConfiguration& c) {
         EXPECT_EQ((Strings{"aa:bb:cc:00:00:01:-1", "AA:BB:CC:00:00:02:500"}),
                   Blocked(c));
       },
       BlockThree},
      {"changing a block the map dropped rewrites its text", blocked,
       Stations({Block(kIdAabbcc000001, 1234)}),
       [](const DeviceConfiguration& c) {
         EXPECT_EQ((Strings{"aabbcc000001:1234", "AA:BB:CC:00:00:02:500",
                            "aabbccddeeff:900"}),
                   Blocked(c));
       },
       BlockThree},
      {"a later element overrides an earlier one", blocked,
       Stations({Block(kId0a1b, 1000), Block(kId0a1b, 0)}),
       [&](const DeviceConfiguration& c) { EXPECT_EQ(reordered, Blocked(c)); },
       BlockThree},
      {"an unknown station after a good one", blocked,
       Stations({Block(kId0a1b, 1000), Block(kUnknownId, 1000)}), nullptr,
       BlockThree},
      {"expiration below -1", blocked, Stations({Block(kId0a1b, -2)}), nullptr},
      {"a future block", future, Stations({FutureBlock(kId0a1b, 100, 200)}),
       [](const DeviceConfiguration& c) {
         ASSERT_EQ(1, c.future_blocked_station_size());
         const auto& entry = c.future_blocked_station(0);
         EXPECT_EQ("0a1b2c3d4e5f", entry.mac_address());
         EXPECT_EQ(100, entry.start_time());
         EXPECT_EQ(200, entry.expiration_time());
         EXPECT_EQ(3, c.blocked_station_size());
       },
       BlockThree},
      {"a future removal with start 0", future,
       Stations({FutureBlock(kId0a1b, 0, 0)}), nullptr},
      {"a future block with start 0 and expiration -5", future,
       Stations({FutureBlock(kId0a1b, 0, -5)}), nullptr},
  };
  RunTable(this, cases);
}

TEST_F(ZeqCommandTest, BlockedStationLogLines) {
  BlockThree(&current(), nullptr);
  {
    logging::ScopedLogCapture log;
    Run("_apConfiguration._configureBlockedStations",
        Stations({Block(kIdAabbccddeeff, 0)}));
    ASSERT_TRUE(Applied());
    int station_lines = 0;
    for (const auto& record : log.records()) {
      if (record.message.rfind("Station : ", 0) == 0) {
        ++station_lines;
        EXPECT_EQ("Station : aabbccddeeff", record.message);
      }
    }
    EXPECT_EQ(1, station_lines);
  }
  {
    // The start time is tested first.
    logging::ScopedLogCapture log;
    Run("_apConfiguration._configureFutureBlockedStations",
        Stations({FutureBlock(kId0a1b, 0, -5)}));
    EXPECT_TRUE(Refused());
    EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING, "Invalid start time"));
    EXPECT_FALSE(log.Contains("Invalid expiration time"));
  }
  {
    // Without a salt no identifier can be computed, not even for the
    // stored entries.
    ASSERT_TRUE(
        base::DeleteFile(temp_dir_.GetPath() / StationMap::kSaltFileName));
    station_map_ = std::make_unique<StationMap>(temp_dir_.GetPath().string());
    runner_ = std::make_unique<ZeqCommandRunner>(
        nullptr, &current_,
        [this]() -> const RuntimeState& { return runtime_state_; },
        station_map_.get());
    logging::ScopedLogCapture log;
    Run("_apConfiguration._configureBlockedStations",
        Stations({Block(kIdAabbccddeeff, 0)}));
    EXPECT_TRUE(Refused());
    EXPECT_TRUE(
        log.Contains(logging::LOGGING_INFO, "Unable to generate Station Id"));
    EXPECT_TRUE(log.Contains(
        logging::LOGGING_WARNING,
        std::string("Station ID doesn't exist: ") + kIdAabbccddeeff));
  }
}

// "text=ip" per reservation, in stored order.
Strings Reservations(const DeviceConfiguration& c) {
  Strings entries;
  for (const auto& r : c.dhcp_reservation()) {
    entries.push_back(r.mac_address() + "=" + r.ip_address());
  }
  return entries;
}

TEST_F(ZeqCommandTest, StationAddressedCommands) {
  auto reserve = [](const char* id, const char* ip) {
    return VariantDictionary{{"_id", std::string(id)},
                             {"_ipAddress", std::string(ip)}};
  };
  // The station's own entry sits between two others.
  auto reserved = [](DeviceConfiguration* c, RuntimeState*) {
    for (auto [mac, ip] : {std::pair{"aabbccddeeff", "192.168.86.30"},
                           std::pair{"0A:1B:2C:3D:4E:5F", "192.168.86.20"},
                           std::pair{"not an address", "192.168.86.40"}}) {
      auto* r = c->add_dhcp_reservation();
      r->set_mac_address(mac);
      r->set_ip_address(ip);
    }
  };
  auto bridge = [](DeviceConfiguration* c, RuntimeState*) {
    c->set_enable_bridge_mode(true);
  };
  const char* reservation = "_apConfiguration._configureDhcpReservation";
  const char* prioritized = "_apConfiguration._configurePrioritizedDevice";
  const char* by_default =
      "_apConfiguration._configureDefaultPrioritizedDevice";
  const char* group = "_apConfiguration._configureGroup";
  auto children = [](Strings ids) {
    Dictionaries list;
    for (const std::string& id : ids) list.push_back({{"_id", id}});
    return list;
  };
  auto grouped = [](DeviceConfiguration* c, RuntimeState*) {
    c->mutable_group()->set_id("old-group");
    c->mutable_group()->mutable_root()->set_mac_address("001122334455");
    c->mutable_group()->add_child()->set_mac_address("aabbccddeeff");
  };
  const std::vector<HandlerCase> cases = {
      {"a first reservation is appended", reservation,
       reserve(kId0a1b, "192.168.86.20"),
       [](const DeviceConfiguration& c) {
         EXPECT_EQ(Strings{"0a1b2c3d4e5f=192.168.86.20"}, Reservations(c));
       }},
      {"another address changes the entry in place", reservation,
       reserve(kId0a1b, "192.168.86.21"),
       [](const DeviceConfiguration& c) {
         EXPECT_EQ((Strings{"aabbccddeeff=192.168.86.30",
                            "0A:1B:2C:3D:4E:5F=192.168.86.21",
                            "not an address=192.168.86.40"}),
                   Reservations(c));
       },
       reserved},
      {"the station's own address again", reservation,
       reserve(kId0a1b, "192.168.86.20"), nullptr, reserved},
      {"another station's address", reservation,
       reserve(kId0a1b, "192.168.86.30"), nullptr, reserved},
      {"an empty address removes the entry", reservation, reserve(kId0a1b, ""),
       [](const DeviceConfiguration& c) {
         EXPECT_EQ((Strings{"aabbccddeeff=192.168.86.30",
                            "not an address=192.168.86.40"}),
                   Reservations(c));
       },
       reserved},
      // The settings conversion refuses the empty address.
      {"an empty address without entry is appended", reservation,
       reserve(kId0a1b, ""),
       [](const DeviceConfiguration& c) {
         EXPECT_EQ(Strings{"0a1b2c3d4e5f="}, Reservations(c));
       }},
      {"reservation for an unknown station", reservation,
       reserve(kUnknownId, "192.168.86.50"), nullptr},
      {"prioritized device",
       prioritized,
       {{"_id", std::string(kId0a1b)}, {"_expireTimeInSecondsSinceEpoch", -1}},
       [](const DeviceConfiguration& c) {
         EXPECT_EQ("0a1b2c3d4e5f", c.prioritized_device().mac_address());
         EXPECT_EQ(-1, c.prioritized_device().expiration_time());
       }},
      {"prioritized device in bridge mode",
       prioritized,
       {{"_id", std::string(kId0a1b)}},
       nullptr,
       bridge},
      {"prioritized unknown device",
       prioritized,
       {{"_id", std::string(kUnknownId)}},
       nullptr},
      {"default device without duration",
       by_default,
       {{"_id", std::string(kId0a1b)}},
       [](const DeviceConfiguration& c) {
         EXPECT_EQ("0a1b2c3d4e5f",
                   c.default_prioritized_device().mac_address());
         EXPECT_TRUE(c.default_prioritized_device().has_expiration_time());
         EXPECT_EQ(0, c.default_prioritized_device().expiration_time());
       }},
      {"default device in bridge mode",
       by_default,
       {{"_id", std::string(kId0a1b)}, {"_durationInSeconds", 3600}},
       [](const DeviceConfiguration& c) {
         EXPECT_EQ(3600, c.default_prioritized_device().expiration_time());
       },
       bridge},
      {"default unknown device",
       by_default,
       {{"_id", std::string(kUnknownId)}},
       nullptr},
      {"group with children",
       group,
       {{"_groupId", std::string("g1")},
        {"_children", children({kId0a1b, kId0a1b})}},
       [](const DeviceConfiguration& c) {
         EXPECT_EQ("g1", c.group().id());
         ASSERT_EQ(2, c.group().child_size());
         EXPECT_EQ("0a1b2c3d4e5f", c.group().child(1).mac_address());
         EXPECT_EQ("001122334455", c.group().root().mac_address());
       },
       grouped},
      {"group without children",
       group,
       {{"_groupId", std::string("g2")}},
       [](const DeviceConfiguration& c) {
         EXPECT_EQ("g2", c.group().id());
         EXPECT_EQ(0, c.group().child_size());
       },
       grouped},
      {"group with an unknown second child",
       group,
       {{"_groupId", std::string("g3")},
        {"_children", children({kId0a1b, kUnknownId})}},
       nullptr,
       grouped},
  };
  RunTable(this, cases);

  // The bridge-mode refusal comes before the look-up.
  current().set_enable_bridge_mode(true);
  logging::ScopedLogCapture log;
  Run(prioritized, {{"_id", std::string(kUnknownId)}});
  EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                           "Can't prioritize a device while in bridge mode"));
  EXPECT_FALSE(log.Contains("Station ID doesn't exist"));
}

TEST_F(ZeqCommandTest, PrioritizingSendsItsSampleWhateverTheApply) {
  apply_succeeds_ = false;
  Run("_apConfiguration._configurePrioritizedDevice",
      {{"_id", std::string(kId0a1b)}, {"_expireTimeInSecondsSinceEpoch", 99}});
  EXPECT_THAT(calls_, ElementsAre("SetProgress {}", "apply", "Abort '' ''"));
  std::vector<metrics::MetricSample> samples;
  ASSERT_TRUE(metrics::ReadMetricsEvents(
      base::FilePath(root_.Resolve(metrics::kMetricsEventsPath)), &samples));
  ASSERT_EQ(1u, samples.size());
  EXPECT_EQ("enum AccessPoint.PrioritizeEvent 0 3", samples[0].ToLine());
}

VariantDictionary Forward(int wan_start, int wan_end, bool tcp, bool udp,
                          const char* lan, int lan_start) {
  return {{"_wanStartPort", wan_start},
          {"_wanEndPort", wan_end},
          {"_tcp", tcp},
          {"_udp", udp},
          {"_lanIpAddress", std::string(lan)},
          {"_lanStartPort", lan_start}};
}

TEST_F(ZeqCommandTest, PortForwardingRules) {
  const char* forward = "_apConfiguration._configurePortForwarding";
  const char* lan = "192.168.86.20";
  // A TCP rule for 100-200 and a UDP rule for 5000.
  auto two_rules = [](DeviceConfiguration* c, RuntimeState*) {
    auto* tcp = c->add_port_forwarding();
    tcp->set_wan_start_port(100);
    tcp->set_wan_end_port(200);
    tcp->set_forward_tcp(true);
    tcp->set_lan_ip_address("192.168.86.30");
    tcp->set_lan_start_port(100);
    auto* udp = c->add_port_forwarding();
    udp->set_wan_start_port(5000);
    udp->set_wan_end_port(5000);
    udp->set_forward_udp(true);
    udp->set_lan_ip_address("192.168.86.31");
    udp->set_lan_start_port(6000);
  };
  auto added = [](const DeviceConfiguration& c) {
    EXPECT_GE(c.port_forwarding_size(), 1);
  };
  struct Validity {
    VariantDictionary parameters;
    bool valid;
  } validity[] = {
      {Forward(80, 80, true, false, lan, 8080), true},
      {Forward(80, 90, true, false, lan, 8080), false},
      {Forward(80, 90, true, false, lan, 80), true},
      {Forward(80, 80, false, false, lan, 8080), false},
      {Forward(0, 10, true, true, lan, 0), false},
      {Forward(65530, 65536, true, false, lan, 65530), false},
      {Forward(91, 90, true, false, lan, 91), false},
      {Forward(1, 1, true, false, lan, 65535), true},
      {Forward(1, 1, true, false, lan, 0), false},
      {Forward(1, 65535, false, true, lan, 1), true},
      {Forward(100, 100, true, false, lan, 2147483647), false},
  };
  std::vector<HandlerCase> cases;
  for (const Validity& v : validity) {
    cases.push_back(
        {"validity " + ::testing::PrintToString(v.parameters), forward,
         v.parameters,
         v.valid ? std::function<void(const DeviceConfiguration&)>(added)
                 : nullptr});
  }
  const std::vector<HandlerCase> overlaps = {
      {"TCP inside a TCP rule", forward,
       Forward(150, 160, true, false, lan, 150), nullptr, two_rules},
      {"TCP touching a TCP rule's start", forward,
       Forward(50, 100, true, false, lan, 50), nullptr, two_rules},
      {"TCP and UDP sharing TCP", forward,
       Forward(200, 200, true, true, lan, 200), nullptr, two_rules},
      {"UDP inside a TCP rule", forward,
       Forward(150, 160, false, true, lan, 150),
       [](const DeviceConfiguration& c) {
         ASSERT_EQ(3, c.port_forwarding_size());
         const auto& rule = c.port_forwarding(2);
         EXPECT_EQ(150, rule.wan_start_port());
         EXPECT_EQ(160, rule.wan_end_port());
         EXPECT_FALSE(rule.forward_tcp());
         EXPECT_TRUE(rule.forward_udp());
         EXPECT_EQ("192.168.86.20", rule.lan_ip_address());
         EXPECT_EQ(150, rule.lan_start_port());
       },
       two_rules},
      {"removal whatever the LAN side", forward,
       Forward(100, 200, true, false, "", 1),
       [](const DeviceConfiguration& c) {
         ASSERT_EQ(1, c.port_forwarding_size());
         EXPECT_EQ(5000, c.port_forwarding(0).wan_start_port());
       },
       two_rules},
      {"removal with other protocols", forward,
       Forward(100, 200, true, true, "", 100), nullptr, two_rules},
      {"removal with other ports", forward,
       Forward(100, 199, true, false, "", 100), nullptr, two_rules},
  };
  cases.insert(cases.end(), overlaps.begin(), overlaps.end());
  RunTable(this, cases);

  // Removing twice: the second finds nothing and is refused without a line.
  current().clear_port_forwarding();
  two_rules(&current(), nullptr);
  Run(forward, Forward(5000, 5000, false, true, "", 0));
  ASSERT_TRUE(Applied());
  current() = applied_;
  logging::ScopedLogCapture log;
  Run(forward, Forward(5000, 5000, false, true, "", 0));
  EXPECT_TRUE(Refused());
  for (const auto& record : log.records()) {
    EXPECT_LT(record.severity, logging::LOGGING_WARNING) << record.message;
  }
}

TEST_F(ZeqCommandTest, PortForwardingHoldsThreeHundredRules) {
  const char* forward = "_apConfiguration._configurePortForwarding";
  for (int port = 1; port <= 300; ++port) {
    auto* rule = current().add_port_forwarding();
    rule->set_wan_start_port(port);
    rule->set_wan_end_port(port);
    rule->set_forward_tcp(true);
    rule->set_lan_ip_address("192.168.86.20");
    rule->set_lan_start_port(port);
  }
  logging::ScopedLogCapture log;
  Run(forward, Forward(1000, 1000, true, false, "192.168.86.20", 1000));
  EXPECT_TRUE(Refused());
  EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                           "Too many port forwarding rules generated: 301"));
  current().mutable_port_forwarding()->RemoveLast();
  Run(forward, Forward(1000, 1000, true, false, "192.168.86.20", 1000));
  ASSERT_TRUE(Applied());
  EXPECT_EQ(300, applied_.port_forwarding_size());
}

TEST_F(ZeqCommandTest, DnsAndBridgeModeCommands) {
  const char* dns = "_apConfiguration._configureDns";
  auto custom_servers = [](DeviceConfiguration* c, RuntimeState*) {
    c->mutable_wan()->set_dns_type(Wan::DNS_TYPE_DHCP);
    c->mutable_wan()->add_name_server("192.0.2.1");
  };
  auto https = [](DeviceConfiguration* c, RuntimeState*) {
    c->mutable_wan()->set_dns_type(Wan::DNS_TYPE_HTTPS);
    c->mutable_wan()->add_name_server("192.0.2.1");
  };
  auto expect = [](Wan::DnsType type, Strings servers) {
    return [type, servers](const DeviceConfiguration& c) {
      EXPECT_EQ(type, c.wan().dns_type());
      EXPECT_EQ(servers, Strings(c.wan().name_server().begin(),
                                 c.wan().name_server().end()));
    };
  };
  const std::vector<HandlerCase> cases = {
      {"custom with servers",
       dns,
       {{"_mode", std::string("custom")},
        {"_servers", Strings{"192.0.2.8", "192.0.2.9"}}},
       expect(Wan::DNS_TYPE_CUSTOM, {"192.0.2.8", "192.0.2.9"}),
       custom_servers},
      {"custom without servers",
       dns,
       {{"_mode", std::string("custom")}},
       expect(Wan::DNS_TYPE_CUSTOM, {}),
       custom_servers},
      {"Custom only empties the servers",
       dns,
       {{"_mode", std::string("Custom")}, {"_servers", Strings{"192.0.2.8"}}},
       expect(Wan::DNS_TYPE_DHCP, {}),
       custom_servers},
      {"automatic",
       dns,
       {{"_mode", std::string("automatic")}},
       expect(Wan::DNS_TYPE_AUTO, {}),
       custom_servers},
      {"dhcp",
       dns,
       {{"_mode", std::string("dhcp")}},
       expect(Wan::DNS_TYPE_DHCP, {}),
       [](DeviceConfiguration* c, RuntimeState*) {
         c->mutable_wan()->add_name_server("192.0.2.1");
       }},
      {"HTTPS is sticky",
       dns,
       {{"_mode", std::string("automatic")},
        {"_servers", Strings{"192.0.2.8"}}},
       expect(Wan::DNS_TYPE_HTTPS, {}),
       https},
      // Turning bridge mode off asks nobody.
      {"bridge mode off",
       "_apConfiguration._setBridgeMode",
       {{"_enabled", false}},
       [](const DeviceConfiguration& c) {
         EXPECT_TRUE(c.has_enable_bridge_mode());
         EXPECT_FALSE(c.enable_bridge_mode());
         EXPECT_EQ("0a1b2c3d4e5f", c.prioritized_device().mac_address());
       },
       [](DeviceConfiguration* c, RuntimeState*) {
         c->set_enable_bridge_mode(true);
         c->mutable_prioritized_device()->set_mac_address("0a1b2c3d4e5f");
       }},
      // Without a bus there is no connection manager to ask.
      {"bridge mode on without the connection manager",
       "_apConfiguration._configureBridgeMode",
       {{"_enabled", true}},
       nullptr},
  };
  RunTable(this, cases);
}

Strings Features(const CloudState& state) {
  const stavro::Any* value =
      state.Find("_apConfiguration._featuresConfiguration");
  if (!value) return {Strings{"(none)"}};
  return stavro::GetVariantValueOrDefault<Strings>(
      value->TryGet<VariantDictionary>(), "_enabledFeatures");
}

TEST_F(ZeqCommandTest, FeatureAndSwitchCommands) {
  auto all_on = [](DeviceConfiguration* c, RuntimeState*) {
    c->mutable_wireless_network()->set_enable_band_steering(true);
    c->mutable_gustmark()->set_enabled(true);
    c->set_enable_mcs_metrics(true);
    c->set_enable_mesh_stats(true);
    c->set_enable_experimental_dns(true);
    c->set_enable_group_guest(true);
    c->set_enable_station_mode_recovery(true);
    c->mutable_wan()->set_dns_type(Wan::DNS_TYPE_CUSTOM);
    c->mutable_wan()->add_name_server("192.0.2.1");
  };
  auto all_off = [](const DeviceConfiguration& c) {
    EXPECT_FALSE(c.wireless_network().enable_band_steering());
    EXPECT_FALSE(c.gustmark().enabled());
    EXPECT_FALSE(c.enable_mcs_metrics());
    EXPECT_FALSE(c.enable_mesh_stats());
    EXPECT_FALSE(c.enable_experimental_dns());
    EXPECT_FALSE(c.enable_group_guest());
    EXPECT_FALSE(c.enable_station_mode_recovery());
    EXPECT_EQ(Wan::DNS_TYPE_AUTO, c.wan().dns_type());
    // The stored name servers stay.
    EXPECT_EQ(1, c.wan().name_server_size());
  };
  auto lighting = [](int intensity) {
    return VariantDictionary{{"_intensity", intensity},
                             {"_enableAutomaticIntensity", true}};
  };
  const std::vector<HandlerCase> cases = {
      {"enable BandSteering",
       "_apConfiguration._enableFeature",
       {{"_name", std::string("BandSteering")}},
       [](const DeviceConfiguration& c) {
         EXPECT_TRUE(c.wireless_network().has_enable_band_steering());
         EXPECT_TRUE(c.wireless_network().enable_band_steering());
       },
       [](DeviceConfiguration* c, RuntimeState*) {
         c->mutable_wireless_network()->set_enable_band_steering(false);
       }},
      {"enable bandsteering",
       "_apConfiguration._enableFeature",
       {{"_name", std::string("bandsteering")}},
       nullptr},
      {"disable an unknown name",
       "_apConfiguration._disableFeature",
       {{"_name", std::string("Turbo")}},
       nullptr},
      {"disable without a name",
       "_apConfiguration._disableFeature",
       {},
       nullptr},
      {"enable DNS over HTTPS",
       "_apConfiguration._enableFeature",
       {{"_name", std::string("ExperimentalDNSOverHttps")}},
       [](const DeviceConfiguration& c) {
         EXPECT_EQ(Wan::DNS_TYPE_HTTPS, c.wan().dns_type());
       }},
      {"disable DNS over HTTPS drops a custom choice",
       "_apConfiguration._disableFeature",
       {{"_name", std::string("ExperimentalDNSOverHttps")}},
       [](const DeviceConfiguration& c) {
         EXPECT_EQ(Wan::DNS_TYPE_AUTO, c.wan().dns_type());
         EXPECT_EQ(1, c.wan().name_server_size());
       },
       all_on},
      {"disable StationModeRecovery",
       "_apConfiguration._disableFeature",
       {{"_name", std::string("StationModeRecovery")}},
       [](const DeviceConfiguration& c) {
         EXPECT_FALSE(c.enable_station_mode_recovery());
         EXPECT_TRUE(c.enable_mcs_metrics());
       },
       all_on},
      {"an empty feature list turns everything off",
       "_apConfiguration._configureFeatures",
       {{"_enabledFeatures", Strings{}}},
       all_off,
       all_on},
      {"a feature list of another type is empty",
       "_apConfiguration._configureFeatures",
       {{"_enabledFeatures", std::string("MeshStats")}},
       all_off,
       all_on},
      {"a feature list with an unknown name",
       "_apConfiguration._configureFeatures",
       {{"_enabledFeatures", Strings{"Turbo", "MeshStats"}}},
       [](const DeviceConfiguration& c) {
         EXPECT_TRUE(c.enable_mesh_stats());
         EXPECT_FALSE(c.enable_group_guest());
         EXPECT_FALSE(c.enable_station_mode_recovery());
         EXPECT_FALSE(c.wireless_network().enable_band_steering());
         EXPECT_EQ(Wan::DNS_TYPE_AUTO, c.wan().dns_type());
       },
       all_on},
      {"band steering switch",
       "_apConfiguration._configureBandSteering",
       {{"_enabled", false}},
       [](const DeviceConfiguration& c) {
         EXPECT_TRUE(c.wireless_network().has_enable_band_steering());
         EXPECT_FALSE(c.wireless_network().enable_band_steering());
       }},
      {"metrics collection switch",
       "_apConfiguration._configureAnonymousMetricsCollection",
       {{"_enabled", true}},
       [](const DeviceConfiguration& c) {
         EXPECT_TRUE(c.enable_anonymous_metrics_collection());
       }},
      {"traffic acceleration without _enabled",
       "_apConfiguration._configureTrafficAcceleration",
       {},
       [](const DeviceConfiguration& c) {
         EXPECT_TRUE(c.has_enable_traffic_acceleration());
         EXPECT_FALSE(c.enable_traffic_acceleration());
       },
       [](DeviceConfiguration* c, RuntimeState*) {
         c->set_enable_traffic_acceleration(true);
       }},
      {"IPv6 switch",
       "_apConfiguration._configureIpv6",
       {{"_enabled", true}},
       [](const DeviceConfiguration& c) { EXPECT_TRUE(c.enable_ipv6()); }},
      {"lighting 0", "_apConfiguration._configureLighting", lighting(0),
       [](const DeviceConfiguration& c) {
         EXPECT_TRUE(c.has_light_intensity());
         EXPECT_EQ(0, c.light_intensity());
         EXPECT_TRUE(c.enable_automatic_intensity());
       }},
      {"lighting 100", "_apConfiguration._configureLighting", lighting(100),
       [](const DeviceConfiguration& c) {
         EXPECT_EQ(100, c.light_intensity());
       }},
      {"lighting without parameters",
       "_apConfiguration._configureLighting",
       {},
       [](const DeviceConfiguration& c) {
         EXPECT_TRUE(c.has_light_intensity());
         EXPECT_EQ(0, c.light_intensity());
         EXPECT_FALSE(c.enable_automatic_intensity());
       }},
      {"lighting 101", "_apConfiguration._configureLighting", lighting(101),
       nullptr},
      {"lighting -1", "_apConfiguration._configureLighting", lighting(-1),
       nullptr},
  };
  RunTable(this, cases);

  // The published list follows the fields; band steering's default counts
  // as on, station-mode recovery is never listed.
  current().Clear();
  CloudState state;
  runner_->AddState(&state);
  EXPECT_EQ((Strings{"BandSteering", "MeshStats", "GroupGuest"}),
            Features(state));
  all_on(&current(), nullptr);
  current().mutable_wan()->set_dns_type(Wan::DNS_TYPE_HTTPS);
  runner_->AddState(&state);
  EXPECT_EQ(
      (Strings{"BandSteering", "Gustmark", "McsMetrics", "MeshStats",
               "ExperimentalDNS", "GroupGuest", "ExperimentalDNSOverHttps"}),
      Features(state));
}

TEST_F(ZeqCommandTest, AddStatePublishesEachFamilysKeys) {
  BlockThree(&current(), nullptr);
  auto* future = current().add_future_blocked_station();
  future->set_mac_address("0a1b2c3d4e5f");
  future->set_start_time(100);
  future->set_expiration_time(200);
  current().mutable_group()->set_id("g1");
  current().mutable_group()->add_child()->set_mac_address("0a1b2c3d4e5f");
  // Written by no writer of ours; published with an empty identifier.
  current().mutable_group()->add_child()->set_mac_address("bad");
  current().set_enable_bridge_mode(true);
  runtime_state_.add_blocked_station()->set_mac_address("aabbccddeeff");

  CloudState state;
  runner_->AddState(&state);
  Strings keys;
  for (const auto& entry : state.entries()) keys.push_back(entry.first);
  EXPECT_EQ(
      (Strings{"_apConfiguration._blockedStationsConfiguration",
               "_apState._blockedStations", "_apConfiguration._bridgeMode",
               "_apConfiguration._bridgeModeConfiguration",
               "_apConfiguration._featuresConfiguration",
               "_apConfiguration._futureBlockedStationsConfiguration",
               "_apConfiguration._groupConfiguration"}),
      keys);

  auto dictionary = [&state](const char* key) {
    return state.Find(key)->TryGet<VariantDictionary>();
  };
  const Dictionaries blocked = stavro::GetVariantValueOrDefault<Dictionaries>(
      dictionary("_apConfiguration._blockedStationsConfiguration"),
      "_stations");
  ASSERT_EQ(3u, blocked.size());
  EXPECT_EQ(VariantDictionary({{"_id", std::string(kIdAabbccddeeff)},
                               {"_expireTimeInSecondsSinceEpoch", 900}}),
            blocked[1]);
  EXPECT_EQ(-1, stavro::GetVariantValueOrDefault<int32_t>(
                    blocked[2], "_expireTimeInSecondsSinceEpoch"));
  EXPECT_EQ(VariantDictionary(
                {{"_stations",
                  Dictionaries{{{"_id", std::string(kIdAabbccddeeff)}}}}}),
            dictionary("_apState._blockedStations"));
  EXPECT_EQ(VariantDictionary(
                {{"_stations",
                  Dictionaries{{{"_id", std::string(kId0a1b)},
                                {"_startTimeInSecondsSinceEpoch", 100},
                                {"_expireTimeInSecondsSinceEpoch", 200}}}}}),
            dictionary("_apConfiguration._futureBlockedStationsConfiguration"));
  EXPECT_EQ(VariantDictionary(
                {{"_groupId", std::string("g1")},
                 {"_children", Dictionaries{{{"_id", std::string(kId0a1b)}},
                                            {{"_id", std::string()}}}}}),
            dictionary("_apConfiguration._groupConfiguration"));
  EXPECT_EQ(VariantDictionary({{"_enabled", true}}),
            dictionary("_apConfiguration._bridgeModeConfiguration"));

  // Without a group: an empty identifier and list.
  current().clear_group();
  runner_->AddState(&state);
  EXPECT_EQ(VariantDictionary(
                {{"_groupId", std::string()}, {"_children", Dictionaries{}}}),
            dictionary("_apConfiguration._groupConfiguration"));
}

void RunTable(ZeqCommandTest* test, const std::vector<HandlerCase>& cases) {
  const std::string original = test->current().SerializeAsString();
  for (const HandlerCase& c : cases) {
    SCOPED_TRACE(c.label);
    test->current().ParseFromString(original);
    test->runtime_state_.Clear();
    if (c.prepare) c.prepare(&test->current(), &test->runtime_state_);
    test->Run(c.command, c.parameters);
    if (c.check) {
      ASSERT_TRUE(test->Applied()) << ::testing::PrintToString(test->calls_);
      c.check(test->applied_);
    } else {
      EXPECT_TRUE(test->Refused()) << ::testing::PrintToString(test->calls_);
    }
  }
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
