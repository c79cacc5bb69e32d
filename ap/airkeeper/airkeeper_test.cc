// The airkeeper program on a private bus, against the fake hostapd and
// wpa_supplicant control sockets under a temp root.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ap/dbus/connection.h"
#include "ap/proto/storage.pb.h"
#include "ap/vix/clock.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "testing/child_process.h"
#include "testing/controller_node.h"
#include "testing/fakes/fake_control_sockets.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using Channel = WirelessNetwork::Channel;

constexpr char kService[] = "org.salvetto.ap.WifiManager";
constexpr char kPath[] = "/org/salvetto/ap/WifiManager";
constexpr char kHostapd[] = "hostapd";
constexpr char kWpa[] = "wpa-supplicant";

Channel MakeChannel(int number,
                    Channel::HtCapabilities ht = Channel::HT_UNSPECIFIED,
                    Channel::VhtWidth width = Channel::WIDTH_UNSPECIFIED,
                    int center0 = 0) {
  Channel channel;
  channel.set_number(number);
  if (ht != Channel::HT_UNSPECIFIED) channel.set_ht_capabilities(ht);
  if (width != Channel::WIDTH_UNSPECIFIED) channel.set_vht_width(width);
  if (center0) channel.set_vht_center_frequency_0(center0);
  return channel;
}

std::string Configuration(std::vector<Channel> ch2400,
                          std::vector<Channel> ch5000) {
  DeviceConfiguration config;
  WirelessNetwork* wireless = config.mutable_wireless_network();
  wireless->set_ssid("home");
  for (const Channel& c : ch2400) *wireless->add_channel_2400mhz() = c;
  for (const Channel& c : ch5000) *wireless->add_channel_5000mhz() = c;
  return config.SerializeAsString();
}

// The device's syslog socket under |root|, read by the test; -1 on failure.
int OpenSyslogSocket(const aptest::TempFilesystemRoot& root) {
  if (!root.CreateDirectory("/dev")) return -1;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = root.Resolve("/dev/log");
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Starts airkeeper and waits until it serves its object.
bool StartAirkeeper(aptest::ChildProcess* airkeeper,
                    bus::Connection* connection) {
  if (!airkeeper->Start({AP_AIRKEEPER_PATH})) return false;
  for (int i = 0; i < 500; ++i) {
    // The name comes first, the object a moment later.
    auto [values, err] =
        connection->Call(kService, kPath, kService, "GetMeshState",
                         {bus::Value::String("mesh-probe")});
    if (err.message().find(".Error.ConnectionFailed") != std::string::npos)
      return true;
    vix::SleepFor(std::chrono::milliseconds(10));
  }
  return false;
}

class AirkeeperTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    ASSERT_TRUE(aptest::StartFakes(&fakes_, bus_.get(), {kHostapd, kWpa}));
    fakes_client_ = std::make_unique<aptest::FakesClient>(bus_.get());
    syslog_ = OpenSyslogSocket(root_);
    ASSERT_GE(syslog_, 0);
    auto [connection, err] = bus::Connection::Open(bus_daemon_.address());
    ASSERT_FALSE(err) << err;
    connection_ = connection;
    ASSERT_TRUE(StartAirkeeper(&airkeeper_, connection_.get()));
  }
  void TearDown() override {
    airkeeper_.Terminate();
    if (connection_) connection_->Close();
    fakes_.Terminate();
    bus_->ShutdownAndBlock();
    if (syslog_ >= 0) close(syslog_);
    aptest::PrivateBusTest::TearDown();
  }

  // The syslog lines airkeeper wrote since the last call.
  std::string TakeSyslog() {
    std::string lines;
    char buffer[4096];
    ssize_t length;
    while ((length = recv(syslog_, buffer, sizeof(buffer), 0)) >= 0)
      lines.append(buffer, length).append("\n");
    return lines;
  }

  // The error of the call ("" on success) and its values.
  std::pair<std::string, std::vector<bus::Value>> CallMethod(
      const std::string& method, const bus::Value& arg) {
    auto [values, err] =
        connection_->Call(kService, kPath, kService, method, {arg});
    return {err ? err.message() : "", values};
  }
  std::string Apply(const std::string& bytes) {
    return CallMethod("ApplyConfiguration", bus::Value::Bytes(bytes)).first;
  }

  aptest::TempFilesystemRoot root_;
  base::MessageLoop loop_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_;
  std::unique_ptr<aptest::FakesClient> fakes_client_;
  std::shared_ptr<bus::Connection> connection_;
  aptest::ChildProcess airkeeper_;
  int syslog_ = -1;
};

TEST_F(AirkeeperTest, ApplyConfiguration) {
  const std::string kError = std::string(kService) + ".Error.";
  struct Case {
    std::string name;
    std::string configuration;
    std::string error;
    std::vector<std::string> switches;  // CHAN_SWITCH lines hostapd got.
    std::string log = "";               // Part of a syslog line.
  } cases[] = {
      {"2.4 GHz HT20",
       Configuration({MakeChannel(6, Channel::HT_20)}, {}),
       "",
       {"wlan-2400mhz CHAN_SWITCH 10 2437 sec_channel_offset=0 ht"}},
      {"2.4 GHz without HT",
       Configuration({MakeChannel(1)}, {}),
       "",
       {"wlan-2400mhz CHAN_SWITCH 10 2412 ht"}},
      {"5 GHz HT40-",
       Configuration({}, {MakeChannel(149, Channel::HT_40_MINUS)}),
       "",
       {"wlan-5000mhz CHAN_SWITCH 10 5745 sec_channel_offset=-1 ht"}},
      {"5 GHz 80 MHz",
       Configuration({}, {MakeChannel(36, Channel::HT_40_PLUS,
                                      Channel::WIDTH_80_MHZ, 42)}),
       "",
       {"wlan-5000mhz CHAN_SWITCH 10 5180 sec_channel_offset=1 bandwidth=80 "
        "center_freq1=5210 ht vht"}},
      // Running already, or different only where the command does not look.
      {"effectively equal",
       Configuration(
           {MakeChannel(1, Channel::HT_20, Channel::WIDTH_20_OR_40_MHZ)},
           {MakeChannel(36, Channel::HT_40_PLUS, Channel::WIDTH_80_MHZ, 42)}),
       "",
       {},
       "No channel change required for \"wlan-5000mhz\""},
      {"invalid channel",
       Configuration({MakeChannel(14)}, {}),
       kError + "SetChannelFailed: wlan-2400mhz: generating switch command: "
                "invalid channel number 14",
       {},
       "Failed to change channel from number: 1 ht_capabilities: HT_20 to "
       "number: 14"},
      {"garbage",
       std::string("\xff\xff\xff", 3),
       kError + "InvalidArgument: deserializing: cannot parse "
                "quorvane.ap.DeviceConfiguration",
       {}},
      {"no channels", Configuration({}, {}), "", {}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(fakes_client_->ClearRecord(kHostapd));
    TakeSyslog();
    EXPECT_EQ(Apply(c.configuration), c.error) << c.name;
    EXPECT_NE(TakeSyslog().find(c.log), std::string::npos) << c.name;
    std::vector<std::string> switches;
    for (const std::string& line : fakes_client_->GetRecord(kHostapd)) {
      if (line.find("CHAN_SWITCH") != std::string::npos)
        switches.push_back(line);
    }
    EXPECT_EQ(switches, c.switches) << c.name;
  }
  // Without channels no socket is opened at all; every other call detached.
  ASSERT_TRUE(fakes_client_->ClearRecord(kHostapd));
  EXPECT_EQ(Apply(Configuration({}, {})), "");
  EXPECT_TRUE(fakes_client_->GetRecord(kHostapd).empty());
  EXPECT_EQ(Apply(Configuration({MakeChannel(11)}, {})), "");
  EXPECT_EQ(fakes_client_->GetRecord(kHostapd),
            (std::vector<std::string>{
                "wlan-2400mhz ATTACH", "wlan-2400mhz STATUS",
                "wlan-2400mhz CHAN_SWITCH 10 2462 ht", "wlan-2400mhz DETACH"}));

  // hostapd's status unreadable, or the switch refused.
  ASSERT_TRUE(
      fakes_client_->SetValue(kHostapd, "STATUS:wlan-5000mhz", "garbage"));
  EXPECT_EQ(Apply(Configuration({}, {MakeChannel(40)})),
            kError +
                "GetChannelFailed: wlan-5000mhz: failed to parse status "
                "reply: \"garbage\"");
  ASSERT_TRUE(fakes_client_->SetValue(kHostapd, "STATUS:wlan-5000mhz", ""));
  ASSERT_TRUE(
      fakes_client_->Script(kHostapd, "CHAN_SWITCH", "once:reply:FAIL\\n"));
  EXPECT_EQ(Apply(Configuration({}, {MakeChannel(40)})),
            kError +
                "SetChannelFailed: wlan-5000mhz: command \"CHAN_SWITCH 10 "
                "5200 ht\" failed");
}

TEST_F(AirkeeperTest, GetMeshState) {
  const std::string kError = std::string(kService) + ".Error.";
  struct Case {
    std::string station;  // STA-FIRST's reply.
    int state;
  } cases[] = {
      {"FAIL\\n", 0},
      {"", 1},
      {"02:00:00:00:00:01\\nflags=[ASSOC]\\n", 2},
      {"02:00:00:00:00:01\\nflags=[AUTH][ASSOC]\\n", 3},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(
        fakes_client_->SetValue(kWpa, "STA-FIRST:mesh-5000mhz", c.station));
    auto [err, values] =
        CallMethod("GetMeshState", bus::Value::String("mesh-5000mhz"));
    ASSERT_EQ(err, "") << c.station;
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0], bus::Value::Int32(c.state)) << c.station;
  }

  std::string missing =
      CallMethod("GetMeshState", bus::Value::String("mesh-missing")).first;
  EXPECT_EQ(missing.rfind(kError + "ConnectionFailed: \"mesh-missing\": "
                                   "connecting to remote: ",
                          0),
            0u)
      << missing;

  // wpa_supplicant going away mid-call is an error, not "no station".
  ASSERT_TRUE(fakes_client_->SetValue(kWpa, "STA-FIRST:mesh-2400mhz", ""));
  ASSERT_TRUE(fakes_client_->Script(kWpa, "STA-FIRST:mesh-2400mhz", "vanish"));
  EXPECT_EQ(
      CallMethod("GetMeshState", bus::Value::String("mesh-2400mhz")).first,
      kError +
          "GetMeshStateFailed: \"mesh-2400mhz\": timeout waiting for "
          "reply");
}

// The name becomes part of a control socket's path: what no interface can
// be called is refused before any socket is tried.
TEST_F(AirkeeperTest, InterfaceNamesThatNoInterfaceCanHaveAreInvalidArguments) {
  for (const char* name :
       {"", "../hostapd/wlan-2400mhz", "mesh/0", "..", "mesh-5000mhz-long"}) {
    EXPECT_EQ(CallMethod("GetMeshState", bus::Value::String(name)).first,
              "org.freedesktop.DBus.Error.InvalidArgs: Invalid interface "
              "name \"" +
                  std::string(name) + "\"");
  }
  EXPECT_TRUE(fakes_client_->GetRecord(kWpa).empty());
}

// busctl introspect shows the methods with their arguments.
TEST_F(AirkeeperTest, IntrospectionListsTheMethods) {
  auto [values, err] = connection_->Call(
      kService, kPath, "org.freedesktop.DBus.Introspectable", "Introspect", {});
  ASSERT_FALSE(err) << err;
  ASSERT_EQ(values.size(), 1u);
  const std::string xml = values[0].text();
  EXPECT_NE(xml.find("<interface name=\"org.salvetto.ap.WifiManager\">\n"
                     "    <method name=\"ApplyConfiguration\">\n"
                     "      <arg type=\"ay\" direction=\"in\"/>\n"
                     "    </method>\n"
                     "    <method name=\"GetMeshState\">\n"
                     "      <arg type=\"s\" direction=\"in\"/>\n"
                     "      <arg type=\"i\" direction=\"out\"/>\n"),
            std::string::npos)
      << xml;
}

TEST_F(AirkeeperTest, OverlappingCallsOnOneInterface) {
  // Each answer comes late, so the calls overlap.
  ASSERT_TRUE(fakes_client_->Script(kWpa, "STA-FIRST", "delay:200"));
  std::vector<std::string> errors(4);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < errors.size(); ++i) {
    callers.emplace_back([this, i, &errors] {
      errors[i] =
          CallMethod("GetMeshState", bus::Value::String("mesh-5000mhz")).first;
    });
  }
  ASSERT_TRUE(fakes_client_->Script(kHostapd, "STATUS", "delay:200"));
  EXPECT_EQ(Apply(Configuration({MakeChannel(6)}, {MakeChannel(44)})), "");
  for (std::thread& caller : callers) caller.join();
  for (const std::string& err : errors) EXPECT_EQ(err, "");
}

// The real controller hands each new configuration to airkeeper, which
// moves the radio with one switch command.
class ControllerEndToEndTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    root_ = std::make_unique<aptest::TempFilesystemRoot>();
    syslog_ = OpenSyslogSocket(*root_);
    ASSERT_GE(syslog_, 0);
    auto [connection, err] = bus::Connection::Open(bus_daemon_.address());
    ASSERT_FALSE(err) << err;
    connection_ = connection;
    ASSERT_TRUE(StartAirkeeper(&airkeeper_, connection_.get()));
    node_ = std::make_unique<aptest::ControllerNode>(root_.get());
    ASSERT_TRUE(node_->Start(AP_HELMSMAN_PATH, AP_CONTROLLER_DEFAULTS_PBF,
                             {kHostapd, kWpa}, false))
        << node_->error();
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    fakes_client_ = std::make_unique<aptest::FakesClient>(bus_.get());
  }
  void TearDown() override {
    node_.reset();
    airkeeper_.Terminate();
    if (connection_) connection_->Close();
    if (bus_) bus_->ShutdownAndBlock();
    if (syslog_ >= 0) close(syslog_);
    root_.reset();
    aptest::PrivateBusTest::TearDown();
  }

  // Runs setwright with |flag| and returns its exit status.
  int Setwright(const std::string& flag) {
    aptest::ChildProcess setwright;
    if (!setwright.Start({AP_SETWRIGHT_PATH, flag})) return -1;
    return setwright.Wait();
  }
  std::vector<std::string> Switches() {
    std::vector<std::string> switches;
    for (const std::string& line : fakes_client_->GetRecord(kHostapd)) {
      if (line.find("CHAN_SWITCH") != std::string::npos)
        switches.push_back(line);
    }
    return switches;
  }

  std::unique_ptr<aptest::TempFilesystemRoot> root_;
  int syslog_ = -1;
  std::shared_ptr<bus::Connection> connection_;
  aptest::ChildProcess airkeeper_;
  std::unique_ptr<aptest::ControllerNode> node_;
  base::MessageLoop loop_;
  std::shared_ptr<dbus::Bus> bus_;
  std::unique_ptr<aptest::FakesClient> fakes_client_;
};

TEST_F(ControllerEndToEndTest, SetwrightChannelReachesHostapd) {
  ASSERT_EQ(Setwright("--wlan0_channel=6"), 0);
  EXPECT_EQ(Switches(),
            (std::vector<std::string>{"wlan-2400mhz CHAN_SWITCH 10 2437 "
                                      "sec_channel_offset=0 ht"}));
  // A change elsewhere leaves the radio where it is.
  ASSERT_TRUE(fakes_client_->ClearRecord(kHostapd));
  ASSERT_EQ(Setwright("--ssid=Elsewhere"), 0);
  EXPECT_FALSE(fakes_client_->GetRecord(kHostapd).empty());
  EXPECT_TRUE(Switches().empty());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
