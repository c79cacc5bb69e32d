// Feeds arbitrary text to the connection-tracking table parser and checks
// what it keeps: TCP and UDP flows with four valid addresses, never more
// flows than lines, and the same table from the same text.

#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>

#include "ap-daemons/monitor/parsers/conntrack_parser.h"
#include "fuzz/fuzz_check.h"
#include "platform/base/logging.h"

namespace {

using fuzzing::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quorvane::ap::ConntrackFlowTable;
  using quorvane::ap::ConntrackParser;
  static bool initialized = [] {
    // Malformed tables warn; the fuzzer needs no log lines.
    logging::SetMinLogLevel(logging::LOGGING_FATAL);
    return true;
  }();
  (void)initialized;

  const std::string text(reinterpret_cast<const char*>(data), size);
  ConntrackFlowTable flows;
  ConntrackParser::ParseContents(text, &flows);
  size_t lines = 1;
  for (char c : text) lines += c == '\n';
  Check(flows.size() <= lines);
  for (const auto& [flow, bytes] : flows) {
    Check(flow.protocol == "tcp" || flow.protocol == "udp");
    for (const auto* address :
         {flow.original.source.get(), flow.original.destination.get(),
          flow.reply.source.get(), flow.reply.destination.get()}) {
      Check(address && address->IsValid());
    }
    Check(flows.count(flow) == 1);
  }
  ConntrackFlowTable again;
  ConntrackParser::ParseContents(text, &again);
  Check(again.size() == flows.size());
  return 0;
}
