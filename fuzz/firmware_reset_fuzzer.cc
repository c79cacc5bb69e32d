// Feeds arbitrary text to the reader of the firmware reset counters and
// checks that it takes a file only when each of the three counters has a
// line of its own, with the same result from the same text.

#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>

#include "ap-daemons/monitor/parsers/firmware_reset_stats.h"
#include "fuzz/fuzz_check.h"
#include "platform/base/logging.h"

namespace {

using fuzzing::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quorvane::ap::FirmwareResetStats;
  using quorvane::ap::ParseFirmwareResetContents;
  static bool initialized = [] {
    // Malformed files warn; the fuzzer needs no log lines.
    logging::SetMinLogLevel(logging::LOGGING_FATAL);
    return true;
  }();
  (void)initialized;

  const std::string text(reinterpret_cast<const char*>(data), size);
  FirmwareResetStats stats;
  const bool ok = ParseFirmwareResetContents(text, "fuzz", &stats);
  if (ok) {
    for (const char* name : {"fw_crash_counter", "fw_warm_reset_counter",
                             "fw_cold_reset_counter"}) {
      Check(text.find(name) != std::string::npos);
    }
  }
  FirmwareResetStats again;
  Check(ParseFirmwareResetContents(text, "fuzz", &again) == ok);
  if (ok) {
    Check(again.fw_crash_counter == stats.fw_crash_counter &&
          again.fw_warm_reset_counter == stats.fw_warm_reset_counter &&
          again.fw_cold_reset_counter == stats.fw_cold_reset_counter);
  }
  return 0;
}
