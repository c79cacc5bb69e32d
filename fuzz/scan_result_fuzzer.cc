// Feeds arbitrary scan results to the decoder that turns an auxiliary
// radio's scan dump into report entries. The first octet picks the shape:
// odd, the rest is the whole nested BSS attribute list as the kernel would
// send it; even, the rest is the information elements of an otherwise
// well-formed BSS. Every element body must lie inside the buffer, the
// report must stay bounded and serialize to what parses back.

#include <linux/nl80211.h>
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>

#include "ap-daemons/external/report.pb.h"
#include "ap-daemons/monitor/parsers/scan_result.h"
#include "fuzz/fuzz_check.h"
#include "platform/base/logging.h"
#include "platform/kestro/byte_string.h"
#include "platform/kestro/netlink_attribute.h"

namespace {

using fuzzing::Check;

void CheckBody(const quorvane::ap::InformationElements::Body& body,
               const uint8_t* data, size_t size) {
  if (!body.present()) return;
  Check(body.data >= data && body.size <= size &&
        body.data + body.size <= data + size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quorvane::ap::AddScanResult;
  using quorvane::ap::kMaxScanResultsPerReport;
  using quorvane::ap::kMaxSupportedRatesPerBss;
  static bool initialized = [] {
    logging::SetMinLogLevel(logging::LOGGING_FATAL);
    return true;
  }();
  (void)initialized;
  if (size < 1) return 0;
  const uint8_t* rest = data + 1;
  const size_t rest_size = size - 1;

  const quorvane::ap::InformationElements elements =
      quorvane::ap::ParseInformationElements(rest, rest_size);
  for (const auto* body :
       {&elements.ssid, &elements.supported_rates, &elements.ht_capabilities,
        &elements.extended_rates, &elements.ht_operation,
        &elements.vht_capabilities, &elements.vht_operation}) {
    CheckBody(*body, rest, rest_size);
  }

  kestro::AttributeList bss;
  if (data[0] & 1) {
    if (!bss.Decode(kestro::ByteString(rest, rest_size))) return 0;
  } else {
    bss.SetRawAttributeValue(
        NL80211_BSS_BSSID,
        kestro::ByteString::CreateFromHexString("0a0b0c0d0e0f"));
    bss.SetU32AttributeValue(NL80211_BSS_FREQUENCY, 5180);
    bss.SetU64AttributeValue(NL80211_BSS_TSF, 1);
    bss.SetU16AttributeValue(NL80211_BSS_CAPABILITY, data[0] << 8 | 0x11);
    bss.SetU32AttributeValue(NL80211_BSS_SIGNAL_MBM, 0xffffe000u);
    bss.SetRawAttributeValue(NL80211_BSS_INFORMATION_ELEMENTS,
                             kestro::ByteString(rest, rest_size));
  }

  tolvane::ap::logs::ApRadio radio;
  for (int i = 0; i < 3; ++i) AddScanResult(bss, 1700000000000, &radio);
  Check(radio.ap_beacon_and_probe_responses_size() +
            radio.no_map_networks_size() <=
        kMaxScanResultsPerReport);
  for (const auto& entry : radio.ap_beacon_and_probe_responses()) {
    Check(entry.supported_data_rates_size() <= kMaxSupportedRatesPerBss);
    Check(
        entry.high_throughput_capabilities().supported_rx_mcs_indices_size() <=
        77);
    Check(
        entry.very_high_throughput_capabilities().supported_rx_schemes_size() <=
        8);
  }
  std::string serialized;
  Check(radio.SerializeToString(&serialized));
  tolvane::ap::logs::ApRadio again;
  Check(again.ParseFromString(serialized));
  Check(again.SerializeAsString() == serialized);
  return 0;
}
