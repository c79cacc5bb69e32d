// Feeds arbitrary bytes to statview as the metrics library's event file.
// Checks: a dump that succeeds printed one line per record, none of them
// holding a zero byte; a dump that stops says why and printed only whole
// lines.

#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>

#include "ap/tools/statview/dumper.h"
#include "fuzz/fuzz_check.h"

namespace {

using fuzzing::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int fd = memfd_create("vix-events", MFD_CLOEXEC);
  Check(fd >= 0);
  Check(ftruncate(fd, 0) == 0);
  Check(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  // A path of its own, so that every dump reads from the start.
  quorvane::ap::statview::VixEvents events("/proc/self/fd/" +
                                           std::to_string(fd));
  std::ostringstream out;
  std::string error;
  bool ok = events.Dump(out, &error);
  const std::string text = out.str();
  Check(ok == error.empty());
  Check(text.empty() || text.back() == '\n');
  Check(text.find('\0') == std::string::npos);
  // Every record takes at least its 4-byte length.
  Check(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) <=
        size / 4);
  return 0;
}
