// Wi-Fi attribution of station records from nl80211 station events: the
// fake kernel answers the station lookups and dumps and sends the
// broadcasts; the real station map keeps the records in a temporary
// directory, on virtual time.

#include "ap-daemons/monitor/plugins/client_wireless_interface_plugin.h"

#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <net/if.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap-daemons/monitor/fake_network_interfaces.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap-daemons/monitor/plugins/station_kernel.h"
#include "ap-daemons/monitor/test_monitor.h"
#include "ap/common/mac_address.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/base/test_message_loop.h"
#include "platform/kestro/fake_netlink_kernel.h"
#include "platform/kestro/netlink_manager.h"
#include "platform/kestro/nl80211_message.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using kestro::FakeNetlinkKernel;
using kestro::Nl80211Message;

constexpr int k2400 = 50;
constexpr int k5000 = 51;
constexpr int kMesh = 52;
const char kPhone[] = "0a1b2c3d4e5f";

class ClientWirelessInterfacePluginTest : public ::testing::Test {
 protected:
  ClientWirelessInterfacePluginTest() : dir_("cwi") {}

  void SetUp() override {
    ASSERT_TRUE(netlink_manager_.Init(kernel_.CreateSocket()));
    uint16_t family = netlink_manager_.GetFamily(
        Nl80211Message::kMessageTypeString, &Nl80211Message::CreateMessage);
    ASSERT_EQ(family, FakeNetlinkKernel::kNl80211FamilyId);
    Nl80211Message::SetMessageType(family);
    ASSERT_TRUE(netlink_manager_.SubscribeToEvents(
        Nl80211Message::kMessageTypeString,
        kestro::NetlinkManager::kEventTypeMlme));
    netlink_manager_.Start();
    monitor_.set_netlink_manager(&netlink_manager_);
    map_ = std::make_unique<MutableStationMap>(
        &monitor_, dir_.path(),
        std::make_unique<TimeProvider>(loop_.test_clock()),
        std::make_unique<NoDiskSync>(),
        std::make_shared<FakeNetworkInterfaces>());
    map_->Init();
    map_->SetCloudStateEnabled(true);
    monitor_.set_station_map(map_.get());
  }
  void TearDown() override {
    if (plugin_) plugin_->Stop();
    Nl80211Message::SetMessageType(kestro::NetlinkMessage::kIllegalMessageType);
  }

  // Dumps are asked of "lo", the one listed interface every machine has;
  // the stations in the replies carry the index of the radio they are on.
  void StartPlugin() {
    auto interfaces = std::make_unique<FakeNetworkInterfaces>();
    interfaces->SetIndex("wlan-2400mhz", k2400);
    interfaces->SetIndex("wlan-5000mhz", k5000);
    interfaces->SetIndex("mesh-5000mhz", kMesh);
    plugin_ = std::make_unique<ClientWirelessInterfacePlugin>(
        std::set<std::string>{"lo", "wlan-2400mhz", "wlan-5000mhz"},
        std::move(interfaces));
    plugin_->Initialize(&monitor_);
    plugin_->Start();
    loop_.RunUntilIdle();
  }
  void Associated(int index, const std::string& mac, bool authorized) {
    stations_.Associate(index, mac, authorized);
  }
  void Event(uint8_t command, int index, const std::string& mac) {
    stations_.SendEvent(command, index, mac);
    loop_.RunUntilIdle();
  }
  // A new-station event and the lookup ten seconds later.
  void Join(int index, const std::string& mac) {
    Associated(index, mac, true);
    Event(NL80211_CMD_NEW_STATION, index, mac);
    loop_.FastForwardBy(ClientWirelessInterfacePlugin::kLookupDelay);
  }
  const Station* Record(const std::string& mac) {
    return map_->FindStation(MacAddress(mac));
  }
  StationList Saved() {
    std::string contents;
    base::ReadFileToString(base::FilePath(dir_.path() + "/station_map"),
                           &contents);
    StationList list;
    list.ParseFromString(contents);
    return list;
  }

  base::TestMessageLoop loop_;
  aptest::ScopedTempDir dir_;
  FakeNetlinkKernel kernel_;
  // The kernel knows these stations: a dump of "lo" gives them all, a
  // lookup the one it names.
  StationKernel stations_{&kernel_};
  kestro::NetlinkManager netlink_manager_;
  TestMonitor monitor_;
  std::unique_ptr<MutableStationMap> map_;
  std::unique_ptr<ClientWirelessInterfacePlugin> plugin_;
};

TEST_F(ClientWirelessInterfacePluginTest,
       AuthorizedStationIsRecordedTenSecondsLaterThenSavedAndPublished) {
  StartPlugin();
  Associated(k5000, kPhone, true);
  Event(NL80211_CMD_NEW_STATION, k5000, kPhone);
  loop_.FastForwardBy(base::TimeDelta::Seconds(9));
  EXPECT_EQ(Record(kPhone), nullptr);

  loop_.FastForwardBy(base::TimeDelta::Seconds(1));
  const Station* record = Record(kPhone);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->connected());
  EXPECT_TRUE(record->wireless());
  EXPECT_EQ(record->wireless_interface(), "wlan-5000mhz");
  // The lookup named the event's station.
  const Nl80211Message& lookup = kernel_.requests().back();
  EXPECT_FALSE(lookup.is_dump());
  uint32_t index = 0;
  EXPECT_TRUE(lookup.const_attributes()->GetU32AttributeValue(
      NL80211_ATTR_IFINDEX, &index));
  EXPECT_EQ(index, static_cast<uint32_t>(k5000));

  const size_t updates = monitor_.zeq_updates().size();
  EXPECT_EQ(updates, 0u);
  loop_.FastForwardBy(MutableStationMap::kSyncDelay);
  ASSERT_EQ(Saved().station_size(), 1);
  EXPECT_EQ(Saved().station(0).wireless_interface(), "wlan-5000mhz");
  ASSERT_GT(monitor_.zeq_updates().size(), updates);
  EXPECT_TRUE(monitor_.zeq_updates().back().count(
      MutableStationMap::kStationsStateKey));
}

TEST_F(ClientWirelessInterfacePluginTest, StationsThatMustNotBeRecorded) {
  StartPlugin();
  {
    // Still authenticating ten seconds after it associated.
    logging::ScopedLogCapture log;
    Associated(k5000, kPhone, false);
    Event(NL80211_CMD_NEW_STATION, k5000, kPhone);
    loop_.FastForwardBy(ClientWirelessInterfacePlugin::kLookupDelay);
    EXPECT_EQ(Record(kPhone), nullptr);
    EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                             "Unauthorized station on network."));
  }
  // On an interface that is not an access point of ours.
  Associated(kMesh, kPhone, true);
  Event(NL80211_CMD_NEW_STATION, kMesh, kPhone);
  loop_.FastForwardBy(ClientWirelessInterfacePlugin::kLookupDelay);
  EXPECT_EQ(Record(kPhone), nullptr);
  {
    // Left within the delay: only the kernel's error is logged.
    logging::ScopedLogCapture log;
    stations_.set_lookup_error(true);
    Event(NL80211_CMD_NEW_STATION, k5000, kPhone);
    loop_.FastForwardBy(ClientWirelessInterfacePlugin::kLookupDelay);
    EXPECT_EQ(Record(kPhone), nullptr);
    EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING, "Netlink error"));
  }
}

TEST_F(ClientWirelessInterfacePluginTest, DeletionCountsOnlyWhereRecorded) {
  StartPlugin();
  Join(k5000, kPhone);
  const char kOther[] = "02aabbccddee";
  Join(k2400, kOther);

  struct Case {
    const char* what;
    int index;
    std::string mac;
    const char* log_line;
  } cases[] = {
      {"roamed away from 2.4 GHz", k2400, kPhone,
       "station delete message on interace wlan-2400mhz while connected to "
       "wlan-5000mhz"},
      {"not an access point", kMesh, kPhone, nullptr},
      {"unknown index", 77, kPhone, "Failed to get interface name"},
      {"no index", -1, kPhone,
       "Failed to get interface index for deleted station."},
      {"no address", k5000, "", "Failed to get MAC for deleted station."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logging::ScopedLogCapture log;
    Event(NL80211_CMD_DEL_STATION, c.index, c.mac);
    const Station* record = Record(kPhone);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->connected());
    EXPECT_TRUE(record->wireless());
    EXPECT_EQ(record->wireless_interface(), "wlan-5000mhz");
    if (c.log_line) {
      EXPECT_TRUE(log.Contains(c.log_line)) << c.log_line;
    }
  }

  // An address of another length than six bytes is dropped.
  for (const std::string& bytes : {std::string("\x02\x11\x22", 3),
                                   std::string(7, '\x02')}) {
    logging::ScopedLogCapture log;
    stations_.SendRawEvent(NL80211_CMD_DEL_STATION, k5000,
                           kestro::ByteString(bytes.data(), bytes.size()));
    loop_.RunUntilIdle();
    EXPECT_TRUE(log.Contains("Ignoring a deleted station whose address has " +
                             std::to_string(bytes.size()) + " bytes"));
    EXPECT_TRUE(Record(kPhone)->connected());
  }

  // A station we never recorded: no record appears.
  Event(NL80211_CMD_DEL_STATION, k5000, "02ffffffffff");
  EXPECT_EQ(Record("02ffffffffff"), nullptr);

  Event(NL80211_CMD_DEL_STATION, k5000, kPhone);
  const Station* record = Record(kPhone);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->has_connected());
  EXPECT_FALSE(record->connected());
  EXPECT_FALSE(record->has_wireless());
  EXPECT_FALSE(record->has_wireless_interface());
  EXPECT_TRUE(Record(kOther)->connected());
}

TEST_F(ClientWirelessInterfacePluginTest, StartForgetsAndRebuildsFromADump) {
  const char kGone[] = "021111111111";
  for (const char* mac : {kGone, kPhone}) {
    Station* record = map_->FindOrAddStation(MacAddress(mac));
    record->set_connected(true);
    record->set_wireless(true);
    record->set_wireless_interface("wlan-2400mhz");
  }
  // kPhone is now on 5 GHz; kGone left while the monitor was away.
  Associated(k5000, kPhone, true);
  StartPlugin();

  const Station* gone = Record(kGone);
  EXPECT_TRUE(gone->connected());
  EXPECT_FALSE(gone->has_wireless());
  EXPECT_FALSE(gone->has_wireless_interface());
  EXPECT_EQ(Record(kPhone)->wireless_interface(), "wlan-5000mhz");
  EXPECT_TRUE(Record(kPhone)->wireless());
  // One dump, of the one listed interface that exists.
  EXPECT_EQ(Record(kGone)->wireless_interface(), "");
  ASSERT_EQ(kernel_.requests().size(), 1u);
  EXPECT_TRUE(kernel_.requests()[0].is_dump());
}

TEST_F(ClientWirelessInterfacePluginTest, LookupDueAfterStopIsDropped) {
  StartPlugin();
  Associated(k5000, kPhone, true);
  Event(NL80211_CMD_NEW_STATION, k5000, kPhone);
  plugin_->Stop();
  plugin_.reset();
  loop_.FastForwardBy(ClientWirelessInterfacePlugin::kLookupDelay);
  EXPECT_EQ(Record(kPhone), nullptr);
}

TEST_F(ClientWirelessInterfacePluginTest, ManyStationsComeAndGo) {
  StartPlugin();
  // 200 stations join within a minute; every other one leaves again.
  for (int i = 0; i < 200; ++i) {
    const std::string mac = base::StringPrintf("0200000%05x", i);
    Associated(i % 2 ? k2400 : k5000, mac, true);
    Event(NL80211_CMD_NEW_STATION, i % 2 ? k2400 : k5000, mac);
    loop_.FastForwardBy(base::TimeDelta::Milliseconds(250));
  }
  loop_.FastForwardBy(ClientWirelessInterfacePlugin::kLookupDelay);
  for (int i = 0; i < 200; i += 2) {
    Event(NL80211_CMD_DEL_STATION, k5000, base::StringPrintf("0200000%05x", i));
  }
  loop_.FastForwardBy(MutableStationMap::kSyncDelay);

  // The records, the file and the published state agree with the kernel:
  // the odd ones on 2.4 GHz, the even ones gone.
  const StationList saved = Saved();
  ASSERT_EQ(saved.station_size(), 200);
  for (const Station& station : saved.station()) {
    const bool odd =
        std::stoi(station.mac_address().substr(7), nullptr, 16) % 2;
    EXPECT_EQ(station.wireless_interface(), odd ? "wlan-2400mhz" : "")
        << station.mac_address();
    const Station* record = Record(station.mac_address());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->connected(), odd) << station.mac_address();
  }
  ASSERT_FALSE(monitor_.zeq_updates().empty());
  const auto& published = monitor_.zeq_updates()
                              .back()
                              .at(MutableStationMap::kStationsStateKey)
                              .Get<std::vector<stavro::VariantDictionary>>();
  EXPECT_EQ(published.size(), 200u);
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
