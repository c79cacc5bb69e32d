// The tasks of tapdrain around its ring buffer: draining the input into it,
// handing its history to each reader of the output pipe, and the hourly
// count of bytes drained.

#ifndef AP_TAPDRAIN_DRAIN_H_
#define AP_TAPDRAIN_DRAIN_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "ap/tapdrain/ring_buffer.h"
#include "ap/vix/clock.h"
#include "ap/vix/context.h"
#include "ap/vix/error.h"

namespace quorvane {
namespace ap {
namespace tapdrain {

constexpr char kBytesWrittenMetric[] =
    "AccessPoint.Debug.LogBytesWritten_1hour";
constexpr int kBytesWrittenMin = 0;
constexpr int kBytesWrittenMax = 1 << 30;
constexpr int kBytesWrittenBuckets = 50;
constexpr vix::Duration kMetricsInterval = std::chrono::hours(1);

// How long one reader of the output pipe may take to receive the whole
// history. Input waits while a reader is served, so a reader that opens the
// pipe and stops reading is given up after this rather than stalling the
// writers of the input for good.
constexpr vix::Duration kReaderTimeout = std::chrono::seconds(10);

// The input carries every line the node logs, secrets of requests among
// them: an input that users other than its owner may open (any group or
// other permission bit) is refused. Checks the open |fd| when it is not
// negative, else |path| (a missing |path| is no error here: opening it
// reports that).
vix::Error CheckInputIsPrivate(const std::string& path, int fd = -1);

// Reads |fd| (opened from |path|) in chunks of up to 4096 bytes into
// |ring| until the input ends or fails: "EOF" once every writer has closed
// it, else the read error.
vix::Error DrainInput(int fd, const std::string& path, RingBuffer* ring);

// Replaces whatever is at |path| by a new named pipe (0644 before the
// process's umask) and opens it for writing, which waits for a reader.
vix::Error OpenOutputPipe(const std::string& path, int* fd);

// Serves one reader of the output pipe at |path|: waits for it, writes it
// the history and closes the pipe. The pipe is removed before it is closed,
// so a reader that opens the path after its end of file waits for the next
// pipe rather than for this one. Failures to write (a reader that closes
// early or takes longer than |timeout|) are the reader's loss and not
// returned; an error means the pipe could not be opened.
vix::Error ServeReader(const std::string& path, RingBuffer* ring,
                       vix::Duration timeout = kReaderTimeout);

// One histogram sample: name, sample, min, max, buckets.
using MetricSender = std::function<void(std::string_view name, int sample,
                                        int min, int max, int buckets)>;

// Every hour on |clock|, sends the count of bytes appended to |ring| in
// that hour, until |ctx| ends. The first hour starts at the call.
void SendMetrics(RingBuffer* ring, const MetricSender& send,
                 const vix::Context& ctx, vix::Clock* clock);

}  // namespace tapdrain
}  // namespace ap
}  // namespace quorvane

#endif  // AP_TAPDRAIN_DRAIN_H_
