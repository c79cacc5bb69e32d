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
#include "ap/common/tessaly_command_proxy.h"
#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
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

    runner_ = std::make_unique<ZeqCommandRunner>(
        &current_, [this]() -> const RuntimeState& { return runtime_state_; },
        station_map_.get());
  }

  // Dispatches one command; `applied_` holds the configuration the apply
  // was handed, `calls_` every call on the command and of the effects.
  void Run(const std::string& name, const VariantDictionary& parameters,
           const std::string& state = "queued") {
    calls_.clear();
    applied_.Clear();
    command_ = std::make_unique<RecordingCommand>(name, state, parameters,
                                                  &calls_);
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
  DeviceConfiguration& current() { return *current_.mutable_device_configuration(); }

  // The station map watches its file.
  base::MessageLoop loop_;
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
      {"_apConfiguration._configureUpnp", "queued",
       {"SetProgress {}", "apply", "push", "Complete {}"}},
      {"_apConfiguration._configureUpnp", "inProgress",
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
  std::function<void(DeviceConfiguration*, RuntimeState*)> prepare;
};

void RunTable(ZeqCommandTest* test, const std::vector<HandlerCase>& cases);

TEST_F(ZeqCommandTest, WirelessNetworkCommands) {
  const VariantDictionary shared0a1b = {{"_id", std::string(kId0a1b)},
                                        {"_welcomeMatProperties",
                                         std::string("{\"light\":1}")}};
  const std::vector<HandlerCase> cases = {
      {"primary with only _psk", "_apConfiguration._configurePrimaryPskNetwork",
       {{"_psk", std::string("new-secret")}},
       [](const DeviceConfiguration& c) {
         EXPECT_EQ("", c.wireless_network().ssid());
         EXPECT_TRUE(c.wireless_network().has_ssid());
         EXPECT_EQ("new-secret", c.wireless_network().primary_psk());
         EXPECT_FALSE(c.wireless_network().primary_psk_enabled());
         EXPECT_EQ(1, c.wireless_network().channel_2400mhz_size());
       }},
      {"secondary", "_apConfiguration._configureSecondaryPskNetwork",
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
         EXPECT_EQ("{\"light\":1}", g.shared_station(1).welcome_mat_properties());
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
      {"guest without shared stations", "_apConfiguration._configureGuestNetwork",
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
      {"group set-up without end", "_apConfiguration._configureGroupSetupNetwork",
       {{"_ssid", std::string("Group")},
        {"_psk", std::string("group-secret")},
        {"_expireTimeInSecondsSinceEpoch", -1}},
       [](const DeviceConfiguration& c) {
         EXPECT_EQ("Group", c.group_setup_network().ssid());
         EXPECT_EQ("group-secret", c.group_setup_network().psk());
         EXPECT_EQ(-1, c.group_setup_network().expiration_time());
       }},
      {"group set-up at 0", "_apConfiguration._configureGroupSetupNetwork",
       {{"_expireTimeInSecondsSinceEpoch", 0}},
       [](const DeviceConfiguration& c) {
         EXPECT_TRUE(c.group_setup_network().has_expiration_time());
       }},
      {"group set-up at -2", "_apConfiguration._configureGroupSetupNetwork",
       {{"_ssid", std::string("Group")}, {"_expireTimeInSecondsSinceEpoch", -2}},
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
      {"mesh enable on 36", "_apConfiguration._configureMeshNetwork",
       {{"_enabled", true}, {"_ssid", std::string("Web")},
        {"_psk", std::string("web-secret")}},
       [](const DeviceConfiguration& c) {
         EXPECT_EQ("Web", c.mesh_network().ssid());
         EXPECT_EQ("web-secret", c.mesh_network().psk());
         EXPECT_FALSE(c.mesh_network().root_node());
         EXPECT_EQ(36, c.wireless_network().channel_5000mhz(0).number());
         EXPECT_EQ(42,
                   c.wireless_network().channel_5000mhz(0).vht_center_frequency_0());
       }},
      {"mesh disable keeps the channels", "_apConfiguration._configureMeshNetwork",
       {{"_enabled", false}},
       [](const DeviceConfiguration& c) {
         EXPECT_FALSE(c.mesh_network().enabled());
         EXPECT_EQ("Mesh", c.mesh_network().ssid());
         EXPECT_EQ(44, c.wireless_network().channel_5000mhz(0).number());
       },
       mesh36},
      {"RRM off without mesh clears both", "_apConfiguration._configureRrm",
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
      {"RRM on clears nothing", "_apConfiguration._configureRrm",
       {{"_enabled", true}},
       [](const DeviceConfiguration& c) {
         EXPECT_TRUE(c.enable_background_data_collection());
         EXPECT_EQ(1, c.wireless_network().channel_2400mhz_size());
         EXPECT_EQ(1, c.wireless_network().channel_5000mhz_size());
       }},
  };
  RunTable(this, cases);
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
