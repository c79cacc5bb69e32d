#include "ap-daemons/controller/controller_cloud_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/common/station_map.h"
#include "ap-daemons/controller/cloud_state_publisher.h"
#include "ap-daemons/controller/settings_test_support.h"
#include "ap/common/cloud_state.h"
#include "ap/common/tessaly_proxy.h"
#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_tessaly.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::FakeTessaly;
using stavro::Any;
using stavro::VariantDictionary;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;
using Dictionaries = std::vector<VariantDictionary>;

// Identifier of 0a:1b:2c:3d:4e:5f with the salt "SALT", computed outside
// this code base:
//   printf 'SALT0a1b2c3d4e5f' | openssl dgst -sha256
const char kSalt[] = "SALT";
const char kId0a1b[] =
    "EDB8D3FCF57500356FD6B5654D425117A28A2C2264F9EFD104D58414F5857A8A";

// Every key of the full push, in its order.
const char* const kFullPushKeys[] = {
    "_apConfiguration._wanConfiguration",
    "_apState._dns",
    "_apConfiguration._dnsConfiguration",
    "_apConfiguration._primaryPskNetworkConfiguration",
    "_apConfiguration._pskNetworkConfiguration",
    "_apConfiguration._routerConfiguration",
    "_apConfiguration._anonymousMetricsCollection",
    "_apConfiguration._anonymousMetricsCollectionConfiguration",
    "_apConfiguration._upnpConfiguration",
    "_apConfiguration._dhcpReservationConfiguration",
    "_apConfiguration._backgroundDataCollectionConfiguration",
    "_apConfiguration._rrmConfiguration",
    "_apConfiguration._radioConfiguration",
    "_apConfiguration._radiosConfiguration",
    "_apConfiguration._portForwardingConfiguration",
    "_apConfiguration._prioritizedDeviceConfiguration",
    "_apConfiguration._defaultPrioritizedDeviceConfiguration",
    "_apConfiguration._lightingConfiguration",
    "_apConfiguration._guestNetworkConfiguration",
    "_apConfiguration._bandSteeringConfiguration",
    "_apConfiguration._meshNetworkConfiguration",
    "_apConfiguration._groupSetupNetworkConfiguration",
    "_apConfiguration._ipv6Configuration._enabled",
    "_apState._lan._bridged",
    "_apState._lan._id",
    "_apState._lan._ids",
    "_apState._setup",
    "_apState._child._lost",
    "_apConfiguration._radiosConfiguration._regulatoryRules",
};

Strings Keys(const CloudState& state) {
  Strings keys;
  for (const auto& [key, value] : state.entries()) keys.push_back(key);
  return keys;
}

// A set-up root node with every secret set.
DeviceConfiguration MakeConfiguration() {
  DeviceConfiguration configuration;
  configuration.mutable_local_network()->set_ip_address("192.168.86.1");
  configuration.mutable_local_network()->set_netmask("255.255.255.0");
  WirelessNetwork* wireless = configuration.mutable_wireless_network();
  wireless->set_ssid("Harbor");
  wireless->set_primary_psk("primary-secret");
  wireless->set_secondary_psk("secondary-secret");
  Wan* wan = configuration.mutable_wan();
  wan->mutable_pppoe_configuration()->set_username("dsl-user");
  wan->mutable_pppoe_configuration()->set_password("pppoe-secret");
  configuration.mutable_guest_network()->set_ssid("Guests");
  configuration.mutable_guest_network()->set_psk("guest-secret");
  configuration.mutable_mesh_network()->set_ssid("Mesh");
  configuration.mutable_mesh_network()->set_psk("mesh-secret");
  configuration.mutable_mesh_network()->set_enabled(true);
  configuration.mutable_mesh_network()->set_root_node(true);
  return configuration;
}

class ControllerCloudStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
    station_map_ = std::make_unique<StationMap>(temp_dir_.GetPath().string());
    interface_addresses_ = settings_test::MakeInterfaceAddresses();
    sources_.station_map = station_map_.get();
    sources_.interface_addresses = &interface_addresses_;
    sources_.setup_network_digest = "DIGEST";
  }

  void WriteSalt() {
    ASSERT_TRUE(base::WriteFile(temp_dir_.GetPath() / StationMap::kSaltFileName,
                                kSalt));
  }

  CloudState Build(const DeviceConfiguration& configuration) {
    CloudState state;
    AddConfigurationState(configuration, sources_, &state);
    return state;
  }

  template <typename T>
  static T Value(const CloudState& state, const std::string& key) {
    const Any* value = state.Find(key);
    EXPECT_NE(nullptr, value) << key;
    return value ? value->TryGet<T>() : T();
  }
  static VariantDictionary Dictionary(const CloudState& state,
                                      const std::string& key) {
    return Value<VariantDictionary>(state, key);
  }

  base::MessageLoop loop_;
  base::ScopedTempDir temp_dir_;
  std::unique_ptr<StationMap> station_map_;
  SettingsConverter::InterfaceAddressMap interface_addresses_;
  ControllerStateSources sources_;
};

TEST_F(ControllerCloudStateTest, FullPushHasEveryKeyInOrderAndNoSecret) {
  DeviceConfiguration configuration = MakeConfiguration();
  configuration.mutable_wan()->set_dns_type(Wan::DNS_TYPE_CUSTOM);
  CloudState state;
  state.Set("_apState._child._lost", true);  // Taken over in its place.
  state.Set("_command._first", std::string("kept"));
  AddConfigurationState(configuration, sources_, &state);

  Strings expected = {"_apState._child._lost", "_command._first"};
  for (const char* key : kFullPushKeys) {
    if (expected[0] != key) expected.push_back(key);
  }
  EXPECT_EQ(expected, Keys(state));
  EXPECT_FALSE(Value<bool>(state, "_apState._child._lost"));

  Strings texts;
  for (const auto& [key, value] : state.entries()) {
    Strings more = aptest::CollectTexts(value);
    texts.insert(texts.end(), more.begin(), more.end());
  }
  for (const char* secret : {"pppoe-secret", "guest-secret", "mesh-secret",
                             "primary-secret", "secondary-secret"}) {
    EXPECT_THAT(texts, ::testing::Not(::testing::Contains(secret))) << secret;
  }
  EXPECT_THAT(texts, ::testing::Contains("dsl-user"));
}

TEST_F(ControllerCloudStateTest, WanAndDnsForEveryType) {
  struct Case {
    Wan::ConnectionType connection;
    std::string connection_name;
    Wan::DnsType dns;
    std::string dns_mode;
    bool has_dns_state;
  } cases[] = {
      {Wan::CONNECTION_TYPE_DHCP, "dhcp", Wan::DNS_TYPE_AUTO, "automatic",
       false},
      {Wan::CONNECTION_TYPE_STATIC, "static", Wan::DNS_TYPE_CUSTOM, "custom",
       true},
      {Wan::CONNECTION_TYPE_PPPOE, "pppoe", Wan::DNS_TYPE_DHCP, "dhcp", false},
      {Wan::CONNECTION_TYPE_PPPOE, "pppoe", Wan::DNS_TYPE_HTTPS, "https",
       false},
  };
  sources_.published_name_servers = {"192.0.2.1", "192.0.2.2"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection_name + "/" + c.dns_mode);
    DeviceConfiguration configuration = MakeConfiguration();
    configuration.mutable_wan()->set_connection_type(c.connection);
    configuration.mutable_wan()->set_dns_type(c.dns);
    configuration.mutable_wan()->add_name_server("192.0.2.1");
    configuration.mutable_wan()->add_name_server("192.0.2.2");
    if (c.connection == Wan::CONNECTION_TYPE_STATIC) {
      Wan::StaticConfiguration* fixed =
          configuration.mutable_wan()->mutable_static_configuration();
      fixed->set_ip_address("203.0.113.5");
      fixed->set_netmask("255.255.255.0");
      fixed->set_gateway("203.0.113.1");
    }
    CloudState state = Build(configuration);

    VariantDictionary wan =
        Dictionary(state, "_apConfiguration._wanConfiguration");
    EXPECT_EQ(c.connection_name, wan["_connectionType"].TryGet<std::string>());
    // Every type publishes the static configuration, empty unless stored.
    bool is_static = c.connection == Wan::CONNECTION_TYPE_STATIC;
    EXPECT_EQ((VariantDictionary{
                  {"_ipAddress", std::string(is_static ? "203.0.113.5" : "")},
                  {"_netmask", std::string(is_static ? "255.255.255.0" : "")},
                  {"_gateway", std::string(is_static ? "203.0.113.1" : "")}}),
              wan["_staticConfiguration"].TryGet<VariantDictionary>());
    EXPECT_EQ((VariantDictionary{{"_username", std::string("dsl-user")}}),
              wan["_pppoeConfiguration"].TryGet<VariantDictionary>());

    EXPECT_EQ(
        (VariantDictionary{{"_mode", c.dns_mode},
                           {"_servers", Strings{"192.0.2.1", "192.0.2.2"}}}),
        Dictionary(state, "_apConfiguration._dnsConfiguration"));
    EXPECT_EQ(c.has_dns_state, state.Find("_apState._dns") != nullptr);
    if (c.has_dns_state) {
      EXPECT_EQ(
          (VariantDictionary{{"_servers", Strings{"192.0.2.1", "192.0.2.2"}}}),
          Dictionary(state, "_apState._dns"));
    }
  }
}

TEST_F(ControllerCloudStateTest, LanIsBridgedInBridgeModeAndOnASetUpChild) {
  struct Case {
    const char* name;
    bool bridge_mode, mesh_enabled, root, set_up;
    bool bridged;
  } cases[] = {
      {"bridge mode", true, false, false, true, true},
      {"set-up mesh child", false, true, false, true, true},
      {"mesh root", false, true, true, true, false},
      {"child without SSID or PSK", false, true, false, false, false},
      {"plain router", false, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceConfiguration configuration = MakeConfiguration();
    configuration.set_enable_bridge_mode(c.bridge_mode);
    configuration.mutable_mesh_network()->set_enabled(c.mesh_enabled);
    configuration.mutable_mesh_network()->set_root_node(c.root);
    if (!c.set_up)
      configuration.mutable_wireless_network()->clear_primary_psk();
    CloudState state = Build(configuration);
    EXPECT_EQ(c.bridged, Value<bool>(state, "_apState._lan._bridged"));
    EXPECT_EQ(c.set_up,
              Dictionary(state, "_apState._setup")["_complete"].TryGet<bool>());
  }
}

TEST_F(ControllerCloudStateTest, ChannelsCarryTheNamesOfTheirTables) {
  using Channel = WirelessNetwork::Channel;
  DeviceConfiguration configuration = MakeConfiguration();
  CloudState empty = Build(configuration);
  EXPECT_THAT(
      Value<Dictionaries>(empty, "_apConfiguration._radioConfiguration"),
      IsEmpty());
  EXPECT_EQ((VariantDictionary{{"_ieee80211Channel", Dictionaries()}}),
            Dictionary(empty, "_apConfiguration._radiosConfiguration"));

  struct Case {
    Channel::HtCapabilities ht;
    const char* ht_name;
    Channel::VhtWidth vht;
    const char* vht_name;
  } cases[] = {
      {Channel::HT_UNSPECIFIED, "unspecified", Channel::WIDTH_UNSPECIFIED,
       "unspecified"},
      {Channel::HT_20, "ht20", Channel::WIDTH_20_OR_40_MHZ,
       "width_20_or_40_mhz"},
      {Channel::HT_40_MINUS, "ht40_minus", Channel::WIDTH_80_MHZ,
       "width_80_mhz"},
      {Channel::HT_40_PLUS, "ht40_plus", Channel::WIDTH_160_MHZ,
       "width_160_mhz"},
      {Channel::HT_40_PLUS, "ht40_plus", Channel::WIDTH_80_PLUS_80_MHZ,
       "width_80_plus_80_mhz"},
  };
  WirelessNetwork* wireless = configuration.mutable_wireless_network();
  Channel* first = wireless->add_channel_2400mhz();
  first->set_number(6);
  Dictionaries expected = {{{"_channel", int32_t{6}},
                            {"_htCapab", std::string("unspecified")},
                            {"_vhtOperChwidth", std::string("unspecified")},
                            {"_vhtOperCentrFreqSeg0Idx", int32_t{0}},
                            {"_vhtOperCentrFreqSeg1Idx", int32_t{0}}}};
  int number = 36;
  for (const Case& c : cases) {
    Channel* channel = wireless->add_channel_5000mhz();
    channel->set_number(number);
    channel->set_ht_capabilities(c.ht);
    channel->set_vht_width(c.vht);
    channel->set_vht_center_frequency_0(number + 6);
    channel->set_vht_center_frequency_1(number + 10);
    expected.push_back({{"_channel", int32_t{number}},
                        {"_htCapab", std::string(c.ht_name)},
                        {"_vhtOperChwidth", std::string(c.vht_name)},
                        {"_vhtOperCentrFreqSeg0Idx", int32_t{number + 6}},
                        {"_vhtOperCentrFreqSeg1Idx", int32_t{number + 10}}});
    number += 4;
  }
  CloudState state = Build(configuration);
  EXPECT_EQ(expected,
            Value<Dictionaries>(state, "_apConfiguration._radioConfiguration"));
  EXPECT_EQ((VariantDictionary{{"_ieee80211Channel", expected}}),
            Dictionary(state, "_apConfiguration._radiosConfiguration"));
}

TEST_F(ControllerCloudStateTest, StationsAreNamedByIdentifier) {
  DeviceConfiguration configuration = MakeConfiguration();
  auto* reservation = configuration.add_dhcp_reservation();
  reservation->set_mac_address("0A-1B-2C-3D-4E-5F");
  reservation->set_ip_address("192.168.86.20");
  configuration.add_dhcp_reservation()->set_ip_address("192.168.86.21");
  configuration.mutable_prioritized_device()->set_expiration_time(-1);
  configuration.mutable_default_prioritized_device()->set_mac_address(
      "0a:1b:2c:3d:4e:5f");
  configuration.mutable_default_prioritized_device()->set_expiration_time(3600);
  auto* shared = configuration.mutable_guest_network()->add_shared_station();
  shared->set_mac_address("not a MAC");
  shared->set_welcome_mat_properties("{}");
  RuntimeState runtime_state;
  runtime_state.add_blocked_station()->set_mac_address("0a1b2c3d4e5f");
  runtime_state.add_blocked_station()->set_mac_address("zz");

  struct Case {
    const char* name;
    bool salt;
    std::string id;
  } cases[] = {{"without a salt", false, ""},
               {"with the node's salt", true, kId0a1b}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.salt) {
      ASSERT_NO_FATAL_FAILURE(WriteSalt());
    }
    CloudState state = Build(configuration);
    // The reservation without an address is left out.
    EXPECT_EQ((Dictionaries{{{"_id", c.id},
                             {"_ipAddress", std::string("192.168.86.20")}}}),
              Value<Dictionaries>(
                  state, "_apConfiguration._dhcpReservationConfiguration"));
    // A device without an address is still published.
    EXPECT_EQ(
        (VariantDictionary{{"_id", std::string()},
                           {"_expireTimeInSecondsSinceEpoch", int32_t{-1}}}),
        Dictionary(state, "_apConfiguration._prioritizedDeviceConfiguration"));
    EXPECT_EQ(
        (VariantDictionary{{"_id", c.id},
                           {"_durationInSeconds", int32_t{3600}}}),
        Dictionary(state,
                   "_apConfiguration._defaultPrioritizedDeviceConfiguration"));
    // An address that does not parse is published with no identifier.
    EXPECT_EQ(
        (Dictionaries{{{"_id", std::string()},
                       {"_welcomeMatProperties", std::string("{}")}}}),
        Dictionary(
            state,
            "_apConfiguration._guestNetworkConfiguration")["_sharedStations"]
            .TryGet<Dictionaries>());
    Strings ids = Value<Strings>(state, "_apState._lan._ids");
    ASSERT_EQ(5u, ids.size());
    EXPECT_EQ(c.salt, !Value<std::string>(state, "_apState._lan._id").empty());
    for (const std::string& id : ids) EXPECT_EQ(c.salt, !id.empty());

    CloudState runtime;
    AddBlockedStationsState(runtime_state, station_map_.get(), &runtime);
    EXPECT_THAT(Keys(runtime), ElementsAre("_apState._blockedStations"));
    EXPECT_EQ((VariantDictionary{
                  {"_stations",
                   Dictionaries{{{"_id", c.id}}, {{"_id", std::string()}}}}}),
              Dictionary(runtime, "_apState._blockedStations"));
  }
}

TEST_F(ControllerCloudStateTest, LanIdentifiersFollowTheInterfaceTable) {
  ASSERT_NO_FATAL_FAILURE(WriteSalt());
  CloudState state = Build(MakeConfiguration());
  auto id = [this](const char* interface) {
    std::string result;
    EXPECT_TRUE(station_map_->GetStationId(interface_addresses_.at(interface),
                                           &result));
    return result;
  };
  EXPECT_EQ(id("br-lan"), Value<std::string>(state, "_apState._lan._id"));
  EXPECT_EQ((Strings{id("lan0"), id("wan0"), id("wlan-2400mhz"),
                     id("wlan-5000mhz"), id("mesh-5000mhz")}),
            Value<Strings>(state, "_apState._lan._ids"));
  EXPECT_EQ((VariantDictionary{{"_encodedSsidPsk", std::string("DIGEST")},
                               {"_complete", true}}),
            Dictionary(state, "_apState._setup"));
  // No regulatory reply yet.
  EXPECT_EQ(
      (VariantDictionary{{"_regulationRulesCountry", std::string()},
                         {"_dfsRegion", std::string()},
                         {"_bandPermissions", Dictionaries()}}),
      Dictionary(state,
                 "_apConfiguration._radiosConfiguration._regulatoryRules"));
}

// The publisher against the cloud-registration fake in a process of its own.
class CloudStatePublisherTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    ASSERT_TRUE(bus_.Connect());
    ASSERT_TRUE(
        aptest::StartFakes(&fakes_process_, &bus_, {FakeTessaly::kName}));
    object_manager_ =
        std::make_unique<org::salvetto::Tessaly::ObjectManagerProxy>(&bus_);
    publisher_ =
        std::make_unique<CloudStatePublisher>(&bus_, object_manager_.get());
    ASSERT_TRUE(WaitForManager(true));
  }
  void TearDown() override {
    publisher_.reset();
    object_manager_.reset();
    bus_.ShutdownAndBlock();
    fakes_process_.Terminate();
    aptest::PrivateBusTest::TearDown();
  }

  bool WaitForManager(bool present) {
    return aptest::RunLoopUntil([&] {
      return (object_manager_->GetManagerProxy() != nullptr) == present;
    });
  }
  bool Control(const std::string& method) {
    return fakes_.CallFakeMethod(FakeTessaly::kControlPath,
                                 FakeTessaly::kControlInterface, method);
  }
  Strings Record() { return fakes_.GetRecord(FakeTessaly::kName); }

  base::MessageLoop loop_;
  dbus::Bus bus_;
  aptest::ChildProcess fakes_process_;
  aptest::FakesClient fakes_{&bus_};
  std::unique_ptr<org::salvetto::Tessaly::ObjectManagerProxy> object_manager_;
  std::unique_ptr<CloudStatePublisher> publisher_;
};

TEST_F(CloudStatePublisherTest, NameServersGoOutOncePerChange) {
  const Strings servers = {"198.51.100.1", "198.51.100.2"};
  publisher_->PushNameServers(servers);
  publisher_->PushNameServers(servers);
  EXPECT_THAT(Record(), ElementsAre("UpdateState _apState._dns"));
  std::vector<Any> values = fakes_.GetRecordedValues(FakeTessaly::kName);
  ASSERT_EQ(1u, values.size());
  EXPECT_EQ((VariantDictionary{
                {"_apState._dns", VariantDictionary{{"_servers", servers}}}}),
            values[0].TryGet<VariantDictionary>());

  // The same servers in another order are another list.
  publisher_->PushNameServers({servers[1], servers[0]});
  EXPECT_EQ(2u, Record().size());
  EXPECT_EQ((Strings{servers[1], servers[0]}),
            publisher_->published_name_servers());
}

TEST_F(CloudStatePublisherTest, NameServersWaitForTheManager) {
  ASSERT_TRUE(Control("WithdrawManager"));
  ASSERT_TRUE(WaitForManager(false));
  const Strings servers = {"198.51.100.1"};
  publisher_->PushNameServers(servers);
  EXPECT_THAT(Record(), IsEmpty());
  EXPECT_THAT(publisher_->published_name_servers(), IsEmpty());

  ASSERT_TRUE(Control("ExportManager"));
  ASSERT_TRUE(WaitForManager(true));
  EXPECT_THAT(Record(), IsEmpty());  // Nothing is retried by itself.
  publisher_->PushNameServers(servers);
  EXPECT_THAT(Record(), ElementsAre("UpdateState _apState._dns"));
}

TEST_F(CloudStatePublisherTest, PushesAreDroppedWhileTheDaemonIsAway) {
  CloudState state;
  state.Set("_apState._child._lost", false);
  ASSERT_TRUE(Control("WithdrawManager"));
  publisher_->Publish(state);
  ASSERT_TRUE(fakes_.Script(FakeTessaly::kName, "UpdateState",
                            "once:error:org.freedesktop.DBus.Error.Failed:no"));
  ASSERT_TRUE(Control("ExportManager"));
  publisher_->Publish(state);  // Refused, and not sent again.
  publisher_->Publish(state);
  EXPECT_THAT(Record(), ElementsAre("UpdateState _apState._child._lost",
                                    "UpdateState _apState._child._lost"));

  fakes_process_.Terminate();
  publisher_->Publish(state);  // No daemon on the bus: nothing happens.
  publisher_->PushNameServers({"198.51.100.1"});
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
