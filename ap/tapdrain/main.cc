// tapdrain: drains a stream (normally a named pipe that log output goes
// into) and keeps its newest bytes; each reader of the output pipe gets the
// whole kept history and then end of file. The bytes drained are counted
// into a metric every hour.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "ap/daemon/flags.h"
#include "ap/syslog/log.h"
#include "ap/syslog/syslog.h"
#include "ap/tapdrain/drain.h"
#include "ap/tapdrain/ring_buffer.h"
#include "ap/vix/metrics.h"
#include "ap/vix/sync.h"

using quorvane::ap::daemon::FlagSet;
namespace syslog = quorvane::ap::syslog;
namespace tapdrain = quorvane::ap::tapdrain;
namespace vix = quorvane::ap::vix;

int main(int argc, char** argv) {
  syslog::StartSyslog(argv[0]);
  vix::Metrics();
  // A reader that leaves early must cost it its history, not the daemon.
  signal(SIGPIPE, SIG_IGN);

  std::string input;
  std::string output;
  int64_t size = 1048576;
  FlagSet flags(argv[0]);
  flags.String("input", &input, "The pipe to read from");
  flags.String("output", &output, "The pipe to write to");
  flags.Int("size", &size, "The size of the ring buffer");
  flags.ParseOrExit(argc, argv);
  if (input.empty() || output.empty())
    SLOG_FATAL() << "You must specify both input and output paths";
  if (size < 0) SLOG_FATAL() << "Invalid ring buffer size: " << size;

  // Checked before the open, which waits for a writer, and again on what
  // was opened.
  if (vix::Error err = tapdrain::CheckInputIsPrivate(input))
    SLOG_FATAL() << "Refusing the input: " << err;
  int fd;
  do {
    fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    SLOG_FATAL() << "Error opening input: open " << input << ": "
                 << std::strerror(errno);
  if (vix::Error err = tapdrain::CheckInputIsPrivate(input, fd))
    SLOG_FATAL() << "Refusing the input: " << err;

  // Lives as long as the process: every task uses it.
  tapdrain::RingBuffer* ring =
      tapdrain::RingBuffer::Create(static_cast<size_t>(size)).release();
  if (!ring)
    SLOG_FATAL() << "Cannot allocate a ring buffer of " << size << " bytes";

  vix::StartTask([ring] {
    tapdrain::SendMetrics(
        ring,
        [](std::string_view name, int sample, int min, int max, int buckets) {
          vix::Send(name, sample, min, max, buckets);
        },
        vix::Context::Background(), vix::Clock::Real());
  });
  vix::StartTask([ring, fd, input] {
    vix::Error err = tapdrain::DrainInput(fd, input, ring);
    SLOG_FATAL() << "Error reading from input: " << err;
  });

  for (;;) {
    if (vix::Error err = tapdrain::ServeReader(output, ring))
      SLOG_FATAL() << "Failed to open output pipe: " << err;
  }
}
