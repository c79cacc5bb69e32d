// Scan results of the auxiliary radio into report entries: identity,
// channel, signal, rates, HT/VHT capabilities, the no-map rule, and
// elements that are short, cut off or absent.

#include "ap-daemons/monitor/parsers/scan_result.h"

#include <gtest/gtest.h>
#include <linux/nl80211.h>

#include <string>
#include <vector>

#include "ap-daemons/external/report.pb.h"
#include "ap-daemons/monitor/parsers/wlan_interface.h"
#include "platform/base/logging.h"
#include "platform/kestro/byte_string.h"
#include "platform/kestro/fake_netlink_kernel.h"
#include "platform/kestro/netlink_attribute.h"

namespace quorvane {
namespace ap {
namespace {

using kestro::ByteString;
using kestro::FakeNetlinkKernel;
using tolvane::ap::logs::ApBeaconAndProbeResponse;
using tolvane::ap::logs::ApRadio;
using tolvane::ap::logs::Ieee80211Channel;
using Bytes = std::vector<uint8_t>;
using VhtScheme = tolvane::ap::logs::
    ApBeaconAndProbeResponse_VeryHighThroughputCapabilities_VeryHighThroughputModulationAndCodingScheme;

constexpr int64_t kNowMs = 1700000000123;
const ByteString kBssid = ByteString::CreateFromHexString("001a2b3c4d5e");

Bytes Element(uint8_t id, const Bytes& body) {
  Bytes element = {id, static_cast<uint8_t>(body.size())};
  element.insert(element.end(), body.begin(), body.end());
  return element;
}
Bytes Ssid(const std::string& ssid) {
  return Element(0, Bytes(ssid.begin(), ssid.end()));
}
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}
Bytes HtOperation(uint8_t info) {
  Bytes body(22, 0);
  body[0] = 36;
  body[1] = info;
  return Element(61, body);
}
Bytes VhtOperation(uint8_t width, uint8_t seg0, uint8_t seg1) {
  return Element(192, {width, seg0, seg1, 0xfc, 0xff});
}
Bytes VhtCapabilities(uint16_t rx_map, uint16_t tx_map) {
  Bytes body(12, 0);
  body[4] = rx_map & 0xff;
  body[5] = rx_map >> 8;
  body[8] = tx_map & 0xff;
  body[9] = tx_map >> 8;
  return Element(191, body);
}
Bytes HtCapabilities(std::initializer_list<uint8_t> mcs) {
  Bytes body(26, 0);
  size_t i = 3;
  for (uint8_t octet : mcs) body[i++] = octet;
  return Element(45, body);
}

class ScanResultTest : public ::testing::Test {
 protected:
  // Adds one BSS with |elements| (no elements attribute at all when null).
  ScanResultOutcome Add(const Bytes* elements, uint16_t capability = 0x0411) {
    FakeNetlinkKernel::ScanResult result;
    result.bssid = kBssid;
    result.frequency_mhz = 5180;
    result.signal_mbm = -5650;
    result.tsf = 123456789012;
    result.capability = capability;
    if (elements) {
      result.information_elements =
          ByteString(elements->data(), elements->size());
    }
    kestro::Nl80211Message message =
        FakeNetlinkKernel::MakeScanResult(7, result);
    kestro::AttributeListRefPtr bss;
    EXPECT_TRUE(
        message.attributes()->GetNestedAttributeList(NL80211_ATTR_BSS, &bss));
    if (!elements) {
      // A result without elements: rebuild the list without them.
      kestro::AttributeList bare;
      bare.SetRawAttributeValue(NL80211_BSS_BSSID, kBssid);
      return AddScanResult(bare, kNowMs, &radio_);
    }
    return AddScanResult(*bss, kNowMs, &radio_);
  }
  ScanResultOutcome Add(const Bytes& elements, uint16_t capability = 0x0411) {
    return Add(&elements, capability);
  }
  const ApBeaconAndProbeResponse& Last() const {
    return radio_.ap_beacon_and_probe_responses(
        radio_.ap_beacon_and_probe_responses_size() - 1);
  }

  ApRadio radio_;
};

TEST_F(ScanResultTest, FullEntryFromEveryElement) {
  ASSERT_EQ(ScanResultOutcome::kFull,
            Add(Join({Ssid("cafe"), Element(1, {0x82, 0x0C, 0xFE, 0xFF}),
                      Element(50, {0x98, 0x24}), HtCapabilities({0xff, 0x01}),
                      HtOperation(0x05), VhtCapabilities(0xFFFA, 0xFFFE),
                      VhtOperation(1, 42, 50), Element(221, {1, 2, 3})})));
  ASSERT_EQ(1, radio_.ap_beacon_and_probe_responses_size());
  EXPECT_EQ(0, radio_.no_map_networks_size());
  const ApBeaconAndProbeResponse& e = Last();
  EXPECT_EQ(kNowMs, e.observation_time().observation_time_millis());
  EXPECT_EQ(tolvane::ap::logs::ObservationTime::LOCAL_RTC,
            e.observation_time().time_source_type());
  EXPECT_EQ(HashSsidAndBssid("cafe", kBssid), e.network_id().ssid_bssid_hash());
  EXPECT_EQ(HashBssid(kBssid), e.bss_id().bssid_hash());
  EXPECT_EQ(123456789012, e.time_synchronization_function());
  EXPECT_DOUBLE_EQ(-56.5, e.signal_strength().value());
  EXPECT_EQ(tolvane::ap::logs::SignalStrength::DB_UNKNOWN_REFERENCE,
            e.signal_strength().units());
  EXPECT_FALSE(e.has_transmit_power_dbm());

  EXPECT_EQ(36, e.channel().channel());
  EXPECT_EQ(Ieee80211Channel::HT40_PLUS, e.channel().ht_capab());
  EXPECT_EQ(Ieee80211Channel::WIDTH_80_MHZ, e.channel().vht_oper_chwidth());
  EXPECT_EQ(42, e.channel().vht_oper_centr_freq_seg0_idx());
  EXPECT_FALSE(e.channel().has_vht_oper_centr_freq_seg1_idx());

  // 0x82: 1 Mb/s basic; 0x0C: 6 Mb/s; 0xFE and 0xFF are selectors.
  const std::vector<std::pair<double, bool>> rates = {
      {1.0, true}, {6.0, false}, {12.0, true}, {18.0, false}};
  ASSERT_EQ(static_cast<int>(rates.size()), e.supported_data_rates_size());
  for (size_t i = 0; i < rates.size(); ++i) {
    EXPECT_DOUBLE_EQ(rates[i].first, e.supported_data_rates(i).rate_mbps());
    EXPECT_EQ(rates[i].second,
              e.supported_data_rates(i).required_for_association());
  }

  std::vector<int> mcs(
      e.high_throughput_capabilities().supported_rx_mcs_indices().begin(),
      e.high_throughput_capabilities().supported_rx_mcs_indices().end());
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}), mcs);
  EXPECT_EQ(0,
            e.high_throughput_capabilities().supported_tx_mcs_indices_size());

  const auto& vht = e.very_high_throughput_capabilities();
  ASSERT_EQ(2, vht.supported_rx_schemes_size());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(i + 1, vht.supported_rx_schemes(i).num_spatial_streams());
    EXPECT_EQ(VhtScheme::MCS_0_9,
              vht.supported_rx_schemes(i).supported_mcs_indices());
  }
  ASSERT_EQ(1, vht.supported_tx_schemes_size());
  EXPECT_EQ(VhtScheme::MCS_0_9,
            vht.supported_tx_schemes(0).supported_mcs_indices());

  // 0x0411: ESS, privacy, short slot time.
  ASSERT_EQ(3, e.ap_capabilities_size());
  EXPECT_EQ(ApBeaconAndProbeResponse::ESS, e.ap_capabilities(0));
  EXPECT_EQ(ApBeaconAndProbeResponse::PRIVACY, e.ap_capabilities(1));
  EXPECT_EQ(ApBeaconAndProbeResponse::SHORT_SLOT_TIME, e.ap_capabilities(2));
}

TEST_F(ScanResultTest, HiddenAndNoMapNetworksGiveOnlyTheirBssid) {
  struct Case {
    Bytes elements;
    bool no_map;
  } cases[] = {
      {Ssid("cafe_nomap"), true},
      {Ssid("cafe_NOMAP"), true},
      {Ssid("Cafe_NoMaP"), true},
      {Ssid("_nomap"), true},
      {Ssid(""), true},
      {Element(1, {0x82}), true},
      {Ssid("cafe_nomap2"), false},
      {Ssid("nomap"), false},
      {Ssid("cafe_nomaps"), false},
  };
  for (const Case& c : cases) {
    ApRadio fresh;
    radio_.Swap(&fresh);
    SCOPED_TRACE(std::string(c.elements.begin(), c.elements.end()));
    EXPECT_EQ(c.no_map ? ScanResultOutcome::kNoMap : ScanResultOutcome::kFull,
              Add(c.elements));
    EXPECT_EQ(c.no_map ? 1 : 0, radio_.no_map_networks_size());
    EXPECT_EQ(c.no_map ? 0 : 1, radio_.ap_beacon_and_probe_responses_size());
    if (c.no_map) {
      EXPECT_EQ(HashBssid(kBssid), radio_.no_map_networks(0).bssid_hash());
    }
  }
}

TEST_F(ScanResultTest, OperationElementsSetTheChannelMode) {
  const auto kUnset = Ieee80211Channel::HT_CAPAB_UNSPECIFIED;
  const auto kNoWidth = Ieee80211Channel::VHT_OPER_CHWIDTH_UNSPECIFIED;
  struct Case {
    Bytes element;
    Ieee80211Channel::HtCapab ht;
    Ieee80211Channel::VhtOperChwidth width;
    int seg0, seg1;  // -1: unset
  } cases[] = {
      {HtOperation(0x01), Ieee80211Channel::HT20, kNoWidth, -1, -1},
      {HtOperation(0x04), Ieee80211Channel::HT20, kNoWidth, -1, -1},
      {HtOperation(0x05), Ieee80211Channel::HT40_PLUS, kNoWidth, -1, -1},
      {HtOperation(0x07), Ieee80211Channel::HT40_MINUS, kNoWidth, -1, -1},
      {HtOperation(0x06), kUnset, kNoWidth, -1, -1},
      {Element(61, Bytes(21, 0x05)), kUnset, kNoWidth, -1, -1},
      {VhtOperation(0, 42, 50), kUnset, Ieee80211Channel::WIDTH_20_OR_40_MHZ,
       -1, -1},
      {VhtOperation(2, 50, 0), kUnset, Ieee80211Channel::WIDTH_160_MHZ, 50, -1},
      {VhtOperation(3, 42, 155), kUnset, Ieee80211Channel::WIDTH_80_PLUS_80_MHZ,
       42, 155},
      {VhtOperation(4, 42, 155), kUnset, kNoWidth, 42, -1},
      {Element(192, {1, 42, 0, 0}), kUnset, kNoWidth, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(&c - cases));
    ASSERT_EQ(ScanResultOutcome::kFull, Add(Join({Ssid("x"), c.element})));
    const Ieee80211Channel& channel = Last().channel();
    EXPECT_EQ(c.ht != kUnset, channel.has_ht_capab());
    EXPECT_EQ(c.ht, channel.ht_capab());
    EXPECT_EQ(c.width != kNoWidth, channel.has_vht_oper_chwidth());
    EXPECT_EQ(c.width, channel.vht_oper_chwidth());
    EXPECT_EQ(c.seg0 >= 0, channel.has_vht_oper_centr_freq_seg0_idx());
    if (c.seg0 >= 0) {
      EXPECT_EQ(c.seg0, channel.vht_oper_centr_freq_seg0_idx());
    }
    EXPECT_EQ(c.seg1 >= 0, channel.has_vht_oper_centr_freq_seg1_idx());
    if (c.seg1 >= 0) {
      EXPECT_EQ(c.seg1, channel.vht_oper_centr_freq_seg1_idx());
    }
  }
}

TEST_F(ScanResultTest, CapabilitiesWithoutSupportAreLeftOut) {
  struct Case {
    Bytes element;
    bool ht, vht;
  } cases[] = {
      {HtCapabilities({0, 0, 0}), false, false},
      {Element(45, Bytes(25, 0xff)), false, false},
      {HtCapabilities({0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1f}), true, false},
      {VhtCapabilities(0xFFFF, 0xFFFF), false, false},
      {VhtCapabilities(0xFFFF, 0xFFFC), false, true},
      {Element(191, Bytes(11, 0)), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(&c - cases));
    ASSERT_EQ(ScanResultOutcome::kFull, Add(Join({Ssid("x"), c.element})));
    EXPECT_EQ(c.ht, Last().has_high_throughput_capabilities());
    EXPECT_EQ(c.vht, Last().has_very_high_throughput_capabilities());
  }
  // Bits 72..76 of the bitmask are the last MCS indices; bits beyond 76
  // are no MCS.
  const auto& ht =
      radio_.ap_beacon_and_probe_responses(2).high_throughput_capabilities();
  EXPECT_EQ((std::vector<int>{72, 73, 74, 75, 76}),
            std::vector<int>(ht.supported_rx_mcs_indices().begin(),
                             ht.supported_rx_mcs_indices().end()));
}

TEST_F(ScanResultTest, CutOffAndMissingElements) {
  logging::ScopedLogCapture log;
  EXPECT_EQ(ScanResultOutcome::kIgnored, Add(nullptr));
  EXPECT_TRUE(log.Contains(logging::LOGGING_ERROR,
                           "Unable to extract BSS information elements"));

  // An element running past the end ends the parse; what came before holds.
  Bytes cut = Join({Ssid("cafe"), Element(1, {0x82}), Bytes{50, 9, 0x0C}});
  ASSERT_EQ(ScanResultOutcome::kFull, Add(cut));
  EXPECT_EQ(1, Last().supported_data_rates_size());
  // A lone identifier octet, and an SSID cut off, leave no SSID: no map.
  EXPECT_EQ(ScanResultOutcome::kNoMap, Add(Bytes{0}));
  EXPECT_EQ(ScanResultOutcome::kNoMap, Add(Bytes{0, 5, 'c', 'a'}));
  EXPECT_EQ(ScanResultOutcome::kNoMap, Add(Bytes{}));
  // No capability bits, no capabilities.
  ASSERT_EQ(ScanResultOutcome::kFull, Add(Ssid("x"), 0));
  EXPECT_EQ(0, Last().ap_capabilities_size());
}

TEST_F(ScanResultTest, ForgedFloodsAreBounded) {
  // 255 rate octets in each rates element.
  Bytes rates(255, 0x0C);
  ASSERT_EQ(ScanResultOutcome::kFull,
            Add(Join({Ssid("x"), Element(1, rates), Element(50, rates)})));
  EXPECT_EQ(kMaxSupportedRatesPerBss, Last().supported_data_rates_size());

  for (int i = 1; i < kMaxScanResultsPerReport; ++i) {
    Add(i % 2 ? Ssid("x") : Ssid(""));
  }
  EXPECT_EQ(ScanResultOutcome::kIgnored, Add(Ssid("x")));
  EXPECT_EQ(ScanResultOutcome::kIgnored, Add(Ssid("")));
  EXPECT_EQ(kMaxScanResultsPerReport,
            radio_.ap_beacon_and_probe_responses_size() +
                radio_.no_map_networks_size());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
