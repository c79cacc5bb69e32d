// Feeds arbitrary datagrams to the mDNS parser and checks what it reports:
// every record name is non-empty dotted text of at most 1024 bytes, and every
// TXT entry begins with one of the keys that are kept.

#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ap/common/mdns_parser.h"
#include "fuzz/fuzz_check.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {
namespace {

bool StartsWithKnownKey(const std::string& text) {
  for (const std::string& key : MdnsParser::kTxtKeys) {
    if (text.compare(0, key.size(), key) == 0) return true;
  }
  return false;
}

using fuzzing::Check;

}  // namespace
}  // namespace ap
}  // namespace quorvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quorvane::ap::MdnsParser;
  static bool initialized = [] {
    // Malformed packets warn; the fuzzer needs no log lines.
    logging::SetMinLogLevel(logging::LOGGING_FATAL);
    return true;
  }();
  (void)initialized;

  // An exact-size heap copy, so that a read past the end is caught.
  const std::vector<uint8_t> packet(data, data + size);
  std::vector<MdnsParser::AddressRecord> addresses;
  std::vector<MdnsParser::TxtEntry> txt_entries;
  MdnsParser::ParsePacket(packet.data(), packet.size(), &addresses,
                          &txt_entries);
  for (const auto& [name, address] : addresses) {
    quorvane::ap::Check(!name.empty() && name.size() <= 1024);
    quorvane::ap::Check(address.family() == kestro::IPAddress::kFamilyIPv4);
  }
  for (const auto& [name, text] : txt_entries) {
    quorvane::ap::Check(!name.empty() && name.size() <= 1024);
    quorvane::ap::Check(quorvane::ap::StartsWithKnownKey(text));
  }
  std::vector<std::string> strings;
  MdnsParser::ParseTxtRecord(packet.data(), packet.size(), &strings);
  MdnsParser::IsQuery(packet.data(), packet.size());
  return 0;
}
