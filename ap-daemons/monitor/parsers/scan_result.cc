#include "ap-daemons/monitor/parsers/scan_result.h"

#include <linux/nl80211.h>

#include <string>

#include "ap-daemons/external/report.pb.h"
#include "ap-daemons/monitor/parsers/wlan_interface.h"
#include "ap/common/wireless_network_scanner.h"
#include "platform/base/logging.h"
#include "platform/kestro/byte_string.h"
#include "platform/kestro/netlink_attribute.h"

namespace quorvane {
namespace ap {

namespace {

using tolvane::ap::logs::ApBeaconAndProbeResponse;
using tolvane::ap::logs::ApRadio;
using tolvane::ap::logs::Ieee80211Channel;
using tolvane::ap::logs::ObservationTime;
using tolvane::ap::logs::SignalStrength;
using VhtScheme = tolvane::ap::logs::
    ApBeaconAndProbeResponse_VeryHighThroughputCapabilities_VeryHighThroughputModulationAndCodingScheme;

constexpr uint8_t kElementSsid = 0;
constexpr uint8_t kElementSupportedRates = 1;
constexpr uint8_t kElementHtCapabilities = 45;
constexpr uint8_t kElementExtendedRates = 50;
constexpr uint8_t kElementHtOperation = 61;
constexpr uint8_t kElementVhtCapabilities = 191;
constexpr uint8_t kElementVhtOperation = 192;

constexpr char kNoMapSuffix[] = "_nomap";

bool EndsWithNoMap(const std::string& ssid) {
  const size_t n = sizeof(kNoMapSuffix) - 1;
  if (ssid.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = ssid[ssid.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kNoMapSuffix[i]) return false;
  }
  return true;
}

void AddSupportedRates(const InformationElements::Body& element,
                       ApBeaconAndProbeResponse* entry) {
  for (size_t i = 0; i < element.size; ++i) {
    const uint8_t v = element.data[i];
    // Membership selectors (HT PHY, VHT PHY, ...) are no rates.
    if (v > 127 && (v & 127) > 125) continue;
    if (entry->supported_data_rates_size() >= kMaxSupportedRatesPerBss) return;
    auto* rate = entry->add_supported_data_rates();
    rate->set_rate_mbps((v & 127) * 0.5);
    rate->set_required_for_association(v >= 128);
  }
}

void SetHtOperation(const InformationElements::Body& element,
                    Ieee80211Channel* channel) {
  if (!element.present()) return;
  if (element.size < 22) {
    VLOG(2) << "Malformed (short) HT operation information received";
    return;
  }
  const uint8_t info = element.data[1];
  if (!(info & 0x04)) {
    channel->set_ht_capab(Ieee80211Channel::HT20);
    return;
  }
  switch (info & 0x03) {
    case 0:
      channel->set_ht_capab(Ieee80211Channel::HT20);
      break;
    case 1:
      channel->set_ht_capab(Ieee80211Channel::HT40_PLUS);
      break;
    case 3:
      channel->set_ht_capab(Ieee80211Channel::HT40_MINUS);
      break;
    default:
      break;
  }
}

void SetVhtOperation(const InformationElements::Body& element,
                     Ieee80211Channel* channel) {
  if (!element.present()) return;
  if (element.size < 5) {
    VLOG(2) << "Malformed (short) VHT operation information received";
    return;
  }
  const uint8_t width = element.data[0];
  if (width == 0) {
    channel->set_vht_oper_chwidth(Ieee80211Channel::WIDTH_20_OR_40_MHZ);
    return;
  }
  channel->set_vht_oper_centr_freq_seg0_idx(element.data[1]);
  switch (width) {
    case 1:
      channel->set_vht_oper_chwidth(Ieee80211Channel::WIDTH_80_MHZ);
      break;
    case 2:
      channel->set_vht_oper_chwidth(Ieee80211Channel::WIDTH_160_MHZ);
      break;
    case 3:
      channel->set_vht_oper_chwidth(Ieee80211Channel::WIDTH_80_PLUS_80_MHZ);
      channel->set_vht_oper_centr_freq_seg1_idx(element.data[2]);
      break;
    default:
      break;
  }
}

void SetHtCapabilities(const InformationElements::Body& element,
                       ApBeaconAndProbeResponse* entry) {
  if (!element.present()) return;
  if (element.size < 26) {
    VLOG(2) << "Malformed (short) HT capabilies information received";
    return;
  }
  // The receive MCS bitmask: the first 77 bits of the Supported MCS Set,
  // which starts at the fourth octet of the body.
  auto* ht = entry->mutable_high_throughput_capabilities();
  for (int i = 0; i <= 76; ++i) {
    if (element.data[3 + i / 8] & (1u << (i % 8))) {
      ht->add_supported_rx_mcs_indices(i);
    }
  }
  if (ht->supported_rx_mcs_indices_size() == 0) {
    entry->clear_high_throughput_capabilities();
  }
}

void AddVhtSchemes(uint16_t map,
                   google::protobuf::RepeatedPtrField<VhtScheme>* schemes) {
  for (int streams = 1; streams <= 8; ++streams) {
    const int value = (map >> (2 * (streams - 1))) & 3;
    if (value == 3) continue;  // no support for this many streams
    VhtScheme* scheme = schemes->Add();
    scheme->set_num_spatial_streams(streams);
    scheme->set_supported_mcs_indices(value == 0   ? VhtScheme::MCS_0_7
                                      : value == 1 ? VhtScheme::MCS_0_8
                                                   : VhtScheme::MCS_0_9);
  }
}

void SetVhtCapabilities(const InformationElements::Body& element,
                        ApBeaconAndProbeResponse* entry) {
  if (!element.present()) return;
  if (element.size < 12) {
    VLOG(2) << "Malformed (short) VHT capabilities information received";
    return;
  }
  const uint16_t rx_map = element.data[4] | (element.data[5] << 8);
  const uint16_t tx_map = element.data[8] | (element.data[9] << 8);
  auto* vht = entry->mutable_very_high_throughput_capabilities();
  AddVhtSchemes(rx_map, vht->mutable_supported_rx_schemes());
  AddVhtSchemes(tx_map, vht->mutable_supported_tx_schemes());
  if (vht->supported_rx_schemes_size() == 0 &&
      vht->supported_tx_schemes_size() == 0) {
    entry->clear_very_high_throughput_capabilities();
  }
}

}  // namespace

InformationElements ParseInformationElements(const uint8_t* data, size_t size) {
  InformationElements elements;
  size_t offset = 0;
  while (size - offset >= 2) {
    const uint8_t id = data[offset];
    const size_t length = data[offset + 1];
    if (length > size - offset - 2) break;
    const InformationElements::Body body{data + offset + 2, length};
    switch (id) {
      case kElementSsid:
        elements.ssid = body;
        break;
      case kElementSupportedRates:
        elements.supported_rates = body;
        break;
      case kElementHtCapabilities:
        elements.ht_capabilities = body;
        break;
      case kElementExtendedRates:
        elements.extended_rates = body;
        break;
      case kElementHtOperation:
        elements.ht_operation = body;
        break;
      case kElementVhtCapabilities:
        elements.vht_capabilities = body;
        break;
      case kElementVhtOperation:
        elements.vht_operation = body;
        break;
      default:
        break;
    }
    offset += 2 + length;
  }
  return elements;
}

ScanResultOutcome AddScanResult(const kestro::AttributeList& bss,
                                int64_t now_ms, ApRadio* radio) {
  kestro::ByteString raw_elements;
  if (!bss.GetRawAttributeValue(NL80211_BSS_INFORMATION_ELEMENTS,
                                &raw_elements)) {
    LOG(ERROR) << "Unable to extract BSS information elements";
    return ScanResultOutcome::kIgnored;
  }
  if (radio->ap_beacon_and_probe_responses_size() +
          radio->no_map_networks_size() >=
      kMaxScanResultsPerReport) {
    return ScanResultOutcome::kIgnored;
  }
  kestro::ByteString bssid;
  bss.GetRawAttributeValue(NL80211_BSS_BSSID, &bssid);
  const InformationElements elements = ParseInformationElements(
      raw_elements.GetConstData(), raw_elements.GetLength());
  const std::string ssid =
      elements.ssid.present()
          ? std::string(reinterpret_cast<const char*>(elements.ssid.data),
                        elements.ssid.size)
          : std::string();

  if (ssid.empty() || EndsWithNoMap(ssid)) {
    radio->add_no_map_networks()->set_bssid_hash(HashBssid(bssid));
    return ScanResultOutcome::kNoMap;
  }

  uint32_t frequency = 0;
  bss.GetU32AttributeValue(NL80211_BSS_FREQUENCY, &frequency);
  uint64_t tsf = 0;
  bss.GetU64AttributeValue(NL80211_BSS_TSF, &tsf);
  const double signal = WirelessNetworkScanner::GetSignalStrength(bss);

  ApBeaconAndProbeResponse* entry = radio->add_ap_beacon_and_probe_responses();
  entry->mutable_observation_time()->set_observation_time_millis(now_ms);
  entry->mutable_observation_time()->set_time_source_type(
      ObservationTime::LOCAL_RTC);
  entry->mutable_network_id()->set_ssid_bssid_hash(
      HashSsidAndBssid(ssid, bssid));
  entry->mutable_bss_id()->set_bssid_hash(HashBssid(bssid));
  entry->set_time_synchronization_function(static_cast<int64_t>(tsf));
  Ieee80211Channel* channel = entry->mutable_channel();
  channel->set_channel(FrequencyToChannel(frequency));
  SetHtOperation(elements.ht_operation, channel);
  SetVhtOperation(elements.vht_operation, channel);
  entry->mutable_signal_strength()->set_value(signal);
  entry->mutable_signal_strength()->set_units(
      SignalStrength::DB_UNKNOWN_REFERENCE);
  AddSupportedRates(elements.supported_rates, entry);
  AddSupportedRates(elements.extended_rates, entry);
  SetHtCapabilities(elements.ht_capabilities, entry);
  SetVhtCapabilities(elements.vht_capabilities, entry);
  uint16_t capability = 0;
  if (bss.GetU16AttributeValue(NL80211_BSS_CAPABILITY, &capability)) {
    for (int bit = 0; bit < 16; ++bit) {
      if (capability & (1u << bit)) {
        entry->add_ap_capabilities(
            static_cast<ApBeaconAndProbeResponse::ApCapability>(bit + 1));
      }
    }
  }
  return ScanResultOutcome::kFull;
}

}  // namespace ap
}  // namespace quorvane
