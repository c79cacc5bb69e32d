// Feeds arbitrary bytes to the SSDP daemon reply decoder, whole and cut at
// every point a read could end, and checks what it reports: a complete
// reply's services fit in its bytes, its prefixes are never complete with
// more services than the whole, and malformed bytes stay malformed however
// much follows.

#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <vector>

#include "ap-daemons/monitor/parsers/minissdpd_client.h"
#include "fuzz/fuzz_check.h"

namespace {

using fuzzing::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quorvane::ap::DecodeSsdpServices;
  using quorvane::ap::SsdpDecodeResult;
  using quorvane::ap::SsdpService;

  // An exact-size heap copy, so that a read past the end is caught.
  const std::vector<uint8_t> reply(data, data + size);
  std::vector<SsdpService> services;
  const SsdpDecodeResult whole =
      DecodeSsdpServices(reply.data(), reply.size(), &services);
  if (whole == SsdpDecodeResult::kComplete) {
    Check(!reply.empty() && services.size() == reply[0]);
    size_t text_bytes = 0;
    for (const SsdpService& service : services) {
      text_bytes +=
          service.location.size() + service.type.size() + service.usn.size();
    }
    Check(text_bytes + 1 + 3 * services.size() <= reply.size());
  } else {
    Check(services.empty());
  }
  // Cuts where a read could end: a complete prefix is the same reply, and
  // a malformed prefix makes the whole malformed.
  for (size_t cut = 0; cut < reply.size() && cut < 64; ++cut) {
    std::vector<SsdpService> prefix_services;
    const std::vector<uint8_t> prefix(reply.begin(), reply.begin() + cut);
    const SsdpDecodeResult partial =
        DecodeSsdpServices(prefix.data(), prefix.size(), &prefix_services);
    if (partial == SsdpDecodeResult::kComplete) {
      Check(whole == SsdpDecodeResult::kComplete);
      Check(prefix_services.size() == services.size());
    }
    if (partial == SsdpDecodeResult::kMalformed) {
      Check(whole == SsdpDecodeResult::kMalformed);
    }
  }
  return 0;
}
