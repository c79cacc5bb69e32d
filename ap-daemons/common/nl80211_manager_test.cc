#include "ap-daemons/common/nl80211_manager.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <net/if.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/base/test_message_loop.h"
#include "platform/kestro/fake_netlink_kernel.h"
#include "testing/fake_nl80211_test.h"

namespace quorvane {
namespace ap {
namespace {

using kestro::AttributeList;
using kestro::AttributeListConstRefPtr;
using kestro::AttributeListRefPtr;
using kestro::ByteString;
using kestro::FakeNetlinkKernel;
using kestro::NetlinkManager;
using kestro::Nl80211Message;

constexpr char kMissingInterface[] = "no-such-wlan0";

ByteString Mac(int last) {
  ByteString mac = ByteString::CreateFromHexString("02aabbccdd00");
  mac.GetData()[5] = static_cast<unsigned char>(last);
  return mac;
}

// Everything a station view gives, copied out of the callback.
struct StationRecord {
  std::string mac;
  uint32_t interface_index;
  uint64_t tx_bytes, rx_bytes;
  uint32_t inactive_time, connected_time, rx_packets, tx_packets, tx_failed;
  uint8_t signal, signal_average;
  uint16_t peer_link_id;
  uint32_t tx_bitrate, rx_bitrate;
  uint8_t tx_mcs, rx_mcs;
  std::string tx_rate_type, rx_rate_type;
  uint32_t tx_bandwidth, rx_bandwidth;
  std::string tx_guard_interval, rx_guard_interval;
  uint8_t tx_nss, rx_nss;
  bool authorized, short_preamble, wme, mfp, tdls_peer;
};

StationRecord Record(const Nl80211Station& station) {
  return StationRecord{station.GetMacAddress().ToString(),
                       station.GetInterfaceIndex(),
                       station.GetTxBytes(),
                       station.GetRxBytes(),
                       station.GetInactiveTime(),
                       station.GetConnectedTime(),
                       station.GetRxPackets(),
                       station.GetTxPackets(),
                       station.GetTxFailed(),
                       station.GetSignal(),
                       station.GetSignalAverage(),
                       station.GetPeerLinkId(),
                       station.GetTxBitrate(),
                       station.GetRxBitrate(),
                       station.GetTxMcs(),
                       station.GetRxMcs(),
                       station.GetTxRateType(),
                       station.GetRxRateType(),
                       station.GetTxBandwidth(),
                       station.GetRxBandwidth(),
                       station.GetTxGuardInterval(),
                       station.GetRxGuardInterval(),
                       station.GetTxNss(),
                       station.GetRxNss(),
                       station.IsAuthorized(),
                       station.IsShortPreamble(),
                       station.IsWme(),
                       station.IsMfp(),
                       station.IsTdlsPeer()};
}

// Replaces the station flags of a station made by the fake kernel.
void SetStationFlags(Nl80211Message* station, uint32_t mask, uint32_t set) {
  AttributeListRefPtr info;
  ASSERT_TRUE(station->attributes()->GetNestedAttributeList(
      NL80211_ATTR_STA_INFO, &info));
  struct nl80211_sta_flag_update flags = {mask, set};
  ASSERT_TRUE(info->SetRawAttributeValue(
      NL80211_STA_INFO_STA_FLAGS,
      ByteString(reinterpret_cast<unsigned char*>(&flags), sizeof(flags))));
}

// The same message as received from the wire: its attributes are untyped,
// so a test can put bytes of any shape in them.
Nl80211Message AsReceived(Nl80211Message message) {
  message.set_message_type(FakeNetlinkKernel::kNl80211FamilyId);
  Nl80211Message received;
  EXPECT_TRUE(received.InitFromPacket(message.Encode(1)));
  return received;
}

AttributeListRefPtr Nested(AttributeList* list, int id) {
  list->CreateNestedAttribute(id, "nested");
  list->SetNestedAttributeHasAValue(id);
  AttributeListRefPtr nested;
  list->GetNestedAttributeList(id, &nested);
  return nested;
}

// What one request produced.
struct Outcome {
  int done_calls = 0;
  std::vector<std::optional<Nl80211Error>> errors;  // nullopt: success
  void OnDone(const Nl80211Error* error) {
    ++done_calls;
    errors.push_back(error ? std::make_optional(*error) : std::nullopt);
  }
  Nl80211Manager::DoneCallback Callback() {
    return [this](const Nl80211Error* error) { OnDone(error); };
  }
};

class Nl80211ManagerTest : public aptest::FakeNl80211Test {
 protected:
  Nl80211Manager::StationCallback CollectStations() {
    return [this](const Nl80211Station& station) {
      stations_.push_back(Record(station));
    };
  }

  Nl80211Message Station(int last, const FakeNetlinkKernel::StationInfo& info =
                                       FakeNetlinkKernel::StationInfo()) {
    return FakeNetlinkKernel::MakeStation(interface_index_, Mac(last), info);
  }

  Nl80211Manager manager_;
  std::vector<StationRecord> stations_;
};

TEST_F(Nl80211ManagerTest, StationDumpDecodesEveryField) {
  FakeNetlinkKernel::StationInfo first;
  first.inactive_time_ms = 1500;
  first.connected_time_s = 3600;
  first.rx_packets = 11;
  first.tx_packets = 22;
  first.tx_failed = 3;
  first.rx_bytes = 5ull << 32;
  first.tx_bytes = (7ull << 33) + 9;
  first.signal_dbm = -56;
  first.signal_avg_dbm = -60;
  first.peer_link_id = 0x1234;
  first.wme = true;
  first.tx_rate = {8667, -1, 9, 2, true, 80};
  first.rx_rate = {1300, 7, -1, -1, false, 40};
  FakeNetlinkKernel::StationInfo second;
  second.authorized = false;
  second.rx_bytes = 1;
  second.tx_bytes = 2;
  second.signal_dbm = -90;
  second.signal_avg_dbm = 10;
  second.tx_rate = {60, 0, -1, -1, false, 20};
  second.rx_rate = {20, -1, -1, -1, false, 5};
  FakeNetlinkKernel::StationInfo third;
  third.tx_rate = {24000, -1, 11, 4, false, 160};
  third.rx_rate = {15, -1, -1, -1, true, 10};
  Nl80211Message third_station = Station(3, third);
  SetStationFlags(&third_station, 0xff,
                  (1u << NL80211_STA_FLAG_AUTHORIZED) |
                      (1u << NL80211_STA_FLAG_SHORT_PREAMBLE) |
                      (1u << NL80211_STA_FLAG_MFP) |
                      (1u << NL80211_STA_FLAG_TDLS_PEER));
  kernel_.SetResponse(
      NL80211_CMD_GET_STATION,
      FakeNetlinkKernel::Response::Replies(
          {Station(1, first), Station(2, second), third_station}));

  Outcome outcome;
  ASSERT_TRUE(manager_.GetStations(kInterface, &netlink_manager_,
                                   CollectStations(), outcome.Callback()));
  loop_.RunUntilIdle();

  ASSERT_EQ(3u, stations_.size());
  ASSERT_EQ(1, outcome.done_calls);
  EXPECT_FALSE(outcome.errors[0].has_value());
  EXPECT_EQ(0u, netlink_manager_.pending_request_count());

  const StationRecord& a = stations_[0];
  EXPECT_EQ("02:aa:bb:cc:dd:01", a.mac);
  EXPECT_EQ(interface_index_, a.interface_index);
  EXPECT_EQ((7ull << 33) + 9, a.tx_bytes);
  EXPECT_EQ(5ull << 32, a.rx_bytes);
  EXPECT_EQ(1500u, a.inactive_time);
  EXPECT_EQ(3600u, a.connected_time);
  EXPECT_EQ(11u, a.rx_packets);
  EXPECT_EQ(22u, a.tx_packets);
  EXPECT_EQ(3u, a.tx_failed);
  EXPECT_EQ(200, a.signal);  // -56 dBm as the kernel's byte
  EXPECT_EQ(196, a.signal_average);
  EXPECT_EQ(0x1234, a.peer_link_id);
  EXPECT_EQ(866700u, a.tx_bitrate);
  EXPECT_EQ(130000u, a.rx_bitrate);
  EXPECT_EQ(9, a.tx_mcs);
  EXPECT_EQ(7, a.rx_mcs);
  EXPECT_EQ("VHT", a.tx_rate_type);
  EXPECT_EQ("HT", a.rx_rate_type);
  EXPECT_EQ(80u, a.tx_bandwidth);
  EXPECT_EQ(40u, a.rx_bandwidth);
  EXPECT_EQ("short", a.tx_guard_interval);
  EXPECT_EQ("long", a.rx_guard_interval);
  EXPECT_EQ(2, a.tx_nss);
  EXPECT_EQ(0, a.rx_nss);
  EXPECT_TRUE(a.authorized);
  EXPECT_TRUE(a.wme);
  EXPECT_FALSE(a.short_preamble);
  EXPECT_FALSE(a.mfp);
  EXPECT_FALSE(a.tdls_peer);

  const StationRecord& b = stations_[1];
  EXPECT_EQ("02:aa:bb:cc:dd:02", b.mac);
  EXPECT_FALSE(b.authorized);
  EXPECT_EQ(166, b.signal);
  EXPECT_EQ(10, b.signal_average);
  EXPECT_EQ(0, b.peer_link_id);  // absent
  EXPECT_EQ(6000u, b.tx_bitrate);
  EXPECT_EQ("VHT", b.tx_rate_type);  // HT MCS 0
  EXPECT_EQ(0, b.tx_mcs);
  EXPECT_EQ(20u, b.tx_bandwidth);
  EXPECT_EQ(5u, b.rx_bandwidth);

  const StationRecord& c = stations_[2];
  EXPECT_EQ(160u, c.tx_bandwidth);
  EXPECT_EQ(10u, c.rx_bandwidth);
  EXPECT_EQ(4, c.tx_nss);
  EXPECT_EQ(11, c.tx_mcs);
  EXPECT_EQ("short", c.rx_guard_interval);
  EXPECT_TRUE(c.authorized);
  EXPECT_TRUE(c.short_preamble);
  EXPECT_TRUE(c.mfp);
  EXPECT_TRUE(c.tdls_peer);
  EXPECT_FALSE(c.wme);

  // One dump request for the interface.
  ASSERT_EQ(1u, kernel_.requests().size());
  const Nl80211Message& request = kernel_.requests()[0];
  EXPECT_EQ(NL80211_CMD_GET_STATION, request.command());
  EXPECT_EQ(NLM_F_DUMP, request.flags() & NLM_F_DUMP);
  uint32_t index = 0;
  EXPECT_TRUE(request.const_attributes()->GetU32AttributeValue(
      NL80211_ATTR_IFINDEX, &index));
  EXPECT_EQ(interface_index_, index);
}

// Drivers leave the rate records out until a station has exchanged data
// frames: such a station is still delivered, its rates at the defaults.
TEST_F(Nl80211ManagerTest, StationsWithoutRateRecordsAreKept) {
  struct Case {
    bool tx_present;
    bool rx_present;
  };
  for (const Case& c :
       {Case{false, false}, Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(testing::Message() << c.tx_present << c.rx_present);
    FakeNetlinkKernel::StationInfo info;
    info.tx_bytes = 42;
    info.tx_rate = {1300, 7, -1, -1, true, 40};
    info.rx_rate = info.tx_rate;
    info.tx_rate.present = c.tx_present;
    info.rx_rate.present = c.rx_present;
    kernel_.SetResponse(
        NL80211_CMD_GET_STATION,
        FakeNetlinkKernel::Response::Replies({Station(1, info)}));
    stations_.clear();
    Outcome outcome;
    ASSERT_TRUE(manager_.GetStations(kInterface, &netlink_manager_,
                                     CollectStations(), outcome.Callback()));
    loop_.RunUntilIdle();
    ASSERT_EQ(1u, stations_.size());
    const StationRecord& s = stations_[0];
    EXPECT_EQ(42u, s.tx_bytes);
    EXPECT_TRUE(s.authorized);
    EXPECT_EQ(c.tx_present ? 130000u : 0u, s.tx_bitrate);
    EXPECT_EQ(c.rx_present ? 130000u : 0u, s.rx_bitrate);
    EXPECT_EQ(c.tx_present ? 40u : 20u, s.tx_bandwidth);
    EXPECT_EQ(c.rx_present ? 40u : 20u, s.rx_bandwidth);
    EXPECT_EQ(c.tx_present ? "short" : "long", s.tx_guard_interval);
    EXPECT_EQ(c.rx_present ? "HT" : "VHT", s.rx_rate_type);
    EXPECT_EQ(c.rx_present ? 7 : 0, s.rx_mcs);
    EXPECT_EQ(0, s.tx_nss);
  }
}

// Rate records the fake kernel's station maker cannot express: several
// width flags at once, and MCS values that overflow a byte.
TEST_F(Nl80211ManagerTest, RateRecordsFollowTheFirstMatchingRule) {
  struct Case {
    std::vector<int> width_flags;
    int ht_mcs, vht_mcs;
    uint32_t bandwidth;
    uint8_t mcs;
    const char* rate_type;
  } cases[] = {
      {{NL80211_RATE_INFO_40_MHZ_WIDTH, NL80211_RATE_INFO_80_MHZ_WIDTH},
       5,
       -1,
       40,
       5,
       "HT"},
      {{NL80211_RATE_INFO_160_MHZ_WIDTH, NL80211_RATE_INFO_5_MHZ_WIDTH},
       -1,
       3,
       5,
       3,
       "VHT"},
      {{NL80211_RATE_INFO_80P80_MHZ_WIDTH}, 0, 9, 20, 9, "VHT"},
      {{}, 200, 100, 20, 44, "HT"},
      {{}, -1, -1, 20, 0, "VHT"},
  };
  std::vector<Nl80211Message> replies;
  for (size_t i = 0; i < std::size(cases); ++i) {
    Nl80211Message station = Station(static_cast<int>(i));
    AttributeListRefPtr info, rate;
    ASSERT_TRUE(station.attributes()->GetNestedAttributeList(
        NL80211_ATTR_STA_INFO, &info));
    ASSERT_TRUE(
        info->GetNestedAttributeList(NL80211_STA_INFO_TX_BITRATE, &rate));
    for (int flag : cases[i].width_flags) {
      rate->SetFlagAttributeValue(flag, true);
    }
    if (cases[i].ht_mcs >= 0) {
      rate->SetU8AttributeValue(NL80211_RATE_INFO_MCS, cases[i].ht_mcs);
    }
    if (cases[i].vht_mcs >= 0) {
      rate->SetU8AttributeValue(NL80211_RATE_INFO_VHT_MCS, cases[i].vht_mcs);
    }
    replies.push_back(station);
  }
  kernel_.SetResponse(NL80211_CMD_GET_STATION,
                      FakeNetlinkKernel::Response::Replies(replies));
  Outcome outcome;
  ASSERT_TRUE(manager_.GetStations(kInterface, &netlink_manager_,
                                   CollectStations(), outcome.Callback()));
  loop_.RunUntilIdle();
  ASSERT_EQ(std::size(cases), stations_.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].bandwidth, stations_[i].tx_bandwidth);
    EXPECT_EQ(cases[i].mcs, stations_[i].tx_mcs);
    EXPECT_EQ(cases[i].rate_type, stations_[i].tx_rate_type);
  }
}

TEST_F(Nl80211ManagerTest, EmptyDumpEndsWithOneSuccess) {
  kernel_.SetResponse(NL80211_CMD_GET_STATION,
                      FakeNetlinkKernel::Response::Replies({}));
  Outcome outcome;
  ASSERT_TRUE(manager_.GetStations(kInterface, &netlink_manager_,
                                   CollectStations(), outcome.Callback()));
  loop_.RunUntilIdle();
  EXPECT_TRUE(stations_.empty());
  ASSERT_EQ(1, outcome.done_calls);
  EXPECT_FALSE(outcome.errors[0].has_value());
}

TEST_F(Nl80211ManagerTest, UnknownInterfaceSendsNothing) {
  Outcome outcome;
  int items = 0;
  EXPECT_FALSE(manager_.GetStations(kMissingInterface, &netlink_manager_,
                                    CollectStations(), outcome.Callback()));
  EXPECT_FALSE(manager_.GetMeshPaths(
      kMissingInterface, &netlink_manager_,
      [&](const Nl80211MeshPath&) { ++items; }, outcome.Callback()));
  EXPECT_FALSE(manager_.GetMeshProxyPaths(
      kMissingInterface, &netlink_manager_,
      [&](const Nl80211MeshProxyPath&) { ++items; }, outcome.Callback()));
  EXPECT_FALSE(Nl80211Manager::GetStation(kMissingInterface, MacAddress(Mac(1)),
                                          &netlink_manager_, CollectStations(),
                                          outcome.Callback()));
  loop_.FastForwardBy(base::TimeDelta::Seconds(30));
  EXPECT_TRUE(kernel_.requests().empty());
  EXPECT_EQ(0, outcome.done_calls);
  EXPECT_EQ(0, items);
  EXPECT_TRUE(stations_.empty());
}

// How failures reach the done callback, for dumps and single requests.
TEST_F(Nl80211ManagerTest, FailuresReachTheDoneCallbackOnce) {
  struct Case {
    const char* name;
    FakeNetlinkKernel::Response response;
    bool dump;
    int32_t code;
    const char* text;
  } cases[] = {
      {"dump kernel error",
       FakeNetlinkKernel::Response::Error(ENODEV, "no such device"), true,
       -ENODEV, "no such device"},
      {"unknown station", FakeNetlinkKernel::Response::Error(ENOENT), false,
       -ENOENT, ""},
      {"dump timeout", FakeNetlinkKernel::Response::NoReply(), true, 2,
       "Netlink response timeout"},
      {"single timeout", FakeNetlinkKernel::Response::NoReply(), false, 2,
       "Netlink response timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stations_.clear();
    kernel_.SetResponse(NL80211_CMD_GET_STATION, c.response);
    Outcome outcome;
    if (c.dump) {
      ASSERT_TRUE(manager_.GetStations(kInterface, &netlink_manager_,
                                       CollectStations(), outcome.Callback()));
    } else {
      ASSERT_TRUE(Nl80211Manager::GetStation(
          kInterface, MacAddress(Mac(9)), &netlink_manager_, CollectStations(),
          outcome.Callback()));
    }
    loop_.FastForwardBy(NetlinkManager::kDefaultResponseTimeout -
                        base::TimeDelta::Milliseconds(1));
    if (c.code == 2) {
      EXPECT_EQ(0, outcome.done_calls);
    }
    loop_.FastForwardBy(base::TimeDelta::Seconds(60));
    EXPECT_TRUE(stations_.empty());
    ASSERT_EQ(1, outcome.done_calls);
    ASSERT_TRUE(outcome.errors[0].has_value());
    EXPECT_EQ(c.code, outcome.errors[0]->code);
    EXPECT_NE(std::string::npos, outcome.errors[0]->message.find(c.text))
        << outcome.errors[0]->message;
    EXPECT_EQ(0u, netlink_manager_.pending_request_count());
  }
}

TEST_F(Nl80211ManagerTest, SingleStationSucceedsWithoutDoneCall) {
  FakeNetlinkKernel::StationInfo info;
  info.inactive_time_ms = 40;
  kernel_.SetResponse(NL80211_CMD_GET_STATION,
                      FakeNetlinkKernel::Response::Replies({Station(7, info)}));
  Outcome outcome;
  ASSERT_TRUE(Nl80211Manager::GetStation(kInterface, MacAddress(Mac(7)),
                                         &netlink_manager_, CollectStations(),
                                         outcome.Callback()));
  loop_.FastForwardBy(base::TimeDelta::Seconds(60));
  ASSERT_EQ(1u, stations_.size());
  EXPECT_EQ(40u, stations_[0].inactive_time);
  EXPECT_EQ(0, outcome.done_calls);
  EXPECT_EQ(0u, netlink_manager_.pending_request_count());

  ASSERT_EQ(1u, kernel_.requests().size());
  const Nl80211Message& request = kernel_.requests()[0];
  EXPECT_FALSE(request.is_dump());
  ByteString mac;
  uint32_t index = 0;
  EXPECT_TRUE(
      request.const_attributes()->GetRawAttributeValue(NL80211_ATTR_MAC, &mac));
  EXPECT_TRUE(request.const_attributes()->GetU32AttributeValue(
      NL80211_ATTR_IFINDEX, &index));
  EXPECT_EQ(Mac(7), mac);
  EXPECT_EQ(interface_index_, index);
}

TEST_F(Nl80211ManagerTest, StationForEventAsksForTheEventsStation) {
  kernel_.SetResponse(NL80211_CMD_GET_STATION,
                      FakeNetlinkKernel::Response::Replies({Station(4)}));
  Nl80211Message event(NL80211_CMD_NEW_STATION);
  event.attributes()->SetU32AttributeValue(NL80211_ATTR_IFINDEX, 42);
  event.attributes()->SetRawAttributeValue(NL80211_ATTR_MAC, Mac(4));
  Outcome outcome;
  manager_.GetStationForEvent(event, &netlink_manager_, CollectStations(),
                              outcome.Callback());
  loop_.RunUntilIdle();
  ASSERT_EQ(1u, stations_.size());
  EXPECT_EQ("02:aa:bb:cc:dd:04", stations_[0].mac);
  EXPECT_EQ(0, outcome.done_calls);
  ASSERT_EQ(1u, kernel_.requests().size());
  uint32_t index = 0;
  ByteString mac;
  EXPECT_TRUE(kernel_.requests()[0].const_attributes()->GetU32AttributeValue(
      NL80211_ATTR_IFINDEX, &index));
  EXPECT_TRUE(kernel_.requests()[0].const_attributes()->GetRawAttributeValue(
      NL80211_ATTR_MAC, &mac));
  EXPECT_EQ(42u, index);
  EXPECT_EQ(Mac(4), mac);
  EXPECT_FALSE(kernel_.requests()[0].is_dump());
}

TEST_F(Nl80211ManagerTest, StationEventWithoutAttributesFailsAtOnce) {
  struct Case {
    bool index;
    ByteString mac;
    const char* text;
  } cases[] = {
      {false, Mac(1), "Missing interface index attribute"},
      {true, ByteString(), "Missing MAC address attribute"},
      {true, Mac(1).GetSubstring(0, 3), "Missing MAC address attribute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Nl80211Message event(NL80211_CMD_NEW_STATION);
    if (c.index) {
      event.attributes()->SetU32AttributeValue(NL80211_ATTR_IFINDEX, 3);
    }
    if (!c.mac.IsEmpty()) {
      event.attributes()->SetRawAttributeValue(NL80211_ATTR_MAC, c.mac);
    }
    Outcome outcome;
    manager_.GetStationForEvent(event, &netlink_manager_, CollectStations(),
                                outcome.Callback());
    ASSERT_EQ(1, outcome.done_calls);  // at once, before the loop runs
    EXPECT_EQ(22, outcome.errors[0]->code);
    EXPECT_EQ(c.text, outcome.errors[0]->message);
  }
  loop_.RunUntilIdle();
  EXPECT_TRUE(kernel_.requests().empty());
}

Nl80211Message MeshPath(uint32_t index, int destination, int next_hop,
                        std::optional<uint32_t> queue,
                        std::optional<uint32_t> metric,
                        std::optional<uint8_t> flags) {
  Nl80211Message message(NL80211_CMD_NEW_MPATH);
  AttributeListRefPtr attributes = message.attributes();
  attributes->SetU32AttributeValue(NL80211_ATTR_IFINDEX, index);
  attributes->SetRawAttributeValue(NL80211_ATTR_MAC, Mac(destination));
  attributes->SetRawAttributeValue(NL80211_ATTR_MPATH_NEXT_HOP, Mac(next_hop));
  AttributeListRefPtr info = Nested(attributes.get(), NL80211_ATTR_MPATH_INFO);
  if (queue) info->SetU32AttributeValue(NL80211_MPATH_INFO_FRAME_QLEN, *queue);
  if (metric) info->SetU32AttributeValue(NL80211_MPATH_INFO_METRIC, *metric);
  if (flags) info->SetU8AttributeValue(NL80211_MPATH_INFO_FLAGS, *flags);
  info->SetU32AttributeValue(NL80211_MPATH_INFO_SN, 77);
  return message;
}

TEST_F(Nl80211ManagerTest, MeshPathDumpGivesEveryPath) {
  kernel_.SetResponse(
      NL80211_CMD_GET_MPATH,
      FakeNetlinkKernel::Response::Replies({
          MeshPath(interface_index_, 1, 2, 3, 1400,
                   NL80211_MPATH_FLAG_ACTIVE | NL80211_MPATH_FLAG_SN_VALID |
                       NL80211_MPATH_FLAG_RESOLVED),
          MeshPath(interface_index_, 5, 5, std::nullopt, std::nullopt,
                   NL80211_MPATH_FLAG_RESOLVING | NL80211_MPATH_FLAG_FIXED),
          MeshPath(interface_index_, 6, 5, 0, 90, std::nullopt),
      }));
  struct Path {
    std::string destination, next_hop;
    uint32_t queue, metric;
    bool active, resolving, sn_valid, fixed, resolved;
  };
  std::vector<Path> paths;
  Outcome outcome;
  ASSERT_TRUE(manager_.GetMeshPaths(
      kInterface, &netlink_manager_,
      [&](const Nl80211MeshPath& path) {
        paths.push_back(
            {path.GetDestination().ToString(), path.GetNextHop().ToString(),
             path.GetFrameQueueLength(), path.GetMetric(), path.IsActive(),
             path.IsResolving(), path.IsSequenceNumberValid(), path.IsFixed(),
             path.IsResolved()});
      },
      outcome.Callback()));
  loop_.RunUntilIdle();
  ASSERT_EQ(3u, paths.size());
  ASSERT_EQ(1, outcome.done_calls);
  EXPECT_FALSE(outcome.errors[0].has_value());

  EXPECT_EQ("02:aa:bb:cc:dd:01", paths[0].destination);
  EXPECT_EQ("02:aa:bb:cc:dd:02", paths[0].next_hop);
  EXPECT_EQ(3u, paths[0].queue);
  EXPECT_EQ(1400u, paths[0].metric);
  EXPECT_TRUE(paths[0].active);
  EXPECT_FALSE(paths[0].resolving);
  EXPECT_TRUE(paths[0].sn_valid);
  EXPECT_FALSE(paths[0].fixed);
  EXPECT_TRUE(paths[0].resolved);

  EXPECT_EQ(0u, paths[1].queue);
  EXPECT_EQ(0u, paths[1].metric);
  EXPECT_FALSE(paths[1].active);
  EXPECT_TRUE(paths[1].resolving);
  EXPECT_FALSE(paths[1].sn_valid);
  EXPECT_TRUE(paths[1].fixed);
  EXPECT_FALSE(paths[1].resolved);

  EXPECT_EQ(90u, paths[2].metric);
  EXPECT_FALSE(paths[2].active || paths[2].resolving || paths[2].sn_valid ||
               paths[2].fixed || paths[2].resolved);

  ASSERT_EQ(1u, kernel_.requests().size());
  EXPECT_EQ(NL80211_CMD_GET_MPATH, kernel_.requests()[0].command());
  EXPECT_TRUE(kernel_.requests()[0].is_dump());
}

TEST_F(Nl80211ManagerTest, MeshProxyPathDumpGivesStationAndNode) {
  kernel_.SetResponse(NL80211_CMD_GET_MPP,
                      FakeNetlinkKernel::Response::Replies({
                          MeshPath(interface_index_, 0x31, 0x01, 0, 0, 0),
                          MeshPath(interface_index_, 0x32, 0x02, 0, 0, 0),
                      }));
  std::vector<std::pair<std::string, std::string>> entries;
  Outcome outcome;
  ASSERT_TRUE(manager_.GetMeshProxyPaths(
      kInterface, &netlink_manager_,
      [&](const Nl80211MeshProxyPath& path) {
        entries.emplace_back(path.GetDestination().ToHexString(),
                             path.GetMeshNode().ToHexString());
      },
      outcome.Callback()));
  loop_.RunUntilIdle();
  EXPECT_EQ(
      (std::vector<std::pair<std::string, std::string>>{
          {"02aabbccdd31", "02aabbccdd01"}, {"02aabbccdd32", "02aabbccdd02"}}),
      entries);
  ASSERT_EQ(1, outcome.done_calls);
  EXPECT_FALSE(outcome.errors[0].has_value());
  ASSERT_EQ(1u, kernel_.requests().size());
  EXPECT_EQ(NL80211_CMD_GET_MPP, kernel_.requests()[0].command());
  EXPECT_TRUE(kernel_.requests()[0].is_dump());

  // A kernel without mesh support answers with an error.
  kernel_.SetResponse(NL80211_CMD_GET_MPP,
                      FakeNetlinkKernel::Response::Error(EOPNOTSUPP));
  Outcome failed;
  ASSERT_TRUE(manager_.GetMeshProxyPaths(
      kInterface, &netlink_manager_, [](const Nl80211MeshProxyPath&) {},
      failed.Callback()));
  loop_.RunUntilIdle();
  ASSERT_EQ(1, failed.done_calls);
  EXPECT_EQ(-EOPNOTSUPP, failed.errors[0]->code);
}

using Flag = Nl80211RegRules::RuleFlag;

TEST_F(Nl80211ManagerTest, RegulatoryRulesReadEveryRule) {
  kernel_.SetResponse(
      NL80211_CMD_GET_REG,
      FakeNetlinkKernel::Response::Replies({FakeNetlinkKernel::MakeRegulatory(
          "US", NL80211_DFS_FCC,
          {{2402000, 2472000, 40000, 3000, 0},
           {5170000, 5250000, 80000, 1700, NL80211_RRF_AUTO_BW},
           {5735000, 5835000, 80000, 3000, 0x90},
           {57240000, 63720000, 2160000, 4000, 0x100 | NL80211_RRF_NO_OFDM},
           {1, 2, 3, 4, 0x1000}})}));
  struct Rule {
    uint32_t start, end, bandwidth, eirp;
    std::vector<Flag> flags;
  };
  std::vector<Rule> rules;
  std::string country;
  Nl80211RegRules::DfsRegion region = Nl80211RegRules::kDfsJp;
  int calls = 0;
  Outcome outcome;
  EXPECT_TRUE(manager_.GetRegulatoryRules(
      &netlink_manager_,
      [&](const Nl80211RegRules* reg_rules) {
        ++calls;
        ASSERT_NE(nullptr, reg_rules);
        country = reg_rules->GetCountryCode();
        region = reg_rules->GetDfsRegion();
        AttributeListConstRefPtr list;
        reg_rules->GetRules(&list);
        for (kestro::AttributeIdIterator it(*list); !it.AtEnd(); it.Advance()) {
          AttributeListConstRefPtr rule;
          ASSERT_TRUE(list->ConstGetNestedAttributeList(it.GetId(), &rule));
          rules.push_back({Nl80211RegRules::GetStartFrequency(*rule),
                           Nl80211RegRules::GetEndFrequency(*rule),
                           Nl80211RegRules::GetMaxBandwidth(*rule),
                           Nl80211RegRules::GetMaxEirp(*rule),
                           Nl80211RegRules::GetFlags(*rule)});
        }
      },
      outcome.Callback()));
  loop_.FastForwardBy(base::TimeDelta::Seconds(60));
  EXPECT_EQ(1, calls);
  EXPECT_EQ(0, outcome.done_calls);
  EXPECT_EQ("US", country);
  EXPECT_EQ(Nl80211RegRules::kDfsFcc, region);
  ASSERT_EQ(5u, rules.size());
  EXPECT_EQ(2402000u, rules[0].start);
  EXPECT_EQ(2472000u, rules[0].end);
  EXPECT_EQ(40000u, rules[0].bandwidth);
  EXPECT_EQ(3000u, rules[0].eirp);
  EXPECT_EQ(std::vector<Flag>{Nl80211RegRules::kRuleFlagUnspecified},
            rules[0].flags);
  EXPECT_EQ(std::vector<Flag>{Nl80211RegRules::kRuleFlagAutoBw},
            rules[1].flags);
  EXPECT_EQ(1700u, rules[1].eirp);
  EXPECT_EQ((std::vector<Flag>{Nl80211RegRules::kRuleFlagDfs,
                               Nl80211RegRules::kRuleFlagNoIr}),
            rules[2].flags);
  // Bits we do not name are left out.
  EXPECT_EQ(std::vector<Flag>{Nl80211RegRules::kRuleFlagNoOfdm},
            rules[3].flags);
  EXPECT_EQ(2160000u, rules[3].bandwidth);
  EXPECT_EQ(std::vector<Flag>{Nl80211RegRules::kRuleFlagUnspecified},
            rules[4].flags);

  const Nl80211Message& request = kernel_.requests().back();
  EXPECT_EQ(NL80211_CMD_GET_REG, request.command());
  EXPECT_FALSE(request.is_dump());
  EXPECT_TRUE(request.const_attributes()->IsEmpty());
}

TEST_F(Nl80211ManagerTest, DfsRegionsMapToOurNumbering) {
  struct Case {
    int kernel;  // negative: attribute absent
    Nl80211RegRules::DfsRegion region;
  } cases[] = {
      {-1, Nl80211RegRules::kDfsUnspecified},
      {0, Nl80211RegRules::kDfsUnspecified},
      {1, Nl80211RegRules::kDfsFcc},
      {2, Nl80211RegRules::kDfsEtsi},
      {3, Nl80211RegRules::kDfsJp},
      {4, Nl80211RegRules::kDfsUnspecified},
      {255, Nl80211RegRules::kDfsUnspecified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernel);
    Nl80211Message reply =
        FakeNetlinkKernel::MakeRegulatory("DE", static_cast<uint8_t>(c.kernel),
                                          {{5170000, 5250000, 80000, 2000, 0}});
    if (c.kernel < 0) {
      // Rebuild without the region.
      reply = Nl80211Message(NL80211_CMD_GET_REG);
      reply.attributes()->SetStringAttributeValue(NL80211_ATTR_REG_ALPHA2,
                                                  "DE");
      Nested(reply.attributes().get(), NL80211_ATTR_REG_RULES);
    }
    kernel_.SetResponse(NL80211_CMD_GET_REG,
                        FakeNetlinkKernel::Response::Replies({reply}));
    std::optional<Nl80211RegRules::DfsRegion> region;
    manager_.GetRegulatoryRules(
        &netlink_manager_,
        [&](const Nl80211RegRules* reg_rules) {
          ASSERT_NE(nullptr, reg_rules);
          region = reg_rules->GetDfsRegion();
        },
        &Nl80211Manager::LogError);
    loop_.RunUntilIdle();
    ASSERT_TRUE(region.has_value());
    EXPECT_EQ(c.region, *region);
  }
}

TEST_F(Nl80211ManagerTest, RegulatoryErrorReachesTheDoneCallback) {
  kernel_.SetResponse(NL80211_CMD_GET_REG,
                      FakeNetlinkKernel::Response::Error(EPERM, "denied"));
  int calls = 0;
  Outcome outcome;
  manager_.GetRegulatoryRules(
      &netlink_manager_, [&](const Nl80211RegRules*) { ++calls; },
      outcome.Callback());
  loop_.RunUntilIdle();
  EXPECT_EQ(0, calls);
  ASSERT_EQ(1, outcome.done_calls);
  EXPECT_EQ(-EPERM, outcome.errors[0]->code);
  EXPECT_NE(std::string::npos, outcome.errors[0]->message.find("denied"));
}

// The kernel's replies are outside input: a reply that lacks what a view
// reads is skipped (a dump goes on; a single request reports it), and the
// process keeps running.
TEST_F(Nl80211ManagerTest, MalformedRepliesAreSkipped) {
  std::vector<Nl80211Message> replies;
  // A good station first and last.
  replies.push_back(Station(1));
  {
    Nl80211Message station(NL80211_CMD_NEW_STATION);
    station.attributes()->SetU32AttributeValue(NL80211_ATTR_IFINDEX, 1);
    station.attributes()->SetRawAttributeValue(NL80211_ATTR_MAC, Mac(2));
    replies.push_back(station);  // no station information
  }
  {
    Nl80211Message station = Station(3);
    station.attributes()->SetRawAttributeValue(NL80211_ATTR_MAC,
                                               Mac(3).GetSubstring(0, 4));
    replies.push_back(station);  // short address
  }
  {
    Nl80211Message station = Station(4);
    AttributeListRefPtr info;
    station.attributes()->GetNestedAttributeList(NL80211_ATTR_STA_INFO, &info);
    info->SetRawAttributeValue(NL80211_STA_INFO_STA_FLAGS,
                               ByteString::CreateFromHexString("0102"));
    replies.push_back(station);  // short flags record
  }
  {
    // A rate "list" whose attribute length runs past its end.
    Nl80211Message station(NL80211_CMD_NEW_STATION);
    station.attributes()->SetU32AttributeValue(NL80211_ATTR_IFINDEX, 1);
    station.attributes()->SetRawAttributeValue(NL80211_ATTR_MAC, Mac(5));
    AttributeListRefPtr info =
        Nested(station.attributes().get(), NL80211_ATTR_STA_INFO);
    info->SetU64AttributeValue(NL80211_STA_INFO_TX_BYTES64, 1);
    info->SetU64AttributeValue(NL80211_STA_INFO_RX_BYTES64, 1);
    info->SetRawAttributeValue(NL80211_STA_INFO_TX_BITRATE,
                               ByteString::CreateFromHexString("ff00050001"));
    replies.push_back(station);
  }
  {
    Nl80211Message station = AsReceived(Station(6));
    AttributeListRefPtr info;
    station.attributes()->GetNestedAttributeList(NL80211_ATTR_STA_INFO, &info);
    // Counters of the wrong width read as absent.
    info->SetRawAttributeValue(NL80211_STA_INFO_SIGNAL,
                               ByteString::CreateFromHexString("c8c8"));
    info->SetRawAttributeValue(NL80211_STA_INFO_INACTIVE_TIME,
                               ByteString::CreateFromHexString("01"));
    replies.push_back(station);
  }
  {
    Nl80211Message station = AsReceived(Station(7));
    AttributeListRefPtr info;
    station.attributes()->GetNestedAttributeList(NL80211_ATTR_STA_INFO, &info);
    info->SetRawAttributeValue(NL80211_STA_INFO_TX_BYTES64,
                               ByteString::CreateFromHexString("01"));
    replies.push_back(station);  // byte counter of the wrong width
  }
  kernel_.SetResponse(NL80211_CMD_GET_STATION,
                      FakeNetlinkKernel::Response::Replies(replies));
  Outcome outcome;
  ASSERT_TRUE(manager_.GetStations(kInterface, &netlink_manager_,
                                   CollectStations(), outcome.Callback()));
  loop_.RunUntilIdle();
  ASSERT_EQ(2u, stations_.size());
  EXPECT_EQ("02:aa:bb:cc:dd:01", stations_[0].mac);
  EXPECT_EQ("02:aa:bb:cc:dd:06", stations_[1].mac);
  EXPECT_EQ(0, stations_[1].signal);
  EXPECT_EQ(0u, stations_[1].inactive_time);
  ASSERT_EQ(1, outcome.done_calls);
  EXPECT_FALSE(outcome.errors[0].has_value());

  // A single request whose one reply is unusable reports an error, so its
  // caller is not left waiting.
  stations_.clear();
  kernel_.SetResponse(NL80211_CMD_GET_STATION,
                      FakeNetlinkKernel::Response::Replies({replies[1]}));
  Outcome single;
  ASSERT_TRUE(Nl80211Manager::GetStation(kInterface, MacAddress(Mac(2)),
                                         &netlink_manager_, CollectStations(),
                                         single.Callback()));
  loop_.FastForwardBy(base::TimeDelta::Seconds(60));
  EXPECT_TRUE(stations_.empty());
  ASSERT_EQ(1, single.done_calls);
  EXPECT_EQ(22, single.errors[0]->code);

  // Mesh paths without a next hop or path information are skipped.
  Nl80211Message no_next_hop(NL80211_CMD_NEW_MPATH);
  no_next_hop.attributes()->SetRawAttributeValue(NL80211_ATTR_MAC, Mac(1));
  Nested(no_next_hop.attributes().get(), NL80211_ATTR_MPATH_INFO);
  Nl80211Message no_info(NL80211_CMD_NEW_MPATH);
  no_info.attributes()->SetRawAttributeValue(NL80211_ATTR_MAC, Mac(1));
  no_info.attributes()->SetRawAttributeValue(NL80211_ATTR_MPATH_NEXT_HOP,
                                             Mac(2));
  Nl80211Message bad_flags = AsReceived(MeshPath(1, 8, 9, 1, 2, 0));
  {
    AttributeListRefPtr info;
    bad_flags.attributes()->GetNestedAttributeList(NL80211_ATTR_MPATH_INFO,
                                                   &info);
    info->SetRawAttributeValue(NL80211_MPATH_INFO_FLAGS,
                               ByteString::CreateFromHexString("ffffffff"));
  }
  kernel_.SetResponse(
      NL80211_CMD_GET_MPATH,
      FakeNetlinkKernel::Response::Replies({no_next_hop, no_info, bad_flags}));
  std::vector<std::string> destinations;
  bool any_flag = false;
  Outcome paths;
  ASSERT_TRUE(manager_.GetMeshPaths(
      kInterface, &netlink_manager_,
      [&](const Nl80211MeshPath& path) {
        destinations.push_back(path.GetDestination().ToHexString());
        any_flag = path.IsActive() || path.IsFixed();
      },
      paths.Callback()));
  kernel_.SetResponse(NL80211_CMD_GET_MPP,
                      FakeNetlinkKernel::Response::Replies({no_info}));
  int proxies = 0;
  Outcome proxy_paths;
  ASSERT_TRUE(manager_.GetMeshProxyPaths(
      kInterface, &netlink_manager_,
      [&](const Nl80211MeshProxyPath&) { ++proxies; }, proxy_paths.Callback()));
  loop_.RunUntilIdle();
  EXPECT_EQ(std::vector<std::string>{"02aabbccdd08"}, destinations);
  EXPECT_FALSE(any_flag);
  EXPECT_EQ(1, paths.done_calls);
  EXPECT_EQ(0, proxies);
  EXPECT_EQ(1, proxy_paths.done_calls);

  // A regulatory reply without its country, its rules, or with a rule that
  // is not a list reaches the caller as no rules at all.
  Nl80211Message no_country(NL80211_CMD_GET_REG);
  Nested(no_country.attributes().get(), NL80211_ATTR_REG_RULES);
  Nl80211Message no_rules(NL80211_CMD_GET_REG);
  no_rules.attributes()->SetStringAttributeValue(NL80211_ATTR_REG_ALPHA2, "US");
  Nl80211Message bad_rule = FakeNetlinkKernel::MakeRegulatory(
      "US", 1, {{5735000, 5835000, 80000, 3000, 0}});
  {
    AttributeListRefPtr rules;
    bad_rule.attributes()->GetNestedAttributeList(NL80211_ATTR_REG_RULES,
                                                  &rules);
    rules->SetRawAttributeValue(9, ByteString::CreateFromHexString("ff000100"));
  }
  for (const Nl80211Message& reply : {no_country, no_rules, bad_rule}) {
    kernel_.SetResponse(NL80211_CMD_GET_REG,
                        FakeNetlinkKernel::Response::Replies({reply}));
    std::vector<const Nl80211RegRules*> got;
    Outcome reg;
    manager_.GetRegulatoryRules(
        &netlink_manager_,
        [&](const Nl80211RegRules* reg_rules) { got.push_back(reg_rules); },
        reg.Callback());
    loop_.RunUntilIdle();
    EXPECT_EQ(std::vector<const Nl80211RegRules*>{nullptr}, got);
    EXPECT_EQ(0, reg.done_calls);
  }
}

// The reply dispatcher on its own, for outcomes the stand-in kernel does
// not produce.
TEST(Nl80211ManagerReplyTest, EveryOutcomeGivesAtMostOneDoneCall) {
  kestro::DoneMessage done;
  kestro::ErrorAckMessage error(EBUSY, "busy");
  kestro::UnknownMessage other(0x42);
  struct Case {
    const char* name;
    NetlinkManager::AuxiliaryMessageType reason;
    const kestro::NetlinkMessage* raw;
    bool dump;
    int calls;
    int32_t code;
    std::string text;
  } cases[] = {
      {"done of a dump", NetlinkManager::kDone, &done, true, 1, 0, ""},
      {"done of a single request", NetlinkManager::kDone, &done, false, 0, 0,
       ""},
      {"kernel error", NetlinkManager::kErrorFromKernel, &error, true, 1,
       -EBUSY, error.ToString()},
      {"timeout", NetlinkManager::kTimeoutWaitingForResponse, nullptr, false, 1,
       2, "Netlink response timeout"},
      {"unexpected, no message", NetlinkManager::kUnexpectedResponseType,
       nullptr, true, 1, 3, "Unexpected Netlink response type"},
      {"unexpected reply", NetlinkManager::kUnexpectedResponseType, &other,
       true, 1, 3, "Unexpected Netlink response type"},
      {"no message of any kind", NetlinkManager::kDone, nullptr, true, 1, 0,
       "Unknown Netlink error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome;
    Nl80211Manager::OnReply(outcome.Callback(), c.dump, c.reason, c.raw);
    ASSERT_EQ(c.calls, outcome.done_calls);
    if (c.calls == 0) continue;
    if (c.text.empty()) {
      EXPECT_FALSE(outcome.errors[0].has_value());
      continue;
    }
    ASSERT_TRUE(outcome.errors[0].has_value());
    EXPECT_EQ(c.code, outcome.errors[0]->code);
    EXPECT_EQ(c.text, outcome.errors[0]->message);
  }
  // A null done callback is allowed.
  Nl80211Manager::OnReply(nullptr, true, NetlinkManager::kDone, &done);
  Nl80211Manager::LogError(nullptr);
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
