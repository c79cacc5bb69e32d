// The linkwright binary against the fake connection manager on a private
// bus: the calls it makes in each mode, the values it sends, its waits and
// how it stops.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/common/plovenix_proxies.h"
#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/object_path.h"
#include "platform/stavro/variant_dictionary.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_plovenix.h"
#include "testing/fakes/variant_text.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"
#include "testing/tool_run.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::FakePlovenix;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kDevice[] = "/device/wan0";
constexpr char kService[] = "/service/wan";
constexpr char kPPPoEService[] = "/service/ppp";
constexpr char kServiceInterface[] = "org.salvetto.plovenix.Service";

using ToolResult = aptest::ToolRun;

ToolResult RunLinkwright(const std::string& dir,
                         const std::vector<std::string>& args) {
  std::vector<std::string> argv = {AP_LINKWRIGHT_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return aptest::RunTool(argv, dir);
}

// The calls every DHCP or static run makes, in order.
std::vector<std::string> WanCalls(const std::string& service_call) {
  return {"ClearProperty /device/wan0 Ethernet.PPPoE", service_call,
          "Disconnect /service/wan", "Connect /service/wan"};
}

class LinkwrightTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    dir_ = std::make_unique<aptest::ScopedTempDir>();
    // The interfaces a claim or release may name.
    root_ = std::make_unique<aptest::TempFilesystemRoot>();
    for (const char* name : {"wan0", "lan0"}) {
      ASSERT_TRUE(root_->WriteFile(
          std::string("/sys/class/net/") + name + "/address", "\n"));
    }
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    fakes_ = std::make_unique<aptest::FakesClient>(bus_.get());
    control_ = std::make_unique<aptest::PlovenixControl>(bus_.get());
  }

  void TearDown() override {
    bus_->ShutdownAndBlock();
    fakes_process_.Terminate();
    dir_.reset();
    root_.reset();
    aptest::PrivateBusTest::TearDown();
  }

  void StartConnectionManager() {
    ASSERT_TRUE(
        aptest::StartFakes(&fakes_process_, bus_.get(), {FakePlovenix::kName}));
  }

  // The connection manager with an online DHCP WAN on wan0.
  void StartWithWan() {
    StartConnectionManager();
    ASSERT_TRUE(control_->AddWan("203.0.113.5", "203.0.113.1"));
  }

  ToolResult Run(const std::vector<std::string>& args) {
    return RunLinkwright(dir_->path(), args);
  }

  std::vector<std::string> Record() {
    return fakes_->GetRecord(FakePlovenix::kName);
  }

  void Script(const std::string& key, const std::string& action) {
    ASSERT_TRUE(fakes_->Script(FakePlovenix::kName, key, action));
  }

  // A property of |path| as the fake holds it, as text; "absent" when the
  // object has no such property.
  std::string PropertyText(const std::string& path, const std::string& name) {
    stavro::VariantDictionary properties;
    if (path == kDevice) {
      org::salvetto::plovenix::DeviceProxy device(bus_, dbus::ObjectPath(path));
      EXPECT_TRUE(device.GetProperties(&properties));
    } else {
      org::salvetto::plovenix::ServiceProxy service(bus_,
                                                    dbus::ObjectPath(path));
      EXPECT_TRUE(service.GetProperties(&properties));
    }
    auto property = properties.find(name);
    if (property == properties.end()) return "absent";
    return aptest::VariantText(property->second);
  }

  base::MessageLoop loop_;
  std::unique_ptr<aptest::ScopedTempDir> dir_;
  std::unique_ptr<aptest::TempFilesystemRoot> root_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_process_;
  std::unique_ptr<aptest::FakesClient> fakes_;
  std::unique_ptr<aptest::PlovenixControl> control_;
};

TEST_F(LinkwrightTest, NoFlagsSwitchesPPPoEOffAndClearsTheStaticConfiguration) {
  StartWithWan();
  ASSERT_TRUE(control_->SetProperty(
      kService, "StaticIPConfig",
      stavro::VariantDictionary{{"Address", std::string("10.0.0.2")}}));
  ToolResult result = Run({});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_THAT(
      Record(),
      ElementsAreArray(WanCalls("SetProperty /service/wan StaticIPConfig")));
  // An empty dictionary, which removes the static configuration.
  EXPECT_EQ(PropertyText(kService, "StaticIPConfig"), "{}");
}

TEST_F(LinkwrightTest, StaticIPConfigFromTheFlags) {
  StartWithWan();
  struct Case {
    std::vector<std::string> args;
    std::string config;
  } cases[] = {
      {{"--wan_connection_type=static", "--address=10.0.0.2"},
       R"({"Address": "10.0.0.2"})"},
      {{"--wan_connection_type=static", "--address=10.0.0.2",
        "--netmask=255.255.255.0", "--gateway=10.0.0.1",
        "--name_servers= 8.8.8.8 ,8.8.4.4"},
       R"({"Address": "10.0.0.2", "Gateway": "10.0.0.1", )"
       R"("NameServers": ["8.8.8.8", "8.8.4.4"], "Prefixlen": 24})"},
      {{"--wan_connection_type=static", "--address=10.0.0.2",
        "--netmask=255.255.255.128"},
       R"({"Address": "10.0.0.2", "Prefixlen": 25})"},
      {{"--wan_connection_type=static", "--address=10.0.0.2",
        "--netmask=255.255.255.255"},
       R"({"Address": "10.0.0.2", "Prefixlen": 32})"},
      // A trailing comma leaves an empty last name server.
      {{"--name_servers=1.1.1.1,"}, R"({"NameServers": ["1.1.1.1", ""]})"},
      // DHCP takes the name servers and nothing of a static address.
      {{"--name_servers=9.9.9.9", "--address=10.0.0.2",
        "--netmask=255.255.255.0", "--gateway=10.0.0.1"},
       R"({"NameServers": ["9.9.9.9"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    ASSERT_TRUE(fakes_->ClearRecord(FakePlovenix::kName));
    ToolResult result = Run(c.args);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_THAT(
        Record(),
        ElementsAreArray(WanCalls("SetProperty /service/wan StaticIPConfig")));
    EXPECT_EQ(PropertyText(kService, "StaticIPConfig"), c.config);
  }
}

// Every flag is checked before the first call: a refused one leaves the
// connection manager untouched.
TEST_F(LinkwrightTest, RefusedFlagsSendNothing) {
  StartWithWan();
  const std::string kStatic = "--wan_connection_type=static";
  const std::string kAddress = "--address=10.0.0.2";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{kStatic, kAddress, "--netmask=0.0.0.0"}, "Invalid netmask"},
      {{kStatic, kAddress, "--netmask=255.255.255.256"}, "Invalid netmask"},
      {{kStatic, kAddress, "--netmask=mask"}, "Invalid netmask"},
      {{kStatic, kAddress, "--netmask=255.0.255.128"}, "Invalid netmask"},
      {{kStatic, kAddress, "--netmask=24"}, "Invalid netmask"},
      {{kStatic, kAddress, "--netmask=255.255.255"}, "Invalid netmask"},
      {{kStatic, kAddress, "--netmask=255.255.255.0x"}, "Invalid netmask"},
      {{kStatic}, "A static WAN needs --address"},
      {{kStatic, "--netmask=255.255.255.0"}, "A static WAN needs --address"},
      {{kStatic, "--address=10.0.0.256"}, "Invalid address: \"10.0.0.256\""},
      {{kStatic, "--address=host"}, "Invalid address: \"host\""},
      {{kStatic, kAddress, "--gateway=10.0.0"}, "Invalid gateway: \"10.0.0\""},
      {{kStatic, kAddress, "--name_servers=8.8.8.8,dns.example"},
       "Invalid name server: \"dns.example\""},
      {{"--name_servers=1.1.1.1.1"}, "Invalid name server: \"1.1.1.1.1\""},
      {{"--wan_connection_type=pppoe", "--pppoe_password=x"},
       "PPPoE needs --pppoe_username"},
      {{"--wan_connection_type=bridged"},
       "Unhandled wan_connection_type: bridged"},
      {{"--wan_connection_type=DHCP"}, "Unhandled wan_connection_type: DHCP"},
      {{"--claim=nosuch0"}, "No such interface: \"nosuch0\""},
      {{"--release=../wan0"}, "No such interface: \"../wan0\""},
      {{"--claim=wan0", "--release=averylonginterface"},
       "No such interface: \"averylonginterface\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_TRUE(fakes_->ClearRecord(FakePlovenix::kName));
    ToolResult result = Run(c.args);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_THAT(Record(), IsEmpty());
  }
  // What the tool cannot read at all is a usage error.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--adress=10.0.0.2"},
        std::vector<std::string>{"wan0"}}) {
    ToolResult result = Run(args);
    EXPECT_EQ(result.exit_status, 2) << args[0];
    EXPECT_THAT(result.err, HasSubstr("Usage: linkwright "));
  }
  EXPECT_THAT(Record(), IsEmpty());
}

TEST_F(LinkwrightTest, ResetClearsTheStaticConfigurationWhateverTheType) {
  StartWithWan();
  ASSERT_TRUE(control_->SetProperty(
      kService, "StaticIPConfig",
      stavro::VariantDictionary{{"Address", std::string("10.0.0.2")}}));
  ToolResult result = Run({"--reset", "--wan_connection_type=pppoe",
                           "--pppoe_username=user", "--address=10.0.0.3"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_THAT(
      Record(),
      ElementsAreArray(WanCalls("ClearProperty /service/wan StaticIPConfig")));
  EXPECT_EQ(PropertyText(kService, "StaticIPConfig"), "absent");

  // --noreset is the default.
  ASSERT_TRUE(fakes_->ClearRecord(FakePlovenix::kName));
  result = Run({"--noreset"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_THAT(
      Record(),
      ElementsAreArray(WanCalls("SetProperty /service/wan StaticIPConfig")));
}

class LinkwrightPPPoETest : public LinkwrightTest {
 protected:
  void SetUp() override {
    LinkwrightTest::SetUp();
    StartWithWan();
    // The connection manager makes a PPPoE service for wan0 when PPPoE is
    // switched on.
    ASSERT_TRUE(control_->AddObject(kPPPoEService, kServiceInterface));
    ASSERT_TRUE(control_->SetProperty(kPPPoEService, "Device",
                                      dbus::ObjectPath(kDevice), false));
    ASSERT_TRUE(
        fakes_->SetValue(FakePlovenix::kName, "PPPoEService", kPPPoEService));
  }
};

TEST_F(LinkwrightPPPoETest, ConfiguresAndReconnectsTheNewService) {
  struct Case {
    std::vector<std::string> args;
    std::string username;
    std::string password;
  } cases[] = {
      {{"--wan_connection_type=pppoe", "--pppoe_username=alice",
        "--pppoe_password=s3cret"},
       R"("alice")",
       R"("s3cret")"},
      // Both are always sent, the password empty or not.
      {{"--wan_connection_type=pppoe", "--pppoe_username=bob"},
       R"("bob")",
       R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.username);
    ASSERT_TRUE(fakes_->ClearRecord(FakePlovenix::kName));
    ToolResult result = Run(c.args);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_THAT(
        Record(),
        ElementsAre("ClearProperty /device/wan0 Ethernet.PPPoE",
                    "SetProperty /device/wan0 Ethernet.PPPoE",
                    "SetProperty /service/ppp CheckPortal",
                    "SetProperties /service/ppp PPPoE.Password PPPoE.Username",
                    "Disconnect /service/ppp", "Connect /service/ppp"));
    EXPECT_EQ(PropertyText(kDevice, "Ethernet.PPPoE"), "true");
    EXPECT_EQ(PropertyText(kPPPoEService, "CheckPortal"), R"("true")");
    EXPECT_EQ(PropertyText(kPPPoEService, "PPPoE.Username"), c.username);
    EXPECT_EQ(PropertyText(kPPPoEService, "PPPoE.Password"), c.password);
  }
}

TEST_F(LinkwrightPPPoETest, FailuresStopTheTool) {
  struct Case {
    std::string key;
    std::string action;
    std::string message;
    std::string last_call;
  } cases[] = {
      {"SetProperty:Ethernet.PPPoE",
       "error:org.salvetto.plovenix.Error.NotSupported:No PPPoE here",
       "No PPPoE here", "SetProperty /device/wan0 Ethernet.PPPoE"},
      {"SetProperty:CheckPortal",
       "error:org.salvetto.plovenix.Error.InvalidArguments:bad",
       "Unable to enable portal detection",
       "SetProperty /service/ppp CheckPortal"},
      {"SetProperties:/service/ppp",
       "error:org.salvetto.plovenix.Error.InvalidArguments:Bad credentials",
       "Bad credentials",
       "SetProperties /service/ppp PPPoE.Password PPPoE.Username"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(fakes_->ClearRecord(FakePlovenix::kName));
    Script(c.key, "once:" + c.action);
    ToolResult result =
        Run({"--wan_connection_type=pppoe", "--pppoe_username=u"});
    EXPECT_NE(result.exit_status, 0);
    EXPECT_THAT(result.err, HasSubstr(c.message));
    std::vector<std::string> record = Record();
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(record.back(), c.last_call);
  }

  // No service for wan0 once PPPoE is on.
  ASSERT_TRUE(fakes_->SetValue(FakePlovenix::kName, "PPPoEService", "none"));
  ASSERT_TRUE(fakes_->ClearRecord(FakePlovenix::kName));
  ToolResult result =
      Run({"--wan_connection_type=pppoe", "--pppoe_username=u"});
  EXPECT_NE(result.exit_status, 0);
  EXPECT_THAT(result.err, HasSubstr("Unable to get PPPoE service"));
  EXPECT_THAT(Record(), ElementsAre("ClearProperty /device/wan0 Ethernet.PPPoE",
                                    "SetProperty /device/wan0 Ethernet.PPPoE"));
}

TEST_F(LinkwrightTest, ServiceCallFailures) {
  StartWithWan();
  const std::string error = "error:org.salvetto.plovenix.Error.Failed:";
  struct Case {
    std::vector<std::string> args;
    std::string key;
    std::string message;
    std::vector<std::string> calls;
  } cases[] = {
      {{},
       "SetProperty:StaticIPConfig",
       "refused static",
       {"ClearProperty /device/wan0 Ethernet.PPPoE",
        "SetProperty /service/wan StaticIPConfig"}},
      {{"--reset"},
       "ClearProperty:StaticIPConfig",
       "refused reset",
       {"ClearProperty /device/wan0 Ethernet.PPPoE",
        "ClearProperty /service/wan StaticIPConfig"}},
      {{},
       "Disconnect:/service/wan",
       "refused disconnect",
       {"ClearProperty /device/wan0 Ethernet.PPPoE",
        "SetProperty /service/wan StaticIPConfig", "Disconnect /service/wan"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_TRUE(fakes_->ClearRecord(FakePlovenix::kName));
    Script(c.key, "once:" + error + c.message);
    ToolResult result = Run(c.args);
    EXPECT_NE(result.exit_status, 0);
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_THAT(Record(), ElementsAreArray(c.calls));
  }

  // A failed Connect is only a warning.
  ASSERT_TRUE(fakes_->ClearRecord(FakePlovenix::kName));
  Script("Connect:/service/wan", "once:" + error + "no carrier");
  ToolResult result = Run({});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_THAT(result.err, HasSubstr("Could not connect service: no carrier"));
  EXPECT_THAT(
      Record(),
      ElementsAreArray(WanCalls("SetProperty /service/wan StaticIPConfig")));
}

TEST_F(LinkwrightTest, WaitsGiveUpAfterAboutASecond) {
  // No connection manager on the bus.
  ToolResult result = Run({"--claim=wan0"});
  EXPECT_NE(result.exit_status, 0);
  EXPECT_THAT(result.err, HasSubstr("Timed out waiting for: kestro api"));
  EXPECT_GE(result.seconds, 0.9);
  EXPECT_LT(result.seconds, 10);

  // The connection manager without wan0, then with a device but no service.
  StartConnectionManager();
  result = Run({});
  EXPECT_NE(result.exit_status, 0);
  EXPECT_THAT(result.err, HasSubstr("Timed out waiting for: wan0 device"));
  EXPECT_GE(result.seconds, 0.9);
  EXPECT_THAT(Record(), IsEmpty());  // The bus answers for a missing object.

  ASSERT_TRUE(control_->AddObject(kDevice, "org.salvetto.plovenix.Device"));
  ASSERT_TRUE(fakes_->ClearRecord(FakePlovenix::kName));
  result = Run({});
  EXPECT_NE(result.exit_status, 0);
  EXPECT_THAT(result.err, HasSubstr("Timed out waiting for: wan0 service"));
  EXPECT_THAT(Record(),
              ElementsAre("ClearProperty /device/wan0 Ethernet.PPPoE"));
}

TEST_F(LinkwrightTest, WaitsRetryUntilTheCallSucceeds) {
  StartWithWan();
  // Two refusals (the argument's script, then the method's), then success.
  Script("ClearProperty:Ethernet.PPPoE",
         "once:error:org.salvetto.plovenix.Error.NotFound:not yet");
  Script("ClearProperty", "once:error:org.salvetto.plovenix.Error.NotFound:x");
  ToolResult result = Run({});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  std::vector<std::string> record = Record();
  EXPECT_EQ(std::count(record.begin(), record.end(),
                       "ClearProperty /device/wan0 Ethernet.PPPoE"),
            3);
  EXPECT_EQ(record.back(), "Connect /service/wan");
}

TEST_F(LinkwrightTest, InterfaceModeClaimsThenReleasesAndIgnoresTheRest) {
  StartWithWan();
  ToolResult result = Run({"--release=lan0", "--claim=wan0", "--reset",
                           "--wan_connection_type=pppoe"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_THAT(Record(), ElementsAre("ClaimInterface /  wan0",
                                    "ReleaseInterface /  lan0"));

  ASSERT_TRUE(fakes_->ClearRecord(FakePlovenix::kName));
  result = Run({"--release=wan0"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_THAT(Record(), ElementsAre("ReleaseInterface /  wan0"));

  // A claim is tried again until the connection manager grants it.
  ASSERT_TRUE(fakes_->ClearRecord(FakePlovenix::kName));
  Script("ClaimInterface:wan0",
         "once:error:org.salvetto.plovenix.Error.InvalidArguments:busy");
  result = Run({"--claim=wan0"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_THAT(Record(),
              ElementsAre("ClaimInterface /  wan0", "ClaimInterface /  wan0"));

  // One that never is stops the tool before any release.
  ASSERT_TRUE(fakes_->ClearRecord(FakePlovenix::kName));
  Script("ClaimInterface:wan0",
         "error:org.salvetto.plovenix.Error.InvalidArguments:busy");
  result = Run({"--claim=wan0", "--release=lan0"});
  EXPECT_NE(result.exit_status, 0);
  EXPECT_THAT(result.err, HasSubstr("Timed out waiting for: claim"));
  std::vector<std::string> record = Record();
  EXPECT_EQ(record.size(), 10u);
  EXPECT_THAT(record, Not(::testing::Contains(HasSubstr("Release"))));
}

TEST_F(LinkwrightTest, HelpSaysWhatTheToolDoesAndShowsTheDefaults) {
  ToolResult result = Run({"--help"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out.rfind("linkwright: configures the connection "
                             "manager's WAN service",
                             0),
            0u);
  EXPECT_THAT(result.out, HasSubstr("  --wan_connection_type=<string>\n      "
                                    "Must be one of 'dhcp', 'static', or "
                                    "'pppoe' (default: \"dhcp\")"));
  EXPECT_THAT(result.out, HasSubstr("  --reset\n      Clears all settings. No "
                                    "options will be applied. (default: "
                                    "false)"));
  EXPECT_THAT(result.err, IsEmpty());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
