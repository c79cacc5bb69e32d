// Feeds arbitrary text to the reader of a mesh destination's path
// statistics: it must never crash, must report success exactly when it set
// a field, and must set only the four statistics fields.

#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>

#include "ap-daemons/monitor/parsers/mesh_stats_parser.h"
#include "fuzz/fuzz_check.h"
#include "platform/base/logging.h"

namespace {

using fuzzing::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using harrowgate::proto::MeshStats;
  static bool initialized = [] {
    // Malformed lines log errors; the fuzzer needs no log lines.
    logging::SetMinLogLevel(logging::LOGGING_FATAL);
    return true;
  }();
  (void)initialized;

  const std::string text(reinterpret_cast<const char*>(data), size);
  MeshStats::MeshRoutingTableEntry entry;
  const bool ok = quorvane::ap::ParseMeshPathStatsText(text, "fuzz", &entry);
  const bool any = entry.has_average_queue_depth() || entry.has_hop_count() ||
                   entry.has_path_change_count() ||
                   entry.has_number_of_samples();
  Check(ok == any);
  Check(!entry.has_destination_shmac() && !entry.has_next_hop_shmac() &&
        !entry.has_overall_path_link_metric());
  MeshStats::MeshRoutingTableEntry again;
  quorvane::ap::ParseMeshPathStatsText(text, "fuzz", &again);
  Check(again.SerializeAsString() == entry.SerializeAsString());
  return 0;
}
