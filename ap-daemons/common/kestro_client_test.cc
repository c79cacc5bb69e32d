#include "ap-daemons/common/kestro_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/common/kestro_connection.h"
#include "platform/base/clock.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_plovenix.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::FakePlovenix;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Paths = std::vector<dbus::ObjectPath>;
using Leases = std::vector<std::map<std::string, std::string>>;
using org::salvetto::plovenix::DeviceProxy;
using org::salvetto::plovenix::IPConfigProxy;
using org::salvetto::plovenix::ServiceProxy;

constexpr char kDevice[] = "org.salvetto.plovenix.Device";
constexpr char kService[] = "org.salvetto.plovenix.Service";
constexpr char kIPConfig[] = "org.salvetto.plovenix.IPConfig";

dbus::ObjectPath P(const std::string& path) { return dbus::ObjectPath(path); }

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

std::map<std::string, std::string> Lease(const std::string& address,
                                         const std::string& length,
                                         const std::string& lease,
                                         const std::string& preferred) {
  return {{"Address", address},
          {"Length", length},
          {"LeaseDurationSeconds", lease},
          {"PreferredLeaseDurationSeconds", preferred}};
}

class KestroClientTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    control_ = std::make_unique<aptest::PlovenixControl>(bus_.get());
  }

  void TearDown() override {
    client_.reset();
    bus_->ShutdownAndBlock();
    fakes_process_.Terminate();
    aptest::PrivateBusTest::TearDown();
  }

  void StartFake() {
    ASSERT_TRUE(
        aptest::StartFakes(&fakes_process_, bus_.get(), {FakePlovenix::kName}));
  }

  void Set(const std::string& path, const std::string& name,
           const stavro::Any& value, bool emit = false) {
    ASSERT_TRUE(control_->SetProperty(path, name, value, emit));
  }

  // A WAN on wan0: one service with an IPv4 configuration, the device with
  // link and a DHCPv6 configuration.
  void BuildWan() {
    ASSERT_TRUE(control_->AddObject("/ipconfig/wan0_4", kIPConfig));
    Set("/ipconfig/wan0_4", "Method", std::string("dhcp"));
    Set("/ipconfig/wan0_4", "Address", std::string("203.0.113.5"));
    Set("/ipconfig/wan0_4", "Gateway", std::string("203.0.113.1"));
    Set("/ipconfig/wan0_4", "NameServers",
        std::vector<std::string>{"192.0.2.53"});
    ASSERT_TRUE(control_->AddObject("/ipconfig/wan0_6", kIPConfig));
    Set("/ipconfig/wan0_6", "Method", std::string("dhcp6"));
    Set("/ipconfig/wan0_6", "Dhcpv6DelegatedPrefixes",
        Leases{Lease("2001:db8:1::", "56", "3600", "1800")});
    Set("/ipconfig/wan0_6", "Dhcpv6Addresses",
        Leases{Lease("2001:db8::5", "128", "7200", "3600")});
    ASSERT_TRUE(control_->AddObject("/device/wan0", kDevice));
    Set("/device/wan0", "Ethernet.LinkUp", true);
    Set("/device/wan0", "Interface", std::string("wan0"));
    Set("/device/wan0", "IPConfigs",
        Paths{P("/ipconfig/wan0_4"), P("/ipconfig/wan0_6")});
    ASSERT_TRUE(control_->AddObject("/service/1", kService));
    Set("/service/1", "Device", P("/device/wan0"));
    Set("/service/1", "IPConfig", P("/ipconfig/wan0_4"));
    Set("/service/1", "SavedIPConfig",
        stavro::VariantDictionary{
            {"NameServers", std::vector<std::string>{"198.51.100.1"}}});
    Set("/", "ConnectionState", std::string("online"));
    Set("/", "Services", Paths{P("/service/1")});
    Set("/", "ServiceCompleteList", Paths{P("/service/1")});
    Set("/", "Devices", Paths{P("/device/wan0")});
    Set("/", "SelectedService", P("/service/1"));
  }

  void CreateClient() {
    client_ = std::make_unique<KestroClient>(bus_);
    client_->RegisterConnectionStateCallback([this](const std::string& state) {
      events_.push_back("state " + state);
    });
    client_->RegisterWanIpConfigurationCallback(
        [this](const WanIpConfiguration& c) {
          events_.push_back("ip " + c.address + " " + c.gateway);
        });
    client_->RegisterWanLinkCallback([this](bool link) {
      events_.push_back(std::string("link ") + (link ? "up" : "down"));
    });
    client_->RegisterNameServersCallback(
        [this](const std::vector<std::string>& servers) {
          events_.push_back("ns " + Join(servers));
        });
    client_->RegisterSavedNameServersCallback(
        [this](const std::vector<std::string>& servers) {
          events_.push_back("saved " + Join(servers));
        });
    client_->RegisterWanInterfaceCallback([this](const std::string& name) {
      events_.push_back("interface " + name);
    });
    client_->RegisterDhcpv6DelegatedPrefixesCallback(
        [this](const std::vector<Dhcpv6Lease>& leases) {
          events_.push_back("prefixes " + LeaseText(leases));
        });
    client_->RegisterDhcpv6AddressesCallback(
        [this](const std::vector<Dhcpv6Lease>& leases) {
          events_.push_back("addresses " + LeaseText(leases));
        });
  }

  static std::string LeaseText(const std::vector<Dhcpv6Lease>& leases) {
    std::vector<std::string> texts;
    for (const Dhcpv6Lease& lease : leases) {
      texts.push_back(lease.address.ToString() + "/" +
                      std::to_string(lease.address.prefix()));
    }
    return Join(texts);
  }

  // Runs the loop until |event| has been recorded.
  bool WaitFor(const std::string& event) {
    return aptest::RunLoopUntil([&]() {
      for (const std::string& e : events_) {
        if (e == event) return true;
      }
      return false;
    });
  }

  // Lets every queued signal and posted task run: a round trip to the fake
  // orders us behind everything it sent before.
  void Settle() {
    aptest::FakesClient(bus_.get()).GetRecord(FakePlovenix::kName);
    base::MessageLoop::current()->RunUntilIdle();
  }

  std::vector<std::string> TakeEvents() {
    std::vector<std::string> events;
    events.swap(events_);
    return events;
  }

  base::MessageLoop loop_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_process_;
  std::unique_ptr<aptest::PlovenixControl> control_;
  std::unique_ptr<KestroClient> client_;
  std::vector<std::string> events_;
};

TEST_F(KestroClientTest, ReadsTheWanAtConstruction) {
  StartFake();
  BuildWan();
  CreateClient();
  EXPECT_EQ(client_->GetConnectionState(), "online");
  EXPECT_EQ(client_->GetWanIpConfiguration().address, "203.0.113.5");
  EXPECT_EQ(client_->GetWanIpConfiguration().gateway, "203.0.113.1");
  // State and link run at once; the posted runs follow on the loop.
  EXPECT_THAT(TakeEvents(), ElementsAre("state online", "link up"));
  Settle();
  // Connecting each object's signal reads it once more, so the handlers
  // run again with the same values.
  std::vector<std::string> events = TakeEvents();
  EXPECT_THAT(events, Contains("ip 203.0.113.5 203.0.113.1"));
  EXPECT_THAT(events, Contains("interface wan0"));
  EXPECT_THAT(events, Contains("saved 198.51.100.1"));
  EXPECT_THAT(events, Contains("ns 192.0.2.53"));
  EXPECT_THAT(events, Contains("prefixes 2001:db8:1::/56"));
  EXPECT_THAT(events, Contains("addresses 2001:db8::5/128"));
}

TEST_F(KestroClientTest, ReportsEveryChangeTheWanMakes) {
  StartFake();
  BuildWan();
  CreateClient();
  Settle();
  TakeEvents();

  // Repeated states run the callbacks every time.
  Set("/", "ConnectionState", std::string("online"), true);
  Set("/", "ConnectionState", std::string("offline"), true);
  ASSERT_TRUE(WaitFor("state offline"));
  Set("/device/wan0", "Ethernet.LinkUp", false, true);
  ASSERT_TRUE(WaitFor("link down"));
  // A gateway change under the same address is delivered; a repeat is not.
  Set("/ipconfig/wan0_4", "Gateway", std::string("203.0.113.254"), true);
  Set("/ipconfig/wan0_4", "Gateway", std::string("203.0.113.254"), true);
  Set("/ipconfig/wan0_4", "NameServers",
      std::vector<std::string>{"192.0.2.1", "192.0.2.2"}, true);
  ASSERT_TRUE(WaitFor("ns 192.0.2.1,192.0.2.2"));
  Set("/service/1", "SavedIPConfig",
      stavro::VariantDictionary{{"NameServers", std::string("not a list")}},
      true);
  Set("/service/1", "SavedIPConfig",
      stavro::VariantDictionary{
          {"NameServers", std::vector<std::string>{"9.9.9.9"}}},
      true);
  Set("/ipconfig/wan0_6", "Dhcpv6Addresses", Leases{}, true);
  ASSERT_TRUE(WaitFor("addresses "));
  EXPECT_THAT(
      TakeEvents(),
      ElementsAre("state online", "state offline", "link down",
                  "ip 203.0.113.5 203.0.113.254", "ns 192.0.2.1,192.0.2.2",
                  "saved ", "saved 9.9.9.9", "addresses "));
}

TEST_F(KestroClientTest, DeliversDhcpv6LeasesOfTheWanDevice) {
  StartFake();
  BuildWan();
  CreateClient();
  // The lists are not kept: a late callback sees the next report.
  Set("/ipconfig/wan0_6", "Dhcpv6DelegatedPrefixes",
      Leases{Lease("2001:db8:2::", "48", "600", "300"),
             Lease("2001:db8:3::", "64x", "600", "300")},
      true);
  ASSERT_TRUE(WaitFor("prefixes 2001:db8:2::/48"));
  // Re-selecting the IPv6 configuration re-reads both lists.
  Set("/device/wan0", "IPConfigs",
      Paths{P("/ipconfig/wan0_6"), P("/ipconfig/wan0_4")}, true);
  ASSERT_TRUE(WaitFor("addresses 2001:db8::5/128"));
}

TEST_F(KestroClientTest, SelectsTheWanAddressByLabelOrder) {
  StartFake();
  BuildWan();
  Set("/ipconfig/wan0_4", "Address", std::string(""));
  Set("/ipconfig/wan0_4", "Gateway", std::string(""));
  struct Source {
    std::string label, service, device, ip_config;
  };
  const std::vector<Source> sources = {
      {"ppp", "/service/ppp", "/device/ppp0", "/ipconfig/ppp"},
      {"br-lan", "/service/lan", "/device/br_lan", "/ipconfig/lan"},
      {"br-station-mode", "/service/sta", "/device/br_station_mode",
       "/ipconfig/sta"},
      {"br-setup-mesh", "/service/mesh", "/device/br_setup_mesh",
       "/ipconfig/mesh"},
  };
  Paths services = {P("/service/1")};
  for (const Source& source : sources) {
    ASSERT_TRUE(control_->AddObject(source.ip_config, kIPConfig));
    ASSERT_TRUE(control_->AddObject(source.service, kService));
    Set(source.service, "Device", P(source.device));
    Set(source.service, "IPConfig", P(source.ip_config));
    services.push_back(P(source.service));
  }
  Set("/", "Services", services);
  Set("/", "SelectedService", P("/service/ppp"));
  CreateClient();
  Settle();
  EXPECT_EQ(client_->GetWanIpConfiguration(), WanIpConfiguration());

  struct Case {
    std::map<std::string, std::string> addresses;  // ip config -> address
    std::string expected;
  } cases[] = {
      {{{"/ipconfig/wan0_4", "203.0.113.5"}, {"/ipconfig/lan", "192.168.86.1"}},
       "203.0.113.5"},
      {{{"/ipconfig/ppp", "198.51.100.7"}, {"/ipconfig/lan", "192.168.86.1"}},
       "198.51.100.7"},
      {{{"/ipconfig/sta", "10.1.0.9"}, {"/ipconfig/mesh", "10.2.0.1"}},
       "10.1.0.9"},
      {{{"/ipconfig/mesh", "10.2.0.1"}}, "10.2.0.1"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    for (const char* ip_config :
         {"/ipconfig/wan0_4", "/ipconfig/ppp", "/ipconfig/lan", "/ipconfig/sta",
          "/ipconfig/mesh"}) {
      auto it = c.addresses.find(ip_config);
      Set(ip_config, "Address",
          std::string(it == c.addresses.end() ? "" : it->second), true);
    }
    Settle();
    EXPECT_EQ(client_->GetWanIpConfiguration().address, c.expected);
  }
}

TEST_F(KestroClientTest, PppDeviceNamesTheWanInterface) {
  StartFake();
  BuildWan();
  CreateClient();
  ASSERT_TRUE(control_->AddObject("/device/ppp0", kDevice));
  Set("/device/ppp0", "Interface", std::string("ppp0"));
  // Case matters: "/device/PPP1" is not a PPP device.
  Set("/", "Devices",
      Paths{P("/device/wan0"), P("/device/PPP1"), P("/device/ppp0")}, true);
  ASSERT_TRUE(WaitFor("interface ppp0"));
  Set("/", "Devices", Paths{P("/device/wan0")}, true);
  ASSERT_TRUE(WaitFor("interface wan0"));
}

TEST_F(KestroClientTest, ConnectionManagerLeavingResetsAndReturning) {
  StartFake();
  BuildWan();
  CreateClient();
  Settle();
  TakeEvents();

  ASSERT_TRUE(control_->ReleaseName());
  ASSERT_TRUE(WaitFor("ip  "));
  EXPECT_EQ(client_->GetConnectionState(), "offline");
  EXPECT_EQ(client_->GetWanIpConfiguration(), WanIpConfiguration());
  // The selected service shares the WAN's IP configuration, so the
  // selection empties only when its "ppp" entry is cleared too.
  EXPECT_THAT(TakeEvents(),
              ElementsAre("state offline", "saved ", "ns ", "link down",
                          "prefixes ", "addresses ", "interface wan0",
                          "prefixes ", "addresses ", "ip  "));

  // Back again: the manager announces its properties and the tree follows.
  ASSERT_TRUE(control_->AcquireName());
  ASSERT_TRUE(WaitFor("ip 203.0.113.5 203.0.113.1"));
  ASSERT_TRUE(WaitFor("link up"));
  EXPECT_EQ(client_->GetConnectionState(), "online");
}

TEST_F(KestroClientTest, WorksOnceAnAbsentConnectionManagerArrives) {
  CreateClient();
  EXPECT_EQ(client_->GetConnectionState(), "offline");
  Settle();
  EXPECT_THAT(TakeEvents(), ElementsAre("state offline", "link down", "ip  ",
                                        "interface wan0"));
  StartFake();
  BuildWan();
  Set("/", "Services", Paths{P("/service/1")}, true);
  Set("/", "Devices", Paths{P("/device/wan0")}, true);
  Set("/", "ConnectionState", std::string("online"), true);
  ASSERT_TRUE(WaitFor("state online"));
  ASSERT_TRUE(WaitFor("ip 203.0.113.5 203.0.113.1"));
  ASSERT_TRUE(WaitFor("link up"));
}

TEST_F(KestroClientTest, MalformedValuesDoNotBreakTheClient) {
  StartFake();
  BuildWan();
  // A property of a type no one expects does not hide the others.
  ASSERT_TRUE(control_->SetRawProperty(
      "/device/wan0", "Odd",
      [](dbus::MessageWriter* writer) {
        dbus::MessageWriter variant(nullptr);
        writer->OpenVariant("(ii)", &variant);
        dbus::MessageWriter pair(nullptr);
        variant.OpenStruct(&pair);
        pair.AppendInt32(1);
        pair.AppendInt32(2);
        variant.CloseContainer(&pair);
        writer->CloseContainer(&variant);
      },
      false));
  CreateClient();
  EXPECT_THAT(TakeEvents(), ElementsAre("state online", "link up"));
  Settle();
  EXPECT_THAT(TakeEvents(), Contains("ip 203.0.113.5 203.0.113.1"));

  // Values of the wrong type count as absent.
  Set("/", "ConnectionState", int32_t{7}, true);
  ASSERT_TRUE(WaitFor("state offline"));
  Set("/ipconfig/wan0_6", "Dhcpv6Addresses",
      std::vector<std::string>{"2001:db8::1"}, true);
  ASSERT_TRUE(WaitFor("addresses "));
  // A list of services as text, or a list for the one selected service,
  // follows nothing.
  Set("/", "Services", std::string("/service/1"), true);
  Set("/", "SelectedService", Paths{P("/service/1")}, true);
  ASSERT_TRUE(WaitFor("ip  "));
  // Signals without a value, or with a variant we cannot read, are dropped.
  ASSERT_TRUE(control_->EmitRawPropertyChanged(
      "/", [](dbus::MessageWriter* writer) { writer->AppendInt32(3); }));
  ASSERT_TRUE(
      control_->EmitRawPropertyChanged("/", [](dbus::MessageWriter* writer) {
        writer->AppendString("ConnectionState");
      }));
  // A reply that is no dictionary leaves the values as they were.
  ASSERT_TRUE(aptest::FakesClient(bus_.get())
                  .SetValue(FakePlovenix::kName,
                            "GetPropertiesReply:/device/wan0",
                            "not-a-dictionary"));
  Set("/", "Devices", Paths{P("/device/wan0")}, true);
  Settle();
  TakeEvents();
  // Still following.
  Set("/", "Services", Paths{P("/service/1")}, true);
  Set("/", "ConnectionState", std::string("online"), true);
  ASSERT_TRUE(WaitFor("state online"));
  ASSERT_TRUE(WaitFor("ip 203.0.113.5 203.0.113.1"));
}

TEST_F(KestroClientTest, SharedObjectsSurviveRefollowing) {
  // The WAN service is also the selected service: both subtrees follow
  // /service/1 and /ipconfig/wan0_4. Re-following one must leave the other
  // working.
  StartFake();
  BuildWan();
  CreateClient();
  for (int i = 0; i < 3; ++i) {
    Set("/", "Services", Paths{P("/service/1")}, true);
    Set("/", "SelectedService", P("/service/1"), true);
  }
  Set("/", "Services", Paths{}, true);
  Settle();
  TakeEvents();
  // Only the selected service's subtree still follows the address.
  Set("/ipconfig/wan0_4", "Address", std::string("203.0.113.77"), true);
  ASSERT_TRUE(WaitFor("ip 203.0.113.77 203.0.113.1"));
}

TEST_F(KestroClientTest, DestroyedClientRunsNoPostedCallback) {
  StartFake();
  BuildWan();
  bool ran = false;
  client_ = std::make_unique<KestroClient>(bus_);
  client_->RegisterWanIpConfigurationCallback(
      [&ran](const WanIpConfiguration&) { ran = true; });
  client_->RegisterWanInterfaceCallback(
      [&ran](const std::string&) { ran = true; });
  client_.reset();
  Settle();
  EXPECT_FALSE(ran);
}

TEST_F(KestroClientTest, GetServiceProxyForInterface) {
  EXPECT_EQ(GetServiceProxyForInterface(bus_, "wan0"), nullptr);
  StartFake();
  BuildWan();
  ASSERT_TRUE(control_->AddObject("/service/broken", kService));
  ASSERT_TRUE(control_->AddObject("/service/2", kService));
  Set("/service/2", "Device", P("/device/wan0"));
  Set("/", "ServiceCompleteList",
      Paths{P("/service/broken"), P("/service/2"), P("/service/1")});
  aptest::FakesClient fakes(bus_.get());
  ASSERT_TRUE(fakes.Script(FakePlovenix::kName, "GetProperties:/service/broken",
                           "error:org.freedesktop.DBus.Error.Failed:no"));
  auto service = GetServiceProxyForInterface(bus_, "wan0");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->GetObjectPath().value(), "/service/2");
  EXPECT_EQ(GetServiceProxyForInterface(bus_, "br-lan"), nullptr);
  Set("/", "ServiceCompleteList", std::string("/service/1"));
  EXPECT_EQ(GetServiceProxyForInterface(bus_, "wan0"), nullptr);
}

TEST_F(KestroClientTest, OneOffProxies) {
  // Bindings are made without the connection manager; calls then fail.
  EXPECT_FALSE(IsConnectionManagerRunning(bus_.get()));
  auto manager = CreateConnectionManagerProxy(bus_);
  auto device = CreateDeviceProxy(bus_, "wan0");
  EXPECT_EQ(device->GetObjectPath().value(), "/device/wan0");
  stavro::VariantDictionary properties;
  EXPECT_FALSE(manager->GetProperties(&properties));
  EXPECT_FALSE(device->GetProperties(&properties));

  StartFake();
  BuildWan();
  Set("/", "ConnectionState", std::string("online"));
  EXPECT_TRUE(IsConnectionManagerRunning(bus_.get()));
  ASSERT_TRUE(manager->GetProperties(&properties));
  EXPECT_EQ(properties["ConnectionState"].Get<std::string>(), "online");
  EXPECT_TRUE(device->GetProperties(&properties));
  // A device the connection manager does not know answers its error.
  stavro::ErrorPtr error;
  EXPECT_FALSE(CreateDeviceProxy(bus_, "nosuch0")->GetProperties(&properties,
                                                                  &error));
  EXPECT_NE(error, nullptr);
}

TEST_F(KestroClientTest, PathFilters) {
  StartFake();
  BuildWan();
  ASSERT_TRUE(control_->AddObject("/service/text", kService));
  Set("/service/text", "Device", std::string("/device/wan0"));
  ASSERT_TRUE(control_->AddObject("/service/broken", kService));
  aptest::FakesClient fakes(bus_.get());
  ASSERT_TRUE(fakes.Script(FakePlovenix::kName, "GetProperties:/service/broken",
                           "error:org.freedesktop.DBus.Error.Failed:no"));

  auto by_device = [&]() {
    return std::make_unique<ListDBusPathFilter<ServiceProxy>>(
        bus_, "Device", stavro::Any(P("/device/wan0")));
  };
  struct Case {
    const char* name;
    std::unique_ptr<DBusPathFilterInterface> filter;
    stavro::Any value;
    std::string expected;
  };
  Case cases[] = {
      {"device match skips failed reads and text values", by_device(),
       Paths{P("/service/broken"), P("/service/text"), P("/service/1")},
       "/service/1"},
      {"device match over an empty list", by_device(), Paths{}, ""},
      {"device match over a value of another type", by_device(),
       std::string("/service/1"), ""},
      {"dhcp6 configuration",
       std::make_unique<ListDBusPathFilter<IPConfigProxy>>(
           bus_, "Method", stavro::Any(std::string("dhcp6"))),
       Paths{P("/ipconfig/wan0_4"), P("/ipconfig/wan0_6")}, "/ipconfig/wan0_6"},
      {"exact path",
       std::make_unique<ListValueDBusPathFilter<DeviceProxy>>(
           bus_, P("/device/wan0")),
       Paths{P("/device/wan00"), P("/device/wan0")}, "/device/wan0"},
      {"exact path missing",
       std::make_unique<ListValueDBusPathFilter<DeviceProxy>>(
           bus_, P("/device/wan0")),
       Paths{P("/device/wan00")}, ""},
      {"prefix takes the first and respects case",
       std::make_unique<ListPrefixDBusPathFilter<DeviceProxy>>(bus_,
                                                               "/device/ppp"),
       Paths{P("/device/PPP0"), P("/device/ppp1"), P("/device/ppp2")},
       "/device/ppp1"},
      {"prefix without match",
       std::make_unique<ListPrefixDBusPathFilter<DeviceProxy>>(bus_,
                                                               "/device/ppp"),
       Paths{P("/device/wan0")}, ""},
  };
  for (Case& c : cases) {
    EXPECT_EQ(c.filter->Filter(c.value), c.expected) << c.name;
  }
}

TEST_F(KestroClientTest, WrapperDispatchOrderAndDefaults) {
  StartFake();
  BuildWan();
  std::vector<std::string> seen;
  KestroWrapper<IPConfigProxy> wrapper(bus_);
  // Following nothing, a new watch gets its default at once.
  wrapper.WatchProperty<std::string>(
      "NameServers", "none", [&](const std::string& v) { seen.push_back(v); });
  wrapper.WatchProperty<std::string>(
      "Gateway", "no-gateway",
      [&](const std::string& v) { seen.push_back(v); });
  wrapper.WatchProperty<std::string>(
      "Address", "no-address",
      [&](const std::string& v) { seen.push_back(v); });
  EXPECT_THAT(seen, ElementsAre("none", "no-gateway", "no-address"));
  seen.clear();
  // Properties arrive in name order; "NameServers" has another type and
  // gives the default.
  wrapper.SetObjectPath("/ipconfig/wan0_4");
  Settle();
  EXPECT_THAT(seen, ElementsAre("203.0.113.5", "203.0.113.1", "none"));
  seen.clear();
  // The same path again reads everything again.
  wrapper.SetObjectPath("/ipconfig/wan0_4");
  Settle();
  EXPECT_THAT(seen, ElementsAre("203.0.113.5", "203.0.113.1", "none"));
  seen.clear();
  wrapper.SetObjectPath("");
  wrapper.SetObjectPath("");
  EXPECT_THAT(seen, ElementsAre("none", "no-gateway", "no-address", "none",
                                "no-gateway", "no-address"));
  EXPECT_FALSE(wrapper.following());
}

TEST(KestroClientParseTest, Dhcpv6Leases) {
  base::SimpleTestClock clock;
  clock.SetNow(base::Time::FromTimeT(1700000000));
  std::vector<Dhcpv6Lease> leases = KestroClient::ParseDhcpv6Leases(
      {
          Lease("2001:db8::", "64", "3600", "1800"),
          {{"Address", "2001:db8::1"},
           {"Length", "64"},
           {"PreferredLeaseDurationSeconds", "1"}},
          Lease("2001:db8::2", "64a", "3600", "1800"),
          Lease("2001:db8::3", "64", "36 00", "1800"),
          Lease("not an address", "64", "3600", "1800"),
          Lease("2001:db8::4", "129", "3600", "1800"),
          Lease("2001:db8::5", "-1", "3600", "1800"),
          Lease("192.0.2.1", "33", "3600", "1800"),
          Lease("2001:db8::6", "128", "0", "-60"),
          Lease("192.0.2.7", "24", "99999999999", "1"),
          Lease("192.0.2.8", "24", "60", "30"),
      },
      &clock);
  ASSERT_EQ(leases.size(), 3u);
  EXPECT_EQ(leases[0].address.ToString(), "2001:db8::");
  EXPECT_EQ(leases[0].address.prefix(), 64u);
  EXPECT_EQ(leases[0].lease_expiration - clock.Now(),
            base::TimeDelta::Seconds(3600));
  EXPECT_EQ(leases[0].preferred_expiration - clock.Now(),
            base::TimeDelta::Seconds(1800));
  EXPECT_EQ(leases[1].lease_expiration, clock.Now());
  EXPECT_EQ(leases[1].preferred_expiration - clock.Now(),
            base::TimeDelta::Seconds(-60));
  EXPECT_EQ(leases[2].address.ToString(), "192.0.2.8");
  EXPECT_EQ(leases[2].address.prefix(), 24u);
  EXPECT_THAT(KestroClient::ParseDhcpv6Leases({}, &clock), IsEmpty());
}

TEST(KestroClientParseTest, DevicePaths) {
  EXPECT_EQ(KestroClient::DevicePath("wan0"), "/device/wan0");
  EXPECT_EQ(KestroClient::DevicePath("br-station-mode"),
            "/device/br_station_mode");
  EXPECT_EQ(KestroClient::DevicePath("a.b c"), "/device/a_b_c");
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
