// The Wi-Fi firmware's crash and reset counters, which the driver publishes
// per radio in debugfs as "name value" lines
// (…/ieee80211/phyN/ath10k/fw_reset_stats).

#ifndef AP_DAEMONS_MONITOR_PARSERS_FIRMWARE_RESET_STATS_H_
#define AP_DAEMONS_MONITOR_PARSERS_FIRMWARE_RESET_STATS_H_

#include <cstdint>
#include <map>
#include <string>

namespace quorvane {
namespace ap {

struct FirmwareResetStats {
  int32_t fw_crash_counter = 0;
  int32_t fw_warm_reset_counter = 0;
  int32_t fw_cold_reset_counter = 0;
};

// The counters of phy0 and phy1, and of phy2 (the auxiliary radio) when
// |has_auxiliary_radio|, from the files under |debugfs_root| (the
// ieee80211 directory). A phy whose file is unreadable, malformed or lacks
// one of the three counters is left out, with a warning.
void ParseFirmwareResetStats(const std::string& debugfs_root,
                             bool has_auxiliary_radio,
                             std::map<std::string, FirmwareResetStats>* stats);

// The three counters of one phy's file |contents|, which |path| names in
// the warnings; false when a line is not one name and one 32-bit number or
// a counter is missing. Other names are ignored; a repeated name counts
// with its last value.
bool ParseFirmwareResetContents(const std::string& contents,
                                const std::string& path,
                                FirmwareResetStats* stats);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PARSERS_FIRMWARE_RESET_STATS_H_
