// The spanning-tree plugin. The first tests run over a sysfs tree written
// under a temporary filesystem root, with the fake nl80211 kernel and bridge
// link notifications handed straight to the plugin's listener; the last
// ones run against the kernel's own bridge in network namespaces, where a
// peer namespace is the root node behind the gateway address.

#include "ap-daemons/monitor/plugins/stp_plugin.h"

#include <gtest/gtest.h>
#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <linux/nl80211.h>
#include <linux/rtnetlink.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ap-daemons/monitor/conntrack_metrics_provider.h"
#include "ap-daemons/monitor/fake_network_interfaces.h"
#include "ap-daemons/monitor/parsers/conntrack_parser.h"
#include "ap-daemons/monitor/plugins/loopback_nl80211_manager.h"
#include "ap-daemons/monitor/plugins/scripted_rtnl_handler.h"
#include "ap-daemons/monitor/test_monitor.h"
#include "ap/common/mac_address.h"
#include "ap/common/network_interfaces.h"
#include "ap/proto/runtime_state.pb.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/base/test_message_loop.h"
#include "platform/kestro/arp_client.h"
#include "platform/kestro/arp_packet.h"
#include "platform/kestro/fake_netlink_kernel.h"
#include "platform/kestro/ip_address.h"
#include "platform/kestro/netlink_manager.h"
#include "platform/kestro/nl80211_message.h"
#include "platform/kestro/rtnl_handler.h"
#include "platform/kestro/rtnl_listener.h"
#include "platform/kestro/rtnl_message.h"
#include "testing/privileged.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using kestro::FakeNetlinkKernel;
using kestro::Nl80211Message;

constexpr int kWlan5000 = 51;
constexpr int kMesh = 52;
constexpr int kLan0 = 53;
constexpr int kWan0 = 54;
constexpr int kBridge = 60;
constexpr char kPeerA[] = "02:00:00:00:0a:01";
constexpr char kPeerB[] = "02:00:00:00:0a:02";
constexpr char kPeerC[] = "02:00:00:00:0a:03";

kestro::ByteString MacBytes(const std::string& mac) {
  return MacAddress(mac).address();
}

// An ARP client that opens nothing: outside a namespace the bridge does not
// exist, so requests fail before they reach it.
class ClosedArpClient : public kestro::ArpClient {
 public:
  ClosedArpClient() : kestro::ArpClient(0) {}
  bool StartReplyListener() override { return false; }
};

// A nested attribute as the kernel lays it out: length, type, payload,
// padding to four bytes.
std::string Attribute(uint16_t type, const std::string& payload) {
  const uint16_t length = static_cast<uint16_t>(4 + payload.size());
  std::string bytes(reinterpret_cast<const char*>(&length), 2);
  bytes.append(reinterpret_cast<const char*>(&type), 2);
  bytes += payload;
  bytes.append((4 - payload.size() % 4) % 4, '\0');
  return bytes;
}

kestro::RTNLMessage BridgeLink(
    int index, const std::string& protinfo,
    kestro::RTNLMessage::Mode mode = kestro::RTNLMessage::kModeAdd) {
  kestro::RTNLMessage message(kestro::RTNLMessage::kTypeLink, mode, 0, 0, 0,
                              index, AF_BRIDGE);
  message.SetAttribute(NLA_F_NESTED | IFLA_PROTINFO,
                       kestro::ByteString(protinfo.data(), protinfo.size()));
  return message;
}

kestro::RTNLMessage PortState(int index, uint8_t state) {
  return BridgeLink(
      index, Attribute(IFLA_BRPORT_PRIORITY, std::string("\x20\x00", 2)) +
                 Attribute(IFLA_BRPORT_STATE, std::string(1, char(state))) +
                 Attribute(IFLA_BRPORT_COST, std::string("\x64\0\0\0", 4)));
}

TEST(StpPriorityTest, PeersAndRootLowerThePriorityWithinItsRange) {
  const struct {
    size_t peers;
    bool root;
    int priority;
  } cases[] = {
      {0, false, 32768}, {0, true, 32512}, {2, false, 31744},
      {2, true, 31488},  {63, false, 512}, {63, true, 256},
      {64, false, 512},  {64, true, 256},  {1000, false, 512},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.priority, StpPlugin::BridgePriority(c.peers, c.root))
        << c.peers << " peers, root " << c.root;
  }
}

class StpPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(netlink_manager_.Init(kernel_.CreateSocket()));
    const uint16_t family = netlink_manager_.GetFamily(
        Nl80211Message::kMessageTypeString, &Nl80211Message::CreateMessage);
    ASSERT_EQ(family, FakeNetlinkKernel::kNl80211FamilyId);
    Nl80211Message::SetMessageType(family);
    ASSERT_TRUE(netlink_manager_.SubscribeToEvents(
        Nl80211Message::kMessageTypeString,
        kestro::NetlinkManager::kEventTypeMlme));
    netlink_manager_.Start();
    kernel_.SetResponder(
        NL80211_CMD_GET_STATION, [this](const Nl80211Message&) {
          std::vector<Nl80211Message> replies;
          for (const auto& [mac, authorized] : peers_) {
            FakeNetlinkKernel::StationInfo info;
            info.authorized = authorized;
            replies.push_back(
                FakeNetlinkKernel::MakeStation(kMesh, MacBytes(mac), info));
          }
          return FakeNetlinkKernel::Response::Replies(std::move(replies));
        });

    interfaces_ = std::make_shared<FakeNetworkInterfaces>();
    interfaces_->SetIndex("wlan-5000mhz", kWlan5000);
    interfaces_->SetIndex("mesh-5000mhz", kMesh);
    interfaces_->SetIndex("lan0", kLan0);
    interfaces_->SetIndex("wan0", kWan0);
    interfaces_->SetIndex("br-lan", kBridge);
    provider_ = std::make_unique<ConntrackMetricsProvider>(
        dir_.path(), std::make_unique<ConntrackParser>(dir_.path() + "/ct"),
        interfaces_, std::vector<std::string>{"br-lan"}, &monitor_,
        loop_.test_clock());
    monitor_.set_netlink_manager(&netlink_manager_);
    monitor_.set_metrics_provider(provider_.get());
    RuntimeState runtime_state;
    runtime_state.set_wan_ipv4_gateway("192.168.86.1");
    monitor_.SetRuntimeState(runtime_state);

    // The kernel's sysfs: every port disabled, the protocol running.
    Write("bridge/stp_state", "1\n");
    Write("bridge/priority", "32768\n");
    for (const char* port : {"lan0", "wan0", "mesh-5000mhz"}) {
      Write(std::string("lower_") + port + "/brport/state", "0\n");
    }
  }
  void TearDown() override {
    if (plugin_) plugin_->Stop();
    plugin_.reset();
    Nl80211Message::SetMessageType(kestro::NetlinkMessage::kIllegalMessageType);
  }

  // Below /sys/class/net/br-lan.
  void Write(const std::string& file, const std::string& contents) {
    ASSERT_TRUE(root_.WriteFile("/sys/class/net/br-lan/" + file, contents));
  }
  std::string Read(const std::string& file) {
    std::string contents;
    base::ReadFileToString(
        base::FilePath(root_.Resolve("/sys/class/net/br-lan/" + file)),
        &contents);
    return contents;
  }
  std::string Backhaul() {
    std::string state;
    provider_->GetBackhaulState(&state);
    return state;
  }

  void StartPlugin(bool root, std::vector<std::string> lan_ports = {"lan0"}) {
    DeviceConfiguration configuration;
    configuration.mutable_mesh_network()->set_enabled(true);
    configuration.mutable_mesh_network()->set_root_node(root);
    monitor_.SetConfiguration(configuration);
    plugin_ = std::make_unique<StpPlugin>(
        "br-lan", std::vector<std::string>{"mesh-5000mhz"}, lan_ports, root,
        interfaces_, std::make_unique<LoopbackNl80211Manager>(), &rtnl_,
        [](int) { return std::make_unique<ClosedArpClient>(); });
    plugin_->Initialize(&monitor_);
    plugin_->Start();
    loop_.RunUntilIdle();
  }
  void StationEvent(uint8_t command, int index, const std::string& mac) {
    Nl80211Message event(command);
    event.attributes()->SetU32AttributeValue(NL80211_ATTR_IFINDEX, index);
    event.attributes()->SetRawAttributeValue(NL80211_ATTR_MAC, MacBytes(mac));
    kernel_.SendBroadcast("mlme", std::move(event));
    loop_.RunUntilIdle();
  }

  base::TestMessageLoop loop_;
  aptest::TempFilesystemRoot root_;
  aptest::ScopedTempDir dir_{"stp"};
  FakeNetlinkKernel kernel_;
  kestro::NetlinkManager netlink_manager_;
  std::map<std::string, bool> peers_;  // MAC -> authorized
  std::shared_ptr<FakeNetworkInterfaces> interfaces_;
  std::unique_ptr<ConntrackMetricsProvider> provider_;
  ScriptedRtnlHandler rtnl_;
  TestMonitor monitor_;
  std::unique_ptr<StpPlugin> plugin_;
};

TEST_F(StpPluginTest, ProtocolRunsWhileALanPortIsActive) {
  StartPlugin(/*root=*/false, {"lan0", "wan0"});
  EXPECT_EQ("0", Read("bridge/stp_state"));

  // The mesh port never switches it.
  Write("bridge/stp_state", "0\n");
  rtnl_.Notify(PortState(kMesh, 3));
  rtnl_.Notify(PortState(kMesh, 0));
  EXPECT_EQ("0\n", Read("bridge/stp_state"));

  // Listening is active already; a second active port changes nothing.
  rtnl_.Notify(PortState(kWan0, 1));
  EXPECT_EQ("1", Read("bridge/stp_state"));
  Write("bridge/stp_state", "1\n");
  rtnl_.Notify(PortState(kLan0, 3));
  EXPECT_EQ("1\n", Read("bridge/stp_state"));

  rtnl_.Notify(PortState(kWan0, 0));
  EXPECT_EQ("1\n", Read("bridge/stp_state"));
  rtnl_.Notify(PortState(kLan0, 0));
  EXPECT_EQ("0", Read("bridge/stp_state"));
}

TEST_F(StpPluginTest, OnlyNewLinkNotificationsOfWatchedPortsCount) {
  // wan0 is no LAN port of a root that does not bridge it.
  StartPlugin(/*root=*/true);
  EXPECT_EQ("0", Read("bridge/stp_state"));
  rtnl_.Notify(PortState(kWan0, 3));
  rtnl_.Notify(PortState(kWlan5000, 3));
  rtnl_.Notify(BridgeLink(kLan0,
                          Attribute(IFLA_BRPORT_STATE, std::string(1, '\3')),
                          kestro::RTNLMessage::kModeDelete));
  EXPECT_EQ("0", Read("bridge/stp_state"));
  rtnl_.Notify(PortState(kLan0, 3));
  EXPECT_EQ("1", Read("bridge/stp_state"));
}

TEST_F(StpPluginTest, DamagedPortAttributesAreUsedAsFarAsTheyDecode) {
  StartPlugin(/*root=*/false);
  {
    // The state, then a header whose length runs past the end.
    logging::ScopedLogCapture log;
    rtnl_.Notify(
        BridgeLink(kLan0, Attribute(IFLA_BRPORT_STATE, std::string(1, '\1')) +
                              std::string("\x20\x00\x05\x00", 4)));
    EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                             "attr_length is not zero after decode"));
    EXPECT_EQ("1", Read("bridge/stp_state"));
  }
  {
    // A later state replaces an earlier one; a stray byte is reported.
    logging::ScopedLogCapture log;
    rtnl_.Notify(BridgeLink(
        kLan0, Attribute(IFLA_BRPORT_STATE, std::string(1, '\3')) +
                   Attribute(IFLA_BRPORT_STATE, std::string(1, '\0')) + "x"));
    EXPECT_TRUE(log.Contains("attr_length is not zero after decode"));
    EXPECT_EQ("0", Read("bridge/stp_state"));
  }
  {
    // No state at all, an empty state, no port information: nothing.
    logging::ScopedLogCapture log;
    rtnl_.Notify(BridgeLink(kLan0, Attribute(IFLA_BRPORT_COST, "abcd")));
    rtnl_.Notify(BridgeLink(kLan0, Attribute(IFLA_BRPORT_STATE, "")));
    rtnl_.Notify(BridgeLink(kLan0, ""));
    EXPECT_FALSE(log.Contains("attr_length"));
    EXPECT_EQ("0", Read("bridge/stp_state"));
  }
}

TEST_F(StpPluginTest, UnreadableStateFilesStillLeadToADecision) {
  ASSERT_TRUE(base::DeleteFile(
      base::FilePath(root_.Resolve("/sys/class/net/br-lan/bridge/stp_state"))));
  Write("lower_lan0/brport/state", "3\n");
  ASSERT_TRUE(base::DeleteFile(base::FilePath(
      root_.Resolve("/sys/class/net/br-lan/lower_wan0/brport/state"))));
  logging::ScopedLogCapture log;
  StartPlugin(/*root=*/false, {"lan0", "wan0"});
  EXPECT_TRUE(log.Contains("Unable to read bridge port state for wan0"));
  EXPECT_TRUE(log.Contains("Unable to read bridge stp state"));
  EXPECT_TRUE(log.Contains("Cannot read bridge port states"));
  EXPECT_EQ("1", Read("bridge/stp_state"));
}

TEST_F(StpPluginTest, PriorityFollowsTheMeshPeers) {
  peers_ = {{kPeerA, true}, {kPeerB, false}};
  StartPlugin(/*root=*/false);
  // Every station of the mesh interface counts, authorized or not.
  EXPECT_EQ("31744", Read("bridge/priority"));

  logging::ScopedLogCapture log;
  StationEvent(NL80211_CMD_NEW_STATION, kMesh, kPeerC);
  EXPECT_EQ("31232", Read("bridge/priority"));
  Write("bridge/priority", "x");
  StationEvent(NL80211_CMD_NEW_STATION, kMesh, kPeerC);
  EXPECT_EQ("31232", Read("bridge/priority"));

  // Stations of an access-point interface are not peers.
  Write("bridge/priority", "x");
  StationEvent(NL80211_CMD_NEW_STATION, kWlan5000, "02:00:00:00:0b:01");
  StationEvent(NL80211_CMD_DEL_STATION, kWlan5000, kPeerA);
  EXPECT_EQ("x", Read("bridge/priority"));

  StationEvent(NL80211_CMD_DEL_STATION, kMesh, kPeerA);
  EXPECT_EQ("31744", Read("bridge/priority"));
  // Gone already: written again all the same.
  Write("bridge/priority", "x");
  StationEvent(NL80211_CMD_DEL_STATION, kMesh, kPeerA);
  EXPECT_EQ("31744", Read("bridge/priority"));
  EXPECT_TRUE(
      log.Contains(logging::LOGGING_INFO, "STP new bridge priority 31744"));
}

TEST_F(StpPluginTest, RootIsPreferredAndManyPeersStayInRange) {
  for (int i = 0; i < 70; ++i) {
    char mac[18];
    snprintf(mac, sizeof(mac), "02:00:00:00:01:%02x", i);
    peers_[mac] = true;
  }
  StartPlugin(/*root=*/true);
  EXPECT_EQ("256", Read("bridge/priority"));

  // A failed dump still writes the priority from the peers known.
  kernel_.SetResponse(NL80211_CMD_GET_STATION,
                      FakeNetlinkKernel::Response::Error(ENODEV));
  plugin_->Stop();
  logging::ScopedLogCapture log;
  StartPlugin(/*root=*/true);
  EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING, "Netlink error"));
  EXPECT_EQ("32512", Read("bridge/priority"));
}

TEST_F(StpPluginTest, OneForwardingPortIsTheBackhaul) {
  Write("lower_mesh-5000mhz/brport/state", "3\n");
  StartPlugin(/*root=*/false, {"lan0", "wan0"});
  EXPECT_EQ("mesh-5000mhz", Backhaul());
  EXPECT_EQ(1, provider_->GetBackhaulChangeCount());

  // Two forwarding ports and no root MAC yet: undecided, kept.
  rtnl_.Notify(PortState(kLan0, 3));
  EXPECT_EQ("mesh-5000mhz", Backhaul());
  // None forwarding: kept as well.
  rtnl_.Notify(PortState(kLan0, 0));
  rtnl_.Notify(PortState(kMesh, 4));
  EXPECT_EQ("mesh-5000mhz", Backhaul());

  rtnl_.Notify(PortState(kWan0, 3));
  EXPECT_EQ("wan0", Backhaul());
  EXPECT_EQ(2, provider_->GetBackhaulChangeCount());

  // Without a gateway address no ARP request goes out.
  RuntimeState runtime_state;
  monitor_.SetRuntimeState(runtime_state);
  logging::ScopedLogCapture log;
  loop_.FastForwardBy(StpPlugin::kArpInterval);
  EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                           "Failed to get a valid gateway IP."));
}

TEST_F(StpPluginTest, RootNeverDecidesABackhaul) {
  Write("lower_mesh-5000mhz/brport/state", "3\n");
  logging::ScopedLogCapture log;
  StartPlugin(/*root=*/true);
  rtnl_.Notify(PortState(kLan0, 3));
  rtnl_.Notify(PortState(kLan0, 0));
  loop_.FastForwardBy(StpPlugin::kArpInterval * 3);
  EXPECT_EQ("", Backhaul());
  EXPECT_EQ(0, provider_->GetBackhaulChangeCount());
  EXPECT_FALSE(log.Contains("gateway"));
  EXPECT_FALSE(log.Contains("ARP"));
}

// ---------------------------------------------------------------------------
// Against the kernel's bridge.

// The node's namespace holds br-lan with the veth ports lan0, wan0 and
// mesh-5000mhz. The root namespace is the root node: the far end of lan0,
// with the gateway address. The far ends of wan0 and the mesh port lie in a
// third namespace that answers nothing.
class StpPluginNetnsTest : public ::testing::Test {
 protected:
  static constexpr char kGateway[] = "192.168.86.1";

  void SetUp() override {
    node_ = std::make_unique<aptest::ScopedNetworkNamespace>();
    if (!node_->entered()) {
      AP_SKIP_WITHOUT_PRIVILEGE("No network namespace: " << node_->error());
    }
    root_node_ = std::make_unique<aptest::ScopedNetworkNamespace>();
    ASSERT_TRUE(root_node_->entered()) << root_node_->error();
    other_ = std::make_unique<aptest::ScopedNetworkNamespace>();
    ASSERT_TRUE(other_->entered()) << other_->error();
    ASSERT_TRUE(node_->Enter());

    // No IPv6 addresses: their traffic would teach the bridge addresses
    // behind the test's back.
    ASSERT_TRUE(node_->IpLine("link add br-lan type bridge"));
    ASSERT_TRUE(node_->IpLine("link set br-lan addrgenmode none"));
    ASSERT_TRUE(node_->IpLine("link add lan0 type veth peer name lanp netns " +
                              root_node_->path()));
    ASSERT_TRUE(node_->IpLine("link add wan0 type veth peer name wanp netns " +
                              other_->path()));
    ASSERT_TRUE(
        node_->IpLine("link add mesh-5000mhz type veth peer name meshp netns " +
                      other_->path()));
    for (const char* port : {"lan0", "wan0", "mesh-5000mhz"}) {
      ASSERT_TRUE(
          node_->IpLine(std::string("link set ") + port + " addrgenmode none"));
      ASSERT_TRUE(
          node_->IpLine(std::string("link set ") + port + " master br-lan"));
      ASSERT_TRUE(node_->IpLine(std::string("link set ") + port + " up"));
    }
    ASSERT_TRUE(node_->IpLine("addr add 192.168.86.20/24 dev br-lan"));
    ASSERT_TRUE(node_->IpLine("link set br-lan up"));
    ASSERT_TRUE(root_node_->IpLine("addr add 192.168.86.1/24 dev lanp"));
    ASSERT_TRUE(root_node_->IpLine("link set lanp addrgenmode none"));
    ASSERT_TRUE(root_node_->IpLine("link set lanp up"));
    for (const char* far_end : {"wanp", "meshp"}) {
      ASSERT_TRUE(other_->IpLine(std::string("link set ") + far_end +
                                 " addrgenmode none"));
      ASSERT_TRUE(other_->IpLine(std::string("link set ") + far_end + " up"));
    }

    // The plugin's sysfs paths lead to the namespace's own sysfs.
    ASSERT_TRUE(root_.CreateDirectory("/sys/class"));
    ASSERT_TRUE(base::CreateSymbolicLink(
        base::FilePath("/sys/class/net"),
        base::FilePath(root_.Resolve("/sys/class/net"))));

    // The process's handler, as in the daemon, reading the node's
    // namespace.
    kestro::RTNLHandler::GetInstance()->Start(RTMGRP_LINK);
    rtnl_started_ = true;

    ASSERT_TRUE(netlink_manager_.Init(kernel_.CreateSocket()));
    const uint16_t family = netlink_manager_.GetFamily(
        Nl80211Message::kMessageTypeString, &Nl80211Message::CreateMessage);
    Nl80211Message::SetMessageType(family);
    netlink_manager_.Start();
    kernel_.SetResponse(NL80211_CMD_GET_STATION,
                        FakeNetlinkKernel::Response::Replies({}));

    provider_ = std::make_unique<ConntrackMetricsProvider>(
        dir_.path(), std::make_unique<ConntrackParser>(dir_.path() + "/ct"),
        std::make_shared<NetworkInterfaces>(),
        std::vector<std::string>{"br-lan"}, &monitor_, loop_.test_clock());
    monitor_.set_netlink_manager(&netlink_manager_);
    monitor_.set_metrics_provider(provider_.get());
    DeviceConfiguration configuration;
    configuration.mutable_mesh_network()->set_enabled(true);
    monitor_.SetConfiguration(configuration);
    RuntimeState runtime_state;
    runtime_state.set_wan_ipv4_gateway(kGateway);
    monitor_.SetRuntimeState(runtime_state);
  }
  void TearDown() override {
    if (plugin_) plugin_->Stop();
    plugin_.reset();
    if (rtnl_started_) kestro::RTNLHandler::GetInstance()->Stop();
    Nl80211Message::SetMessageType(kestro::NetlinkMessage::kIllegalMessageType);
    other_.reset();
    root_node_.reset();
    node_.reset();
  }

  // `bridge` in the node's namespace (the test thread is in it).
  void Bridge(const std::string& command) {
    const std::string line = "bridge " + command + " 2>&1";
    ASSERT_EQ(0, system(line.c_str())) << line;
  }
  std::string Sys(const std::string& file) {
    std::string contents;
    base::ReadFileToString(base::FilePath("/sys/class/net/" + file), &contents);
    return std::string(base::TrimWhitespaceASCII(contents));
  }
  void WriteSys(const std::string& file, const std::string& value) {
    ASSERT_TRUE(
        base::WriteFile(base::FilePath("/sys/class/net/" + file), value));
  }
  std::string Backhaul() {
    std::string state;
    provider_->GetBackhaulState(&state);
    return state;
  }
  // Serves the loop until |done| holds or |limit| passes; the kernel's
  // notifications and ARP replies arrive in real time.
  bool RunUntil(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      loop_.RunUntilIdle();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  void StartPlugin() {
    plugin_ = std::make_unique<StpPlugin>(
        "br-lan", std::vector<std::string>{"mesh-5000mhz"},
        std::vector<std::string>{"lan0", "wan0"}, /*root=*/false);
    plugin_->Initialize(&monitor_);
    plugin_->Start();
    loop_.RunUntilIdle();
  }

  // An ARP reply from the root node's side of lan0, broadcast, claiming
  // that |sender_ip| is at |sender_mac|.
  void SendArpReply(const std::string& sender_ip,
                    const std::string& sender_mac) {
    ASSERT_TRUE(root_node_->Enter());
    const int fd = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ARP));
    ASSERT_GE(fd, 0);
    struct sockaddr_ll to = {};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_ARP);
    to.sll_ifindex = if_nametoindex("lanp");
    to.sll_halen = ETH_ALEN;
    memset(to.sll_addr, 0xff, ETH_ALEN);
    kestro::ByteString reply;
    kestro::ArpPacket packet(
        kestro::IPAddress(sender_ip), kestro::IPAddress("192.168.86.20"),
        MacAddress(sender_mac).address(),
        kestro::ByteString(std::string(ETH_ALEN, '\0'), false));
    packet.set_operation(kestro::ArpPacket::kOperationReply);
    const bool formatted = packet.Format(&reply);
    const ssize_t sent =
        formatted ? sendto(fd, reply.GetConstData(), reply.GetLength(), 0,
                           reinterpret_cast<struct sockaddr*>(&to), sizeof(to))
                  : -1;
    close(fd);
    ASSERT_TRUE(node_->Enter());
    ASSERT_EQ(sent, static_cast<ssize_t>(reply.GetLength()));
  }

  base::TestMessageLoop loop_;
  std::unique_ptr<aptest::ScopedNetworkNamespace> node_;
  std::unique_ptr<aptest::ScopedNetworkNamespace> root_node_;
  std::unique_ptr<aptest::ScopedNetworkNamespace> other_;
  aptest::TempFilesystemRoot root_;
  aptest::ScopedTempDir dir_{"stpns"};
  bool rtnl_started_ = false;
  FakeNetlinkKernel kernel_;
  kestro::NetlinkManager netlink_manager_;
  std::unique_ptr<ConntrackMetricsProvider> provider_;
  TestMonitor monitor_;
  std::unique_ptr<StpPlugin> plugin_;
};

TEST_F(StpPluginNetnsTest, SpanningTreeAndBackhaulOnTheKernelsBridge) {
  // Every LAN port disabled, only the mesh port forwarding, the protocol
  // running: the plugin switches it off and takes the mesh port as
  // backhaul without asking anybody.
  Bridge("link set dev lan0 state 0");
  Bridge("link set dev wan0 state 0");
  Bridge("link set dev mesh-5000mhz state 3");
  WriteSys("br-lan/bridge/stp_state", "1");
  ASSERT_EQ("1", Sys("br-lan/bridge/stp_state"));
  StartPlugin();
  EXPECT_EQ("0", Sys("br-lan/bridge/stp_state"));
  EXPECT_EQ("32768", Sys("br-lan/bridge/priority"));
  EXPECT_TRUE(RunUntil([&] { return Backhaul() == "mesh-5000mhz"; }));

  // A LAN port leaves the disabled state: the protocol goes on.
  Bridge("link set dev lan0 state 3");
  EXPECT_TRUE(RunUntil([&] { return Sys("br-lan/bridge/stp_state") == "1"; }));

  // The kernel refuses port states set by hand while it runs the
  // protocol: off again, behind the plugin's back, so the test can steer
  // them. lan0 and the mesh port forward: the ARP answer of the gateway
  // names the root, found behind lan0 in the forwarding table.
  WriteSys("br-lan/bridge/stp_state", "0");
  Bridge("link set dev lan0 state 3");
  Bridge("link set dev mesh-5000mhz state 3");
  loop_.RunUntilIdle();
  EXPECT_EQ("mesh-5000mhz", Backhaul());
  logging::ScopedLogCapture log;
  loop_.FastForwardBy(StpPlugin::kArpInterval);
  EXPECT_TRUE(RunUntil([&] { return Backhaul() == "lan0"; }));
  EXPECT_TRUE(log.Contains(logging::LOGGING_INFO, "Found Root Bridge Mac "));

  // The root's entry ages out and the ports change: looked for again every
  // 5 s until it is back, here learnt behind the mesh port.
  std::string root_mac;
  for (const auto& record : log.records()) {
    const std::string prefix = "Found Root Bridge Mac ";
    auto at = record.message.find(prefix);
    if (at != std::string::npos)
      root_mac = record.message.substr(at + prefix.size());
  }
  ASSERT_EQ(17u, root_mac.size());
  Bridge("fdb del " + root_mac + " dev lan0 master");
  Bridge("link set dev wan0 state 3");
  EXPECT_TRUE(RunUntil(
      [&] { return log.Contains("Can't find root's MAC in bridge table"); }));
  EXPECT_EQ("lan0", Backhaul());
  Bridge("fdb replace " + root_mac + " dev mesh-5000mhz master static");
  loop_.FastForwardBy(StpPlugin::kBackhaulRetryDelay);
  EXPECT_EQ("mesh-5000mhz", Backhaul());
  // Found once, asked no more.
  log.Clear();
  loop_.FastForwardBy(StpPlugin::kArpInterval * 2);
  EXPECT_FALSE(log.Contains("ARP"));
}

TEST_F(StpPluginNetnsTest, OnlyTheGatewaysAnswerToTheRequestNamesTheRoot) {
  // Nobody holds the gateway address: every reply comes from the test.
  RuntimeState runtime_state;
  runtime_state.set_wan_ipv4_gateway("192.168.86.9");
  monitor_.SetRuntimeState(runtime_state);
  const char kRoot[] = "02:00:00:00:0b:01";
  StartPlugin();
  WriteSys("br-lan/bridge/stp_state", "0");
  Bridge("link set dev wan0 state 0");
  Bridge("link set dev lan0 state 3");
  Bridge("link set dev mesh-5000mhz state 3");
  Bridge(std::string("fdb replace ") + kRoot + " dev lan0 master static");
  loop_.RunUntilIdle();
  const std::string before = Backhaul();
  ASSERT_NE("lan0", before);
  logging::ScopedLogCapture log;

  // Before any request, the gateway's own reply teaches nothing.
  SendArpReply("192.168.86.9", kRoot);
  RunUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(before, Backhaul());
  EXPECT_FALSE(log.Contains("Found Root Bridge Mac"));

  // With the request out, a reply from another address teaches nothing
  // either; the gateway's does.
  loop_.FastForwardBy(StpPlugin::kArpInterval);
  SendArpReply("192.168.86.7", kRoot);
  RunUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(before, Backhaul());
  EXPECT_FALSE(log.Contains("Found Root Bridge Mac"));
  SendArpReply("192.168.86.9", kRoot);
  EXPECT_TRUE(RunUntil([&] { return Backhaul() == "lan0"; }));
  EXPECT_TRUE(log.Contains(logging::LOGGING_INFO,
                           std::string("Found Root Bridge Mac ") + kRoot));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
