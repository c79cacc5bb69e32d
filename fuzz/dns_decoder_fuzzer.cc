// Feeds arbitrary bytes to the DNS decoder. Whatever decodes must encode,
// and decoding that encoding must give the same packet, all records
// included; encoding it again must give the same bytes.

#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ap/dns/dns.h"
#include "fuzz/fuzz_check.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {
namespace dns {
namespace {

using fuzzing::Check;

bool SameRecords(const std::vector<Record>& a, const std::vector<Record>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!Equals(a[i], b[i])) return false;
  }
  return true;
}

void CheckRoundTrip(const std::string& message) {
  Packet first;
  std::string error;
  if (!Decode(message, &first, &error)) {
    Check(!error.empty() && error.size() < 4096);
    return;
  }
  for (const auto* records :
       {&first.answers, &first.authority_records, &first.additional_records}) {
    for (const Record& record : *records) {
      Check(NameToString(record.name).size() <= kMaxNameLength);
    }
  }
  GetMaxPayloadSize(first, 512);

  std::string encoded;
  Check(Encode(first, &encoded, &error));
  Packet second;
  Check(Decode(encoded, &second, &error));
  Check(Equals(first, second) && Equals(second, first));
  Check(SameRecords(first.answers, second.answers));
  Check(SameRecords(first.authority_records, second.authority_records));
  Check(SameRecords(first.additional_records, second.additional_records));
  std::string again;
  Check(Encode(second, &again, &error));
  Check(again == encoded);

  if (!first.is_truncated) {
    // A local answer to whatever arrived decodes too.
    std::optional<Packet> answer = NewResponseWithAnswer(first, "\x0a\0\0\x01");
    if (answer) {
      Packet decoded;
      Check(Decode(answer->raw, &decoded, &error));
      Check(decoded.answers.size() == 1);
    }
  }
}

}  // namespace
}  // namespace dns
}  // namespace ap
}  // namespace quorvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool initialized = [] {
    logging::SetMinLogLevel(logging::LOGGING_FATAL);
    return true;
  }();
  (void)initialized;
  // An exact-size heap copy, so that a read past the end is caught.
  quorvane::ap::dns::CheckRoundTrip(
      std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
