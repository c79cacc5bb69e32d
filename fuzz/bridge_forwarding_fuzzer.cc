// Feeds arbitrary bytes to the bridge forwarding-table reader: whole
// 16-byte records only, one entry per record not marked local, each with
// that record's address and port byte.

#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ap-daemons/monitor/parsers/mesh_stats_parser.h"
#include "fuzz/fuzz_check.h"

namespace {

using fuzzing::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quorvane::ap::BridgeForwardingEntry;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::vector<BridgeForwardingEntry> entries;
  const bool ok =
      quorvane::ap::ParseBridgeForwardingTableBytes(bytes, &entries);
  Check(ok == (size % 16 == 0));
  if (!ok) {
    Check(entries.empty());
    return 0;
  }
  size_t learnt = 0;
  for (size_t offset = 0; offset < size; offset += 16) {
    if (data[offset + 7] != 0) continue;
    Check(learnt < entries.size());
    const BridgeForwardingEntry& entry = entries[learnt++];
    Check(entry.port_number == data[offset + 6]);
    Check(entry.mac_address.address().GetLength() == 6);
    Check(memcmp(entry.mac_address.address().GetConstData(), data + offset,
                 6) == 0);
  }
  Check(learnt == entries.size());
  return 0;
}
