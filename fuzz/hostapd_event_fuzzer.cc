// Feeds arbitrary datagrams to the hostapd event-line parser, and checks
// that it delivers at most one event, only for an event line, with a kind
// from its table and words without surrounding white space.

#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ap-daemons/monitor/parsers/hostapd_monitor.h"
#include "fuzz/fuzz_check.h"
#include "platform/base/logging.h"

namespace {

using fuzzing::Check;

bool Trimmed(const std::string& word) {
  static const std::string kSpace = " \t\n\v\f\r";
  return word.empty() || (kSpace.find(word.front()) == std::string::npos &&
                          kSpace.find(word.back()) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quorvane::ap::HostapdEventType;
  static bool quiet = [] {
    // Unknown event names are logged; that is not what is tested here.
    logging::SetLogMessageHandler(
        [](const logging::LogRecord&) { return true; });
    return true;
  }();
  (void)quiet;
  const std::string message(reinterpret_cast<const char*>(data), size);
  // The monitor's own set, and the full set the wireless optimizer parses.
  for (auto set : {quorvane::ap::HostapdEventSet::kStation,
                   quorvane::ap::HostapdEventSet::kAll}) {
    const HostapdEventType last = set == quorvane::ap::HostapdEventSet::kAll
                                      ? HostapdEventType::kStationMonitorInfo
                                      : HostapdEventType::kStationTaxonomy;
    int events = 0;
    quorvane::ap::ParseHostapdEvent(
        message,
        [&](HostapdEventType type, const std::string& station,
            const std::vector<std::string>& arguments) {
          ++events;
          Check(type >= HostapdEventType::kStationConnected && type <= last);
          Check(Trimmed(station));
          for (const std::string& argument : arguments) {
            Check(Trimmed(argument));
          }
          Check(station.size() + arguments.size() < message.size());
        },
        set);
    Check(events <= 1);
    if (events)
      Check(message.size() > 3 && message[0] == '<' && message[2] == '>');
  }
  return 0;
}
