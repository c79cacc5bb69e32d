#include "ap-daemons/monitor/parsers/firmware_reset_stats.h"

#include <vector>

#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"

namespace quorvane {
namespace ap {

namespace {

constexpr const char* kPhys[] = {"phy0", "phy1", "phy2"};
constexpr char kAuxiliaryPhy[] = "phy2";
constexpr char kCrash[] = "fw_crash_counter";
constexpr char kWarmReset[] = "fw_warm_reset_counter";
constexpr char kColdReset[] = "fw_cold_reset_counter";

// name -> value of every line; false, with the reason logged, when a line
// is not one name and one number.
bool ReadCounters(const std::string& contents, const std::string& path,
                  std::map<std::string, int32_t>* counters) {
  for (const std::string& line : base::SplitString(
           contents, "\n", base::TRIM_WHITESPACE, base::SPLIT_WANT_NONEMPTY)) {
    const std::vector<std::string> pieces = base::SplitString(
        line, " \t\n\v\f\r", base::KEEP_WHITESPACE, base::SPLIT_WANT_NONEMPTY);
    if (pieces.size() != 2) {
      LOG(WARNING) << "Unexpected outputs in line: " << line
                   << " in file: " << path;
      return false;
    }
    int value = 0;
    if (!base::StringToInt(pieces[1], &value)) {
      LOG(ERROR) << "Error parsing the file: " << path;
      return false;
    }
    (*counters)[pieces[0]] = value;
  }
  return true;
}

}  // namespace

bool ParseFirmwareResetContents(const std::string& contents,
                                const std::string& path,
                                FirmwareResetStats* stats) {
  std::map<std::string, int32_t> counters;
  if (!ReadCounters(contents, path, &counters)) {
    LOG(WARNING) << "Unable to parse the metrics in file: " << path;
    return false;
  }
  if (!counters.count(kCrash) || !counters.count(kWarmReset) ||
      !counters.count(kColdReset)) {
    LOG(WARNING) << "Invalid firmware reset stats";
    return false;
  }
  stats->fw_crash_counter = counters[kCrash];
  stats->fw_warm_reset_counter = counters[kWarmReset];
  stats->fw_cold_reset_counter = counters[kColdReset];
  return true;
}

void ParseFirmwareResetStats(const std::string& debugfs_root,
                             bool has_auxiliary_radio,
                             std::map<std::string, FirmwareResetStats>* stats) {
  for (const char* phy : kPhys) {
    if (!has_auxiliary_radio && std::string(phy) == kAuxiliaryPhy) continue;
    const std::string path =
        debugfs_root + "/" + phy + "/ath10k/fw_reset_stats";
    std::string contents;
    if (!base::ReadFileToString(base::FilePath(path), &contents)) {
      LOG(WARNING) << "Error obtaining firmware reset stats from file: "
                   << path;
      LOG(WARNING) << "Unable to parse the metrics in file: " << path;
      continue;
    }
    FirmwareResetStats entry;
    if (!ParseFirmwareResetContents(contents, path, &entry)) continue;
    (*stats)[phy] = entry;
    VLOG(1) << "Firmware Reset Stats for " << phy << " " << kCrash << ": "
            << entry.fw_crash_counter << " " << kWarmReset << ": "
            << entry.fw_warm_reset_counter << " " << kColdReset << ": "
            << entry.fw_cold_reset_counter;
  }
}

}  // namespace ap
}  // namespace quorvane
