// The scan report's decoding of a busy neighbourhood: 300 BSS as the kernel
// sends them (the nested attribute list of each scan result, with a full set
// of information elements: SSID, rates, HT and VHT capabilities and
// operation, vendor elements), decoded and added to one radio's report.

#include <benchmark/benchmark.h>
#include <linux/nl80211.h>

#include <string>
#include <vector>

#include "ap-daemons/external/report.pb.h"
#include "ap-daemons/monitor/parsers/scan_result.h"
#include "platform/base/logging.h"
#include "platform/kestro/byte_string.h"
#include "platform/kestro/netlink_attribute.h"

namespace {

std::string Element(uint8_t id, const std::string& body) {
  return std::string{static_cast<char>(id), static_cast<char>(body.size())} +
         body;
}

std::string FullElements(int i) {
  return Element(0, "neighbour-network-" + std::to_string(i)) +
         Element(1, "\x82\x84\x8b\x96\x0c\x12\x18\x24") +
         Element(50, "\x30\x48\x60\x6c") +
         Element(45, std::string("\xef\x09\x1b\xff\xff\xff", 6) +
                         std::string(20, '\0')) +
         Element(61, std::string("\x24\x05", 2) + std::string(20, '\0')) +
         Element(191, std::string("\x91\x59\x82\x0f\xea\xff\x00\x00\xea\xff"
                                  "\x00\x00",
                                  12)) +
         Element(192, std::string("\x01\x2a\x00\xfc\xff", 5)) +
         Element(221, std::string("\x00\x50\xf2\x02\x01\x01", 6) +
                          std::string(18, '\x03')) +
         Element(48, std::string(20, '\x01'));
}

// The wire bytes of each BSS's nested attribute list.
std::vector<kestro::ByteString> Neighbourhood(int count) {
  std::vector<kestro::ByteString> all;
  for (int i = 0; i < count; ++i) {
    kestro::AttributeList bss;
    const unsigned char bssid[] = {0x0a,
                                   0,
                                   0,
                                   0,
                                   static_cast<unsigned char>(i >> 8),
                                   static_cast<unsigned char>(i)};
    bss.SetRawAttributeValue(NL80211_BSS_BSSID, kestro::ByteString(bssid, 6));
    bss.SetU32AttributeValue(NL80211_BSS_FREQUENCY, i % 2 ? 5180 : 2437);
    bss.SetU64AttributeValue(NL80211_BSS_TSF, 1000000ull * i);
    bss.SetU16AttributeValue(NL80211_BSS_CAPABILITY, 0x0411);
    bss.SetU32AttributeValue(NL80211_BSS_SIGNAL_MBM, -6000 - i);
    bss.SetRawAttributeValue(NL80211_BSS_INFORMATION_ELEMENTS,
                             kestro::ByteString(FullElements(i), false));
    all.push_back(bss.Encode());
  }
  return all;
}

void BM_Decode300Bss(benchmark::State& state) {
  logging::SetMinLogLevel(logging::LOGGING_WARNING);
  const std::vector<kestro::ByteString> wire = Neighbourhood(300);
  size_t report_bytes = 0;
  for (auto _ : state) {
    tolvane::ap::logs::ApRadio radio;
    for (const kestro::ByteString& bytes : wire) {
      kestro::AttributeList bss;
      bss.Decode(bytes);
      quorvane::ap::AddScanResult(bss, 1700000000000, &radio);
    }
    report_bytes = radio.ByteSizeLong();
    benchmark::DoNotOptimize(report_bytes);
  }
  state.SetItemsProcessed(state.iterations() * wire.size());
  state.counters["report_bytes"] = static_cast<double>(report_bytes);
}
BENCHMARK(BM_Decode300Bss)->Unit(benchmark::kMicrosecond);

}  // namespace
