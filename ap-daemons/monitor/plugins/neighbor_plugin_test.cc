// The plain bridge's station tracking. The first tests write the kernel's
// neighbour and forwarding notifications straight to the plugin's listener
// and serve the nl80211 station lookups and dumps from the fake kernel, on
// virtual time; the last one runs on the kernel's own bridge in network
// namespaces, where wired devices are learnt behind the wired ports.

#include "ap-daemons/monitor/plugins/neighbor_plugin.h"

#include <gtest/gtest.h>
#include <linux/neighbour.h>
#include <linux/nl80211.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap-daemons/common/nl80211_manager.h"
#include "ap-daemons/monitor/fake_network_interfaces.h"
#include "ap-daemons/monitor/monitor_test_util.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap-daemons/monitor/plugins/lan_network.h"
#include "ap-daemons/monitor/plugins/scripted_rtnl_handler.h"
#include "ap-daemons/monitor/plugins/station_kernel.h"
#include "ap-daemons/monitor/test_monitor.h"
#include "ap/common/mac_address.h"
#include "ap/common/network_interfaces.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/base/test_message_loop.h"
#include "platform/kestro/fake_netlink_kernel.h"
#include "platform/kestro/netlink_manager.h"
#include "platform/kestro/nl80211_message.h"
#include "platform/kestro/rtnl_handler.h"
#include "platform/kestro/rtnl_message.h"
#include "testing/privileged.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using kestro::FakeNetlinkKernel;
using kestro::Nl80211Message;
using kestro::RTNLHandler;
using kestro::RTNLMessage;

constexpr int kLanBridge = 10;
constexpr int kGuestBridge = 11;
constexpr int kLan0 = 20;
constexpr int kWan0 = 21;
constexpr int k2400 = 50;
constexpr int k5000 = 51;
constexpr int kMesh = 52;
const char kPhone[] = "0a1b2c3d4e5f";
const char kDesktop[] = "02aabbccdd01";

// A neighbour notification as the kernel sends it: an IPv4 ARP entry or,
// with family AF_BRIDGE, a forwarding entry of a bridge port.
RTNLMessage Neighbor(int index, unsigned char family, const std::string& mac,
                     const std::string& address = "", uint16_t state = 0x02,
                     uint8_t flags = NTF_MASTER,
                     RTNLMessage::Mode mode = RTNLMessage::kModeAdd) {
  RTNLMessage message(RTNLMessage::kTypeNeighbor, mode, 0, 0, 0, index, family);
  RTNLMessage::NeighborStatus status;
  status.state = state;
  status.flags = flags;
  message.set_neighbor_status(status);
  if (!mac.empty()) message.SetAttribute(NDA_LLADDR, MacAddress(mac).address());
  if (!address.empty()) {
    message.SetAttribute(NDA_DST, kestro::IPAddress(address).address());
  }
  return message;
}

RTNLMessage Arp(int index, const std::string& mac, const std::string& address,
                uint16_t state = NUD_REACHABLE) {
  return Neighbor(index, AF_INET, mac, address, state, 0);
}

RTNLMessage Forwarding(int index, const std::string& mac,
                       uint16_t state = NUD_REACHABLE,
                       uint8_t flags = NTF_MASTER,
                       RTNLMessage::Mode mode = RTNLMessage::kModeAdd) {
  return Neighbor(index, AF_BRIDGE, mac, "", state, flags, mode);
}

class NeighborPluginTest : public ::testing::Test {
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
    monitor_.set_netlink_manager(&netlink_manager_);
    map_ = CreateTestStationMap(&monitor_, dir_.path(), loop_.test_clock());
    map_->SetCloudStateEnabled(true);
    monitor_.set_station_map(map_.get());
  }
  void TearDown() override {
    if (plugin_) plugin_->Stop();
    plugin_.reset();
    Nl80211Message::SetMessageType(kestro::NetlinkMessage::kIllegalMessageType);
  }

  // Dumps are asked of "lo", the one listed interface every machine has,
  // and give every station the fake kernel knows.
  void StartPlugin() {
    auto interfaces = std::make_unique<FakeNetworkInterfaces>();
    interfaces->SetIndex("br-lan", kLanBridge);
    interfaces->SetIndex("br-guest", kGuestBridge);
    interfaces->SetIndex("lan0", kLan0);
    interfaces->SetIndex("wan0", kWan0);
    interfaces->SetIndex("wlan-2400mhz", k2400);
    interfaces->SetIndex("wlan-5000mhz", k5000);
    interfaces->SetIndex("mesh-5000mhz", kMesh);
    plugin_ = std::make_unique<NeighborPlugin>(
        std::vector<std::string>{"br-lan", "br-guest"},
        std::vector<std::string>{"lan0", "wan0"},
        std::unordered_set<std::string>{"lo", "wlan-2400mhz", "wlan-5000mhz"},
        &rtnl_, std::move(interfaces), std::make_unique<Nl80211Manager>(),
        std::make_unique<TimeProvider>(loop_.test_clock()));
    plugin_->Initialize(&monitor_);
    plugin_->Start();
    loop_.RunUntilIdle();
  }
  void Event(uint8_t command, int index, const std::string& mac) {
    stations_.SendEvent(command, index, mac);
    loop_.RunUntilIdle();
  }
  void Notify(const RTNLMessage& message) {
    rtnl_.Notify(message, RTNLHandler::kRequestNeighbor);
    loop_.RunUntilIdle();
  }
  const Station* Record(const std::string& mac) {
    return map_->FindStation(MacAddress(mac));
  }
  int32_t Now() { return static_cast<int32_t>(loop_.Now().ToTimeT()); }
  static std::vector<std::string> Addresses(const Station* station) {
    return {station->ip_addresses().begin(), station->ip_addresses().end()};
  }

  base::TestMessageLoop loop_;
  aptest::ScopedTempDir dir_{"neighbor"};
  FakeNetlinkKernel kernel_;
  StationKernel stations_{&kernel_};
  kestro::NetlinkManager netlink_manager_;
  ScriptedRtnlHandler rtnl_;
  TestMonitor monitor_;
  std::unique_ptr<MutableStationMap> map_;
  std::unique_ptr<NeighborPlugin> plugin_;
};

TEST_F(NeighborPluginTest, WirelessStationFromItsEventsWithItsArpAddress) {
  StartPlugin();
  stations_.Associate(k5000, kPhone, true);
  Event(NL80211_CMD_NEW_STATION, k5000, kPhone);
  loop_.FastForwardBy(base::TimeDelta::Seconds(9));
  EXPECT_EQ(Record(kPhone), nullptr);
  // Its ARP entry arrives before the lookup: the address is kept for it.
  Notify(Arp(kLanBridge, kPhone, "192.168.86.40"));
  ASSERT_NE(Record(kPhone), nullptr);
  EXPECT_FALSE(Record(kPhone)->connected());
  EXPECT_EQ(Addresses(Record(kPhone)),
            std::vector<std::string>{"192.168.86.40"});

  loop_.FastForwardBy(base::TimeDelta::Seconds(1));
  const Station* record = Record(kPhone);
  EXPECT_TRUE(record->connected());
  EXPECT_TRUE(record->wireless());
  EXPECT_EQ(record->wireless_interface(), "wlan-5000mhz");
  EXPECT_EQ(record->last_seen_seconds_since_epoch(), Now());
  EXPECT_EQ(Addresses(record), std::vector<std::string>{"192.168.86.40"});

  // Gone: disconnected on the event's interface, still wireless, no
  // address.
  stations_.Leave(kPhone);
  Event(NL80211_CMD_DEL_STATION, k5000, kPhone);
  record = Record(kPhone);
  EXPECT_FALSE(record->connected());
  EXPECT_TRUE(record->wireless());
  EXPECT_EQ(record->wireless_interface(), "wlan-5000mhz");
  EXPECT_EQ(record->ip_addresses_size(), 0);

  // Saved and published 5 s after the change.
  const size_t updates = monitor_.zeq_updates().size();
  loop_.FastForwardBy(MutableStationMap::kSyncDelay);
  EXPECT_GT(monitor_.zeq_updates().size(), updates);
}

TEST_F(NeighborPluginTest, StationEventsThatChangeNothing) {
  StartPlugin();
  const char kTablet[] = "02aabbccdd02";
  // Connected once, then reported unauthorized: left as it was.
  stations_.Associate(k2400, kTablet, true);
  Event(NL80211_CMD_NEW_STATION, k2400, kTablet);
  loop_.FastForwardBy(NeighborPlugin::kLookupDelay);
  ASSERT_TRUE(Record(kTablet)->connected());
  const int32_t stamped = Record(kTablet)->last_seen_seconds_since_epoch();
  {
    logging::ScopedLogCapture log;
    stations_.Associate(k2400, kTablet, false);
    Event(NL80211_CMD_NEW_STATION, k2400, kTablet);
    loop_.FastForwardBy(NeighborPlugin::kLookupDelay);
    EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                             "Unauthorized station on network"));
    EXPECT_TRUE(Record(kTablet)->connected());
    EXPECT_EQ(Record(kTablet)->wireless_interface(), "wlan-2400mhz");
    EXPECT_EQ(Record(kTablet)->last_seen_seconds_since_epoch(), stamped);
  }
  const struct {
    const char* what;
    uint8_t command;
    int index;
  } kCases[] = {
      {"new station outside the access points", NL80211_CMD_NEW_STATION, kMesh},
      {"deleted station outside the access points", NL80211_CMD_DEL_STATION,
       kMesh},
      {"unknown interface", NL80211_CMD_DEL_STATION, 77},
      {"no interface", NL80211_CMD_DEL_STATION, -1},
      {"another command", NL80211_CMD_NEW_MPATH, k5000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    stations_.Associate(k5000, kPhone, true);
    Event(c.command, c.index, kPhone);
    loop_.FastForwardBy(NeighborPlugin::kLookupDelay);
    EXPECT_EQ(Record(kPhone), nullptr);
  }
  // A deletion without an address.
  Event(NL80211_CMD_DEL_STATION, k2400, "");
  EXPECT_TRUE(Record(kTablet)->connected());
}

TEST_F(NeighborPluginTest, LookupDueAfterTheLastStopIsDropped) {
  StartPlugin();
  stations_.Associate(k5000, kPhone, true);
  Event(NL80211_CMD_NEW_STATION, k5000, kPhone);
  plugin_->Stop();
  plugin_.reset();
  loop_.FastForwardBy(NeighborPlugin::kLookupDelay);
  EXPECT_EQ(Record(kPhone), nullptr);
}

TEST_F(NeighborPluginTest, ArpNeighboursSetTheOneAddress) {
  StartPlugin();
  Notify(Arp(kLanBridge, kPhone, "192.168.86.20"));
  EXPECT_EQ(Addresses(Record(kPhone)),
            std::vector<std::string>{"192.168.86.20"});
  // A new address replaces the old one; a deleted entry counts alike.
  Notify(Arp(kGuestBridge, kPhone, "192.168.87.21", NUD_STALE));
  EXPECT_EQ(Addresses(Record(kPhone)),
            std::vector<std::string>{"192.168.87.21"});
  Notify(Neighbor(kLanBridge, AF_INET, kPhone, "192.168.86.22", NUD_FAILED, 0,
                  RTNLMessage::kModeDelete));
  EXPECT_EQ(Addresses(Record(kPhone)),
            std::vector<std::string>{"192.168.86.22"});

  const struct {
    const char* what;
    RTNLMessage message;
  } kIgnored[] = {
      {"NOARP", Arp(kLanBridge, kDesktop, "192.168.86.30", NUD_NOARP)},
      {"PERMANENT", Arp(kLanBridge, kDesktop, "192.168.86.30", NUD_PERMANENT)},
      {"IPv6", Neighbor(kLanBridge, AF_INET6, kDesktop, "fe80::1", 0x02, 0)},
      {"not a bridge", Arp(kLan0, kDesktop, "192.168.86.30")},
      {"no address", Arp(kLanBridge, kDesktop, "")},
      {"no MAC", Arp(kLanBridge, "", "192.168.86.30")},
  };
  for (const auto& c : kIgnored) {
    SCOPED_TRACE(c.what);
    Notify(c.message);
    EXPECT_EQ(Record(kDesktop), nullptr);
  }
  RTNLMessage short_mac = Arp(kLanBridge, "", "192.168.86.30");
  short_mac.SetAttribute(NDA_LLADDR, kestro::ByteString(4));
  Notify(short_mac);
  EXPECT_EQ(Record(kDesktop), nullptr);
  // Nothing marked connected by an address alone.
  EXPECT_FALSE(Record(kPhone)->connected());
}

TEST_F(NeighborPluginTest, WiredStationsFromForwardingEntriesOfTheWiredPorts) {
  StartPlugin();
  // At start only the dumps are asked for: both tables, and the stations
  // of every access point that exists ("lo" here).
  ASSERT_EQ(rtnl_.dumps(),
            std::vector<int>{RTNLHandler::kRequestNeighbor |
                             RTNLHandler::kRequestBridgeNeighbor});
  EXPECT_EQ(kernel_.requests().size(), 1u);
  const int32_t started = Now();

  Notify(Arp(kLanBridge, kDesktop, "192.168.86.30"));
  Notify(Forwarding(kLan0, kDesktop));
  const Station* record = Record(kDesktop);
  EXPECT_TRUE(record->connected());
  EXPECT_FALSE(record->wireless());
  EXPECT_EQ(record->wireless_interface(), "");
  EXPECT_EQ(Addresses(record), std::vector<std::string>{"192.168.86.30"});
  EXPECT_EQ(record->last_seen_seconds_since_epoch(), started);

  // A second entry in the same period changes nothing.
  loop_.FastForwardBy(base::TimeDelta::Seconds(100));
  Notify(Forwarding(kWan0, kDesktop));
  EXPECT_EQ(Record(kDesktop)->last_seen_seconds_since_epoch(), started);

  const char kOther[] = "02aabbccdd09";
  {
    logging::ScopedLogCapture log;
    const struct {
      const char* what;
      RTNLMessage message;
    } kIgnored[] = {
        {"the bridge's own address", Forwarding(kLan0, kOther, NUD_PERMANENT)},
        {"the port's own table",
         Forwarding(kLan0, kOther, NUD_NOARP, NTF_SELF)},
        {"not a wired port", Forwarding(k5000, kOther)},
        {"deleted", Forwarding(kLan0, kOther, NUD_REACHABLE, NTF_MASTER,
                               RTNLMessage::kModeDelete)},
    };
    for (const auto& c : kIgnored) {
      SCOPED_TRACE(c.what);
      Notify(c.message);
      EXPECT_EQ(Record(kOther), nullptr);
    }
    EXPECT_FALSE(log.Contains("NDA_LLADDR"));
    Notify(Forwarding(kLan0, ""));
    EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                             "Missing NDA_LLADDR attribute on AF_BRIDGE "
                             "message"));
  }

  // First refresh, 300 s after start: seen in the period, so still
  // connected, and both dumps are asked for again; the answer shows it
  // again.
  loop_.FastForwardBy(base::TimeDelta::Seconds(200));
  EXPECT_EQ(rtnl_.dumps().size(), 2u);
  EXPECT_TRUE(Record(kDesktop)->connected());
  Notify(Forwarding(kLan0, kDesktop));
  // A period without an entry: disconnected at the refresh after it, its
  // address gone.
  loop_.FastForwardBy(NeighborPlugin::kRefreshInterval);
  EXPECT_TRUE(Record(kDesktop)->connected());
  loop_.FastForwardBy(NeighborPlugin::kRefreshInterval -
                      base::TimeDelta::Seconds(1));
  EXPECT_TRUE(Record(kDesktop)->connected());
  loop_.FastForwardBy(base::TimeDelta::Seconds(1));
  EXPECT_FALSE(Record(kDesktop)->connected());
  EXPECT_FALSE(Record(kDesktop)->wireless());
  EXPECT_EQ(Record(kDesktop)->ip_addresses_size(), 0);
  // Back: connected at once, with the address it last had.
  Notify(Forwarding(kLan0, kDesktop));
  EXPECT_TRUE(Record(kDesktop)->connected());
  EXPECT_EQ(Addresses(Record(kDesktop)),
            std::vector<std::string>{"192.168.86.30"});
}

// Made-up addresses past the station map's cap: what the map drops leaves
// the plugin's own tables too, so that neither grows with the flood nor
// brings the dropped records back.
TEST_F(NeighborPluginTest, FloodPastTheCapIsForgottenWithTheStationMap) {
  StartPlugin();
  const int kFlood = static_cast<int>(MutableStationMap::kMaxStations) + 600;
  auto mac = [](int i) { return base::StringPrintf("06%010x", i); };
  auto records = [this]() {
    std::vector<std::string> macs;
    map_->ForEachStation(
        [&macs](Station* station) { macs.push_back(station->mac_address()); });
    return macs;
  };

  // ARP neighbours: the first ones were dropped from the map, and their
  // addresses are forgotten with them.
  for (int i = 0; i < kFlood; ++i) {
    rtnl_.Notify(Arp(kLanBridge, mac(i),
                     base::StringPrintf("192.168.86.%d", 2 + i % 250)),
                 RTNLHandler::kRequestNeighbor);
  }
  loop_.RunUntilIdle();
  EXPECT_EQ(records().size(), MutableStationMap::kMaxStations);
  ASSERT_EQ(Record(mac(0)), nullptr);
  Notify(Forwarding(kLan0, mac(0)));
  ASSERT_NE(Record(mac(0)), nullptr);
  EXPECT_EQ(Record(mac(0))->ip_addresses_size(), 0);

  // Forwarding entries: the refresh brings back none of those dropped.
  for (int i = 0; i < kFlood; ++i) {
    rtnl_.Notify(Forwarding(kLan0, mac(kFlood + i)),
                 RTNLHandler::kRequestNeighbor);
  }
  loop_.RunUntilIdle();
  const std::vector<std::string> before = records();
  EXPECT_EQ(before.size(), MutableStationMap::kMaxStations);
  loop_.FastForwardBy(NeighborPlugin::kRefreshInterval);
  EXPECT_EQ(records(), before);
}

TEST_F(NeighborPluginTest, LastSeenStampedEveryFiveMinutes) {
  // Known from an earlier run: one never stamped, one connected long ago.
  const char kOld[] = "02aabbccdd03";
  map_->FindOrAddStation(MacAddress(kOld));
  StartPlugin();
  stations_.Associate(k5000, kPhone, true);
  Event(NL80211_CMD_NEW_STATION, k5000, kPhone);
  loop_.FastForwardBy(NeighborPlugin::kLookupDelay);
  Notify(Arp(kLanBridge, kDesktop, "192.168.86.30"));
  EXPECT_FALSE(Record(kOld)->has_last_seen_seconds_since_epoch());
  EXPECT_FALSE(Record(kDesktop)->has_last_seen_seconds_since_epoch());
  const int32_t joined = Record(kPhone)->last_seen_seconds_since_epoch();

  loop_.FastForwardBy(NeighborPlugin::kLastSeenInterval -
                      NeighborPlugin::kLookupDelay);
  const int32_t now = Now();
  EXPECT_EQ(now - joined, 290);
  // Every record gets a time, connected or not; the connected one a new
  // one.
  EXPECT_EQ(Record(kOld)->last_seen_seconds_since_epoch(), now);
  EXPECT_EQ(Record(kDesktop)->last_seen_seconds_since_epoch(), now);
  EXPECT_EQ(Record(kPhone)->last_seen_seconds_since_epoch(), now);
  // The disconnected ones keep theirs from then on.
  loop_.FastForwardBy(NeighborPlugin::kLastSeenInterval);
  EXPECT_EQ(Record(kOld)->last_seen_seconds_since_epoch(), now);
  EXPECT_EQ(Record(kPhone)->last_seen_seconds_since_epoch(), Now());
}

// The kernel's bridge: br-lan with a desktop behind lan0, a printer behind
// wan0 that the access point does not know yet, and a laptop behind a
// port that is not wired (d2). The access point learns the devices'
// addresses by ARP, the bridge their MAC addresses from their frames.
class NeighborPluginNetworkTest : public ::testing::Test {
 protected:
  static constexpr char kDesktopMac[] = "02:00:00:00:00:40";
  static constexpr char kPrinterMac[] = "02:00:00:00:00:41";
  static constexpr char kLaptopMac[] = "02:00:00:00:00:42";

  void SetUp() override {
    bool no_privilege = false;
    const std::string error = network_.Build(
        {{"br-lan", "192.168.86.40", kDesktopMac, "lan0", /*known=*/false},
         {"br-lan", "192.168.86.41", kPrinterMac, "wan0", /*known=*/false},
         {"br-lan", "192.168.86.42", kLaptopMac, "", /*known=*/false}},
        &no_privilege);
    if (no_privilege) AP_SKIP_WITHOUT_PRIVILEGE(error);
    ASSERT_EQ(error, "");
    RTNLHandler::GetInstance()->Start(RTMGRP_LINK | RTMGRP_NEIGH);
    rtnl_started_ = true;
    ASSERT_TRUE(netlink_manager_.Init(kernel_.CreateSocket()));
    Nl80211Message::SetMessageType(netlink_manager_.GetFamily(
        Nl80211Message::kMessageTypeString, &Nl80211Message::CreateMessage));
    netlink_manager_.Start();
    monitor_.set_netlink_manager(&netlink_manager_);
    map_ = CreateTestStationMap(&monitor_, dir_.path(), loop_.test_clock());
    monitor_.set_station_map(map_.get());
  }
  void TearDown() override {
    if (plugin_) plugin_->Stop();
    plugin_.reset();
    if (rtnl_started_) RTNLHandler::GetInstance()->Stop();
    Nl80211Message::SetMessageType(kestro::NetlinkMessage::kIllegalMessageType);
  }

  bool PollUntil(const std::function<bool()>& done) {
    return monitor_test::ServeUntil(&loop_, done);
  }
  // Lets the kernel's answers to a dump arrive.
  void Settle() { monitor_test::ServeAWhile(&loop_); }
  // A datagram from the access point: its ARP request and the answer teach
  // the bridge and the ARP table the device.
  void Poke(const std::string& address) {
    ASSERT_TRUE(LanNetwork::SendDatagram(address)) << address;
  }
  const Station* Record(const std::string& mac) {
    return map_->FindStation(MacAddress(mac));
  }
  bool ConnectedWith(const std::string& mac, const std::string& address) {
    const Station* record = Record(mac);
    return record && record->connected() && record->ip_addresses_size() == 1 &&
           record->ip_addresses(0) == address;
  }

  LanNetwork network_;
  bool rtnl_started_ = false;
  base::TestMessageLoop loop_;
  aptest::ScopedTempDir dir_{"neighborns"};
  FakeNetlinkKernel kernel_;
  kestro::NetlinkManager netlink_manager_;
  TestMonitor monitor_;
  std::unique_ptr<MutableStationMap> map_;
  std::unique_ptr<NeighborPlugin> plugin_;
};

TEST_F(NeighborPluginNetworkTest, WiredDevicesFollowTheBridge) {
  // The desktop talked before the plugin started: the first dumps find it.
  ASSERT_NO_FATAL_FAILURE(Poke("192.168.86.40"));
  plugin_ = std::make_unique<NeighborPlugin>(
      std::vector<std::string>{"br-lan", "br-guest"},
      std::vector<std::string>{"lan0", "wan0"},
      std::unordered_set<std::string>{"wlan-2400mhz", "wlan-5000mhz"},
      RTNLHandler::GetInstance(), std::make_unique<NetworkInterfaces>(),
      std::make_unique<Nl80211Manager>(),
      std::make_unique<TimeProvider>(loop_.test_clock()));
  plugin_->Initialize(&monitor_);
  {
    logging::ScopedLogCapture log;
    plugin_->Start();
    EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                             "Unable to get stations on interface: "
                             "wlan-5000mhz"));
  }
  ASSERT_TRUE(PollUntil(
      [&] { return ConnectedWith("02:00:00:00:00:40", "192.168.86.40"); }));
  EXPECT_FALSE(Record("02:00:00:00:00:40")->wireless());

  // The printer and the laptop speak up: the printer is wired, the laptop
  // only gets its address.
  ASSERT_NO_FATAL_FAILURE(Poke("192.168.86.41"));
  ASSERT_NO_FATAL_FAILURE(Poke("192.168.86.42"));
  ASSERT_TRUE(PollUntil([&] {
    return ConnectedWith("02:00:00:00:00:41", "192.168.86.41") &&
           Record("02:00:00:00:00:42");
  }));
  Settle();
  const Station* laptop = Record("02:00:00:00:00:42");
  EXPECT_FALSE(laptop->connected());
  EXPECT_EQ(laptop->ip_addresses_size(), 1);
  // The bridge's and the ports' own addresses (permanent and self
  // entries) made no records: only the three devices are there.
  int records = 0;
  map_->ForEachStation([&](Station*) { ++records; });
  EXPECT_EQ(records, 3);

  // Refreshes while the bridge keeps the entries: still connected. Then the
  // printer's entry goes and it stays silent: disconnected at the refresh
  // after a whole period without an entry.
  loop_.FastForwardBy(NeighborPlugin::kRefreshInterval);
  Settle();
  EXPECT_TRUE(Record("02:00:00:00:00:41")->connected());
  // (Its ARP entry goes too, or each dump would give its address back.)
  ASSERT_EQ(0, system("bridge fdb del 02:00:00:00:00:41 dev wan0 master"));
  ASSERT_EQ(0, system("ip neigh del 192.168.86.41 dev br-lan"));
  Settle();
  loop_.FastForwardBy(NeighborPlugin::kRefreshInterval);
  Settle();
  EXPECT_TRUE(Record("02:00:00:00:00:41")->connected());
  loop_.FastForwardBy(NeighborPlugin::kRefreshInterval);
  Settle();
  const Station* printer = Record("02:00:00:00:00:41");
  EXPECT_FALSE(printer->connected());
  EXPECT_FALSE(printer->wireless());
  EXPECT_EQ(printer->ip_addresses_size(), 0);
  EXPECT_TRUE(Record("02:00:00:00:00:40")->connected());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
