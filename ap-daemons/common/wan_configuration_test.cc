// WAN configuration and station mode against the controller (the fake
// where only what is sent matters, the real helmsman where what it stores
// does), and the PPPoE probe over a veth pair to a second namespace.

#include "ap-daemons/common/wan_configuration.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ap-daemons/common/configuration_monitor.h"
#include "ap-daemons/common/station_mode.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "testing/child_process.h"
#include "testing/controller_node.h"
#include "testing/fakes/fake_plovenix.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/privileged.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using nlohmann::json;

// A monitor whose configuration the test sets.
class StubConfigurationMonitor : public ConfigurationMonitor {
 public:
  explicit StubConfigurationMonitor(std::shared_ptr<dbus::Bus> bus)
      : ConfigurationMonitor(std::move(bus)) {}
  const DeviceConfiguration* GetConfiguration() const override {
    return configuration_.get();
  }
  void Set(const DeviceConfiguration& configuration) {
    configuration_ = std::make_unique<DeviceConfiguration>(configuration);
  }

 private:
  std::unique_ptr<DeviceConfiguration> configuration_;
};

DeviceConfiguration BaseConfiguration() {
  DeviceConfiguration configuration;
  configuration.mutable_local_network()->set_ip_address("192.168.86.1");
  configuration.mutable_local_network()->set_netmask("255.255.255.0");
  Wan* wan = configuration.mutable_wan();
  wan->set_connection_type(Wan::CONNECTION_TYPE_DHCP);
  wan->mutable_static_configuration()->set_ip_address("198.51.100.2");
  wan->mutable_static_configuration()->set_netmask("255.255.255.0");
  wan->mutable_static_configuration()->set_gateway("198.51.100.1");
  return configuration;
}

// Runs in a namespace with wan0 (for the LAN/WAN conflict test) on a
// private bus with the controller and connection-manager fakes.
class WanConfigurationTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    namespace_ = std::make_unique<aptest::ScopedNetworkNamespace>();
    if (!namespace_->entered()) {
      AP_SKIP_WITHOUT_PRIVILEGE(
          "No network namespace: " << namespace_->error());
    }
    ASSERT_TRUE(namespace_->Ip(
        {"link", "add", "wan0", "type", "veth", "peer", "name", "wan0-peer"}));
    ASSERT_TRUE(namespace_->Ip({"link", "set", "wan0", "up"}));
    ASSERT_TRUE(namespace_->Ip({"addr", "add", "10.20.0.5/24", "dev", "wan0"}));
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    fakes_client_ = std::make_unique<aptest::FakesClient>(bus_.get());
    plovenix_ = std::make_unique<aptest::PlovenixControl>(bus_.get());
  }

  void TearDown() override {
    monitor_.reset();
    fakes_.Terminate();
    if (bus_) bus_->ShutdownAndBlock();
    namespace_.reset();
    aptest::PrivateBusTest::TearDown();
  }

  void StartFakes(const std::vector<std::string>& fakes) {
    ASSERT_TRUE(aptest::StartFakes(&fakes_, bus_.get(), fakes));
  }
  void StartStub(const DeviceConfiguration& configuration) {
    ASSERT_NO_FATAL_FAILURE(StartFakes({"controller", "plovenix"}));
    auto stub = std::make_unique<StubConfigurationMonitor>(bus_);
    stub->Set(configuration);
    stub_ = stub.get();
    monitor_ = std::move(stub);
  }

  // The configurations the fake controller was given, in order.
  std::vector<DeviceConfiguration> Sent() {
    std::vector<DeviceConfiguration> result;
    for (const std::string& line : fakes_client_->GetRecord("controller")) {
      if (line.rfind("Set ", 0) != 0) continue;
      std::string bytes;
      EXPECT_TRUE(base::HexDecode(line.substr(4), &bytes));
      result.emplace_back();
      EXPECT_TRUE(result.back().ParseFromString(bytes));
    }
    return result;
  }

  void SetConnectionState(const std::string& state) {
    ASSERT_TRUE(
        plovenix_->SetProperty("/", "ConnectionState", stavro::Any(state)));
  }

  base::MessageLoop loop_;
  std::unique_ptr<aptest::ScopedNetworkNamespace> namespace_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_;
  std::unique_ptr<aptest::FakesClient> fakes_client_;
  std::unique_ptr<aptest::PlovenixControl> plovenix_;
  std::unique_ptr<ConfigurationMonitor> monitor_;
  StubConfigurationMonitor* stub_ = nullptr;
};

TEST_F(WanConfigurationTest, RequestsAreCheckedBeforeAnythingIsStored) {
  ASSERT_NO_FATAL_FAILURE(StartStub(BaseConfiguration()));
  const struct {
    const char* request;
    WanConfigurationResult result;
  } kCases[] = {
      {R"({})", kWanConfigurationMissingType},
      {R"({"type":""})", kWanConfigurationMissingType},
      {R"({"type":7})", kWanConfigurationMissingType},
      {R"({"type":"DHCP"})", kWanConfigurationUnexpectedType},
      {R"({"type":"l2tp"})", kWanConfigurationUnexpectedType},
      {R"({"type":"static","ipAddress":"1.2.3.4","netmask":"255.0.0.0"})",
       kWanConfigurationInvalidSettings},
      {R"({"type":"static","ipAddress":"1.2.3.4","netmask":"255.0.0.0",
           "gateway":1})",
       kWanConfigurationInvalidSettings},
      {R"({"type":"pppoe","username":"user"})",
       kWanConfigurationInvalidSettings},
      // Texts that would end a line of the settings file, or too long.
      {R"({"type":"pppoe","username":"u\nSETTING_X=1","password":""})",
       kWanConfigurationInvalidSettings},
      {R"({"type":"pppoe","username":"u","password":"p\r"})",
       kWanConfigurationInvalidSettings},
      {R"({"type":"pppoe","username":"u\u0000v","password":""})",
       kWanConfigurationInvalidSettings},
      {R"({"type":"static","ipAddress":"1.2.3.4\n","netmask":"255.0.0.0",
           "gateway":"1.2.3.1"})",
       kWanConfigurationInvalidSettings},
      // Addresses that do not parse are the caller's mistake (400), not a
      // refusal by the controller (500).
      {R"({"type":"static","ipAddress":"a","netmask":"255.0.0.0",
           "gateway":"1.2.3.1"})",
       kWanConfigurationInvalidSettings},
      {R"({"type":"static","ipAddress":"1.2.3.4","netmask":"255.0.255.0",
           "gateway":"1.2.3.1"})",
       kWanConfigurationInvalidSettings},
      {R"({"type":"static","ipAddress":"1.2.3.4","netmask":"0.0.0.0",
           "gateway":"1.2.3.1"})",
       kWanConfigurationInvalidSettings},
      {R"({"type":"static","ipAddress":"1.2.3.4","netmask":"255.0.0.0",
           "gateway":"1.2.3.256"})",
       kWanConfigurationInvalidSettings},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ApplyWanConfiguration(bus_, json::parse(c.request), *monitor_),
              c.result)
        << c.request;
  }
  nlohmann::json long_name = {
      {"type", "pppoe"}, {"username", std::string(256, 'u')}, {"password", ""}};
  EXPECT_EQ(ApplyWanConfiguration(bus_, long_name, *monitor_),
            kWanConfigurationInvalidSettings);
  EXPECT_TRUE(Sent().empty());

  // Accepted: a PPPoE password may be empty. Each request edits the held
  // configuration, not the last one sent.
  EXPECT_EQ(
      ApplyWanConfiguration(bus_, json::parse(R"({"type":"pppoe","username":"u",
                                      "password":"","ipAddress":"x"})"),
                            *monitor_),
      kWanConfigurationApplied);
  EXPECT_EQ(ApplyWanConfiguration(
                bus_, json::parse(R"({"type":"static","ipAddress":"10.0.0.2",
                                      "netmask":"255.255.255.0",
                                      "gateway":"10.0.0.1"})"),
                *monitor_),
            kWanConfigurationApplied);
  std::vector<DeviceConfiguration> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  DeviceConfiguration expected = BaseConfiguration();
  expected.mutable_wan()->set_connection_type(Wan::CONNECTION_TYPE_PPPOE);
  expected.mutable_wan()->mutable_pppoe_configuration()->set_username("u");
  expected.mutable_wan()->mutable_pppoe_configuration()->set_password("");
  EXPECT_EQ(sent[0].SerializeAsString(), expected.SerializeAsString());
  EXPECT_EQ(sent[1].wan().connection_type(), Wan::CONNECTION_TYPE_STATIC);
  EXPECT_EQ(sent[1].wan().static_configuration().gateway(), "10.0.0.1");
  EXPECT_FALSE(sent[1].wan().has_pppoe_configuration());
}

TEST_F(WanConfigurationTest, ControllerAbsentOrRefusing) {
  ASSERT_NO_FATAL_FAILURE(StartStub(BaseConfiguration()));
  json dhcp = json::parse(R"({"type":"dhcp"})");
  ASSERT_TRUE(fakes_client_->Script(
      "controller", "Set", "error:org.freedesktop.DBus.Error.Failed:no"));
  EXPECT_EQ(ApplyWanConfiguration(bus_, dhcp, *monitor_),
            kWanConfigurationApplyFailed);

  StubConfigurationMonitor empty(bus_);
  EXPECT_EQ(ApplyWanConfiguration(bus_, dhcp, empty),
            kWanConfigurationUnavailable);
  EXPECT_FALSE(ActivateStationMode(
      bus_.get(), json::parse(R"({"ssid":"a","psk":"b"})"), empty));
}

TEST_F(WanConfigurationTest, OnlineRefusesUnlessTheLanConflictsWithTheWan) {
  ASSERT_NO_FATAL_FAILURE(StartStub(BaseConfiguration()));
  json dhcp = json::parse(R"({"type":"dhcp"})");
  // Without a state from the connection manager the change goes ahead.
  EXPECT_EQ(ApplyWanConfiguration(bus_, dhcp, *monitor_),
            kWanConfigurationApplied);
  ASSERT_NO_FATAL_FAILURE(SetConnectionState("ready"));
  EXPECT_EQ(ApplyWanConfiguration(bus_, dhcp, *monitor_),
            kWanConfigurationApplied);
  ASSERT_NO_FATAL_FAILURE(SetConnectionState("online"));
  EXPECT_EQ(ApplyWanConfiguration(bus_, dhcp, *monitor_),
            kWanConfigurationOnline);
  // Even a bad request is refused as online first.
  EXPECT_EQ(ApplyWanConfiguration(bus_, json::object(), *monitor_),
            kWanConfigurationOnline);
  EXPECT_EQ(Sent().size(), 2u);

  // The WAN moves into the LAN's subnet: the LAN must be fixable.
  ASSERT_TRUE(namespace_->Ip({"addr", "flush", "dev", "wan0"}));
  ASSERT_TRUE(
      namespace_->Ip({"addr", "add", "192.168.86.20/24", "dev", "wan0"}));
  EXPECT_EQ(ApplyWanConfiguration(bus_, dhcp, *monitor_),
            kWanConfigurationApplied);
  // Not in bridge mode, though.
  DeviceConfiguration bridge = BaseConfiguration();
  bridge.set_enable_bridge_mode(true);
  stub_->Set(bridge);
  EXPECT_EQ(ApplyWanConfiguration(bus_, dhcp, *monitor_),
            kWanConfigurationOnline);
}

TEST_F(WanConfigurationTest, SwitchingToDhcpKeepsTheOtherSettingsStored) {
  aptest::TempFilesystemRoot root;
  aptest::ControllerNode controller(&root);
  ASSERT_TRUE(controller.Start(AP_HELMSMAN_PATH, AP_CONTROLLER_DEFAULTS_PBF))
      << controller.error();
  monitor_ = std::make_unique<ConfigurationMonitor>(bus_);
  ASSERT_TRUE(
      aptest::RunLoopUntil([&] { return monitor_->GetConfiguration(); }));

  auto apply = [&](const char* request, Wan::ConnectionType type) {
    ASSERT_EQ(ApplyWanConfiguration(bus_, json::parse(request), *monitor_),
              kWanConfigurationApplied)
        << request << controller.StderrText();
    ASSERT_TRUE(aptest::RunLoopUntil([&] {
      return monitor_->GetConfiguration()->wan().connection_type() == type;
    }));
  };
  ASSERT_NO_FATAL_FAILURE(apply(
      R"({"type":"static","ipAddress":"198.51.100.9","netmask":"255.255.255.0",
          "gateway":"198.51.100.1"})",
      Wan::CONNECTION_TYPE_STATIC));
  ASSERT_NO_FATAL_FAILURE(
      apply(R"({"type":"pppoe","username":"isp-user","password":"secret"})",
            Wan::CONNECTION_TYPE_PPPOE));
  ASSERT_NO_FATAL_FAILURE(
      apply(R"({"type":"dhcp"})", Wan::CONNECTION_TYPE_DHCP));

  const Wan& stored = monitor_->GetConfiguration()->wan();
  EXPECT_EQ(stored.static_configuration().ip_address(), "198.51.100.9");
  EXPECT_EQ(stored.static_configuration().gateway(), "198.51.100.1");
  EXPECT_EQ(stored.pppoe_configuration().username(), "isp-user");
  EXPECT_EQ(stored.pppoe_configuration().password(), "secret");
}

TEST_F(WanConfigurationTest, StationModeOnlyDuringSetup) {
  DeviceConfiguration setup = BaseConfiguration();
  setup.mutable_group_setup_network()->set_expiration_time(1234);
  ASSERT_NO_FATAL_FAILURE(StartStub(setup));
  const char* kRefused[] = {
      R"({"ssid":"home"})",
      R"({"psk":"secret"})",
      R"({"ssid":"home","psk":7})",
      R"({"ssid":"home\n","psk":"secret"})",
      R"({"ssid":"home","psk":"se\u0000cret"})",
      R"({"ssid":"an-ssid-longer-than-32-bytes-wxyz","psk":"secret"})",
  };
  for (const char* request : kRefused) {
    EXPECT_FALSE(
        ActivateStationMode(bus_.get(), json::parse(request), *monitor_))
        << request;
  }
  EXPECT_TRUE(Sent().empty());

  EXPECT_TRUE(ActivateStationMode(
      bus_.get(), json::parse(R"({"ssid":"home","psk":""})"), *monitor_));
  EXPECT_TRUE(ActivateStationMode(
      bus_.get(), json::parse(R"({"ssid":"other","psk":"pw"})"), *monitor_));
  std::vector<DeviceConfiguration> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].group_setup_network().ssid(), "home");
  EXPECT_TRUE(sent[0].group_setup_network().has_psk());
  EXPECT_EQ(sent[1].group_setup_network().ssid(), "other");
  EXPECT_EQ(sent[1].group_setup_network().psk(), "pw");
  EXPECT_EQ(sent[1].group_setup_network().expiration_time(), 1234);

  // A configured device: SSID and primary PSK present, even empty.
  DeviceConfiguration configured = setup;
  configured.mutable_wireless_network()->set_ssid("");
  configured.mutable_wireless_network()->set_primary_psk("");
  stub_->Set(configured);
  EXPECT_FALSE(ActivateStationMode(
      bus_.get(), json::parse(R"({"ssid":"home","psk":"pw"})"), *monitor_));

  stub_->Set(setup);
  ASSERT_TRUE(fakes_client_->Script(
      "controller", "Set", "error:org.freedesktop.DBus.Error.Failed:no"));
  EXPECT_FALSE(ActivateStationMode(
      bus_.get(), json::parse(R"({"ssid":"home","psk":"pw"})"), *monitor_));
}

// PPPoE discovery: wan0 here, its veth peer in a namespace of a child
// process that plays a host on the WAN segment.
class PppoeProbeTest : public ::testing::Test {
 protected:
  enum class Peer { kSilent, kOffer, kPadiThenOffer, kShortThenOffer };

  void SetUp() override {
    namespace_ = std::make_unique<aptest::ScopedNetworkNamespace>();
    if (!namespace_->entered()) {
      AP_SKIP_WITHOUT_PRIVILEGE(
          "No network namespace: " << namespace_->error());
    }
    ASSERT_NO_FATAL_FAILURE(ResetLink());
  }

  void TearDown() override {
    StopPeer();
    namespace_.reset();
  }

  void StopPeer() {
    if (peer_ <= 0) return;
    kill(peer_, SIGKILL);
    waitpid(peer_, nullptr, 0);
    peer_ = -1;
  }

  // A fresh wan0 with its peer end isp0, and no peer process.
  void ResetLink() {
    namespace_->Ip({"link", "del", "wan0"});  // Takes isp0 with it.
    StopPeer();
    ASSERT_TRUE(namespace_->Ip(
        {"link", "add", "wan0", "type", "veth", "peer", "name", "isp0"}));
    ASSERT_TRUE(namespace_->Ip({"link", "set", "wan0", "up"}));
  }

  // Starts the peer and returns once it listens on isp0.
  void StartPeer(Peer behaviour) {
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    peer_ = fork();
    ASSERT_GE(peer_, 0);
    if (peer_ == 0) {
      char byte = 0;
      if (unshare(CLONE_NEWNET) != 0) _exit(1);
      if (write(to_parent[1], "n", 1) != 1) _exit(1);
      if (read(to_child[0], &byte, 1) != 1) _exit(1);
      if (system("ip link set isp0 up") != 0) _exit(1);
      if (!aptest::WaitForLinkRunning("isp0")) _exit(1);
      RunPeer(behaviour, to_parent[1]);
      _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(to_parent[0], &byte, 1), 1);
    ASSERT_TRUE(namespace_->Ip(
        {"link", "set", "isp0", "netns", std::to_string(peer_)}));
    ASSERT_EQ(write(to_child[1], "g", 1), 1);
    ASSERT_EQ(read(to_parent[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'l') << "the peer could not listen";
    // The probe sends one PADI: it must not go out before the link can
    // carry it.
    ASSERT_TRUE(aptest::WaitForLinkRunning("wan0"));
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) {
      close(fd);
    }
  }

  // In the child: answers the first PADI as |behaviour| says.
  static void RunPeer(Peer behaviour, int ready_fd) {
    int fd = socket(AF_PACKET, SOCK_DGRAM, htons(0x8863));
    sockaddr_ll address = {};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(0x8863);
    address.sll_ifindex = static_cast<int>(if_nametoindex("isp0"));
    if (fd < 0 || address.sll_ifindex == 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      (void)!write(ready_fd, "x", 1);
      return;
    }
    (void)!write(ready_fd, "l", 1);
    uint8_t buffer[1500];
    sockaddr_ll from = {};
    socklen_t from_length = sizeof(from);
    ssize_t n = recvfrom(fd, buffer, sizeof(buffer), 0,
                         reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 2 || buffer[1] != 0x09 || behaviour == Peer::kSilent) {
      pause();
      return;
    }
    auto send = [&](const uint8_t* frame, size_t size, bool broadcast) {
      sockaddr_ll to = from;
      to.sll_protocol = htons(0x8863);
      to.sll_ifindex = address.sll_ifindex;
      if (broadcast) memset(to.sll_addr, 0xff, 6);
      sendto(fd, frame, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    };
    const uint8_t padi[] = {0x11, 0x09, 0, 0, 0, 4, 0x01, 0x01, 0, 0};
    const uint8_t pado[] = {0x11, 0x07, 0, 0, 0, 4, 0x01, 0x01, 0, 0};
    const uint8_t one_byte[] = {0x11};
    if (behaviour == Peer::kPadiThenOffer) send(padi, sizeof(padi), true);
    if (behaviour == Peer::kShortThenOffer) send(one_byte, 1, false);
    send(pado, sizeof(pado), false);
    pause();
  }

  std::unique_ptr<aptest::ScopedNetworkNamespace> namespace_;
  pid_t peer_ = -1;
};

double ProbeSeconds(const std::string& interface, int timeout_seconds,
                    bool* result) {
  auto start = std::chrono::steady_clock::now();
  *result = ProbePppoe(interface, base::TimeDelta::Seconds(timeout_seconds));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

TEST_F(PppoeProbeTest, AnOfferFromAnyConcentratorAnswers) {
  const struct {
    Peer peer;
    const char* label;
  } kCases[] = {
      {Peer::kOffer, "offer"},
      {Peer::kPadiThenOffer, "another host's PADI first"},
      {Peer::kShortThenOffer, "a short frame first"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    ASSERT_NO_FATAL_FAILURE(ResetLink());
    ASSERT_NO_FATAL_FAILURE(StartPeer(c.peer));
    bool result = false;
    // An offer ends the probe well before its time is up.
    double seconds = ProbeSeconds("wan0", 10, &result);
    EXPECT_TRUE(result);
    EXPECT_LT(seconds, 5);
  }
}

TEST_F(PppoeProbeTest, NoOfferOrNoInterface) {
  ASSERT_NO_FATAL_FAILURE(StartPeer(Peer::kSilent));
  bool result = true;
  double seconds = ProbeSeconds("wan0", 1, &result);
  EXPECT_FALSE(result);
  EXPECT_GE(seconds, 0.95);
  EXPECT_LT(seconds, 3);

  // No interface: fails at once instead of waiting out its time.
  result = true;
  seconds = ProbeSeconds("missing0", 10, &result);
  EXPECT_FALSE(result);
  EXPECT_LT(seconds, 5);
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
