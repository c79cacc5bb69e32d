// Turns one BSS of an nl80211 scan dump, as heard by the auxiliary radio,
// into an entry of the scan report: its identity, channel, signal, rates and
// HT/VHT capabilities decoded from the information elements of its beacon
// or probe response. Every byte of those elements comes from whatever
// transmitter is in range, so the decoder trusts no length it reads.

#ifndef AP_DAEMONS_MONITOR_PARSERS_SCAN_RESULT_H_
#define AP_DAEMONS_MONITOR_PARSERS_SCAN_RESULT_H_

#include <stddef.h>
#include <stdint.h>

namespace kestro {
class AttributeList;
}  // namespace kestro

namespace tolvane {
namespace ap {
namespace logs {
class ApRadio;
}  // namespace logs
}  // namespace ap
}  // namespace tolvane

namespace quorvane {
namespace ap {

// Entries one cycle's report keeps for the auxiliary radio (full entries
// and BSSID-only ones together), and rates kept per entry: a flood of forged
// beacons must not grow the report without bound.
constexpr int kMaxScanResultsPerReport = 512;
constexpr int kMaxSupportedRatesPerBss = 32;

enum class ScanResultOutcome {
  kFull,     // an ApBeaconAndProbeResponse was added
  kNoMap,    // only the BSSID hash was added to no_map_networks
  kIgnored,  // no elements, or the report is full
};

// Adds the BSS (the nested NL80211_ATTR_BSS list of a scan result) to
// |radio|, observed at |now_ms| (milliseconds since the epoch).
ScanResultOutcome AddScanResult(const kestro::AttributeList& bss,
                                int64_t now_ms,
                                tolvane::ap::logs::ApRadio* radio);

// The information elements of interest in one element buffer: for each, the
// body of its last occurrence, or null. Parsing stops at the first element
// whose length runs past the buffer.
struct InformationElements {
  struct Body {
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool present() const { return data != nullptr; }
  };
  Body ssid;              // 0
  Body supported_rates;   // 1
  Body ht_capabilities;   // 45
  Body extended_rates;    // 50
  Body ht_operation;      // 61
  Body vht_capabilities;  // 191
  Body vht_operation;     // 192
};
InformationElements ParseInformationElements(const uint8_t* data, size_t size);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PARSERS_SCAN_RESULT_H_
