#include "ap/tapdrain/drain.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace quorvane {
namespace ap {
namespace tapdrain {

namespace {

vix::Error SystemError(const std::string& operation, const std::string& path) {
  return vix::Error(operation + " " + path + ": " + std::strerror(errno));
}

// Writes to a reader of the output pipe (non-blocking) until |deadline|;
// after a failure or the deadline every later write is dropped.
class PipeWriter {
 public:
  PipeWriter(int fd, std::chrono::steady_clock::time_point deadline)
      : fd_(fd), deadline_(deadline) {}

  void Write(const uint8_t* data, size_t length) {
    while (length > 0 && !failed_) {
      ssize_t written = write(fd_, data, length);
      if (written > 0) {
        data += written;
        length -= static_cast<size_t>(written);
      } else if (written < 0 && errno == EAGAIN) {
        WaitWritable();
      } else if (written < 0 && errno == EINTR) {
        continue;
      } else {
        failed_ = true;  // EPIPE: the reader has gone.
      }
    }
  }

 private:
  void WaitWritable() {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failed_ = true;
      return;
    }
    pollfd pfd{fd_, POLLOUT, 0};
    poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
  }

  const int fd_;
  const std::chrono::steady_clock::time_point deadline_;
  bool failed_ = false;
};

}  // namespace

vix::Error CheckInputIsPrivate(const std::string& path, int fd) {
  struct stat st;
  if ((fd >= 0 ? fstat(fd, &st) : stat(path.c_str(), &st)) != 0) {
    // A path that is not there yet is for the open to report.
    if (fd < 0 && errno == ENOENT) return vix::Error();
    return SystemError("stat", path);
  }
  if ((st.st_mode & 077) == 0) return vix::Error();
  char mode[8];
  std::snprintf(mode, sizeof(mode), "%04o", st.st_mode & 07777);
  return vix::Error(path + " can be opened by other users (mode " + mode +
                    "); it must be its owner's alone (0600)");
}

vix::Error DrainInput(int fd, const std::string& path, RingBuffer* ring) {
  uint8_t buffer[4096];
  for (;;) {
    ssize_t count = read(fd, buffer, sizeof(buffer));
    if (count > 0) {
      ring->Append(buffer, static_cast<size_t>(count));
    } else if (count == 0) {
      return vix::Error("EOF");
    } else if (errno != EINTR) {
      return SystemError("read", path);
    }
  }
}

vix::Error OpenOutputPipe(const std::string& path, int* fd) {
  if (std::remove(path.c_str()) != 0 && errno != ENOENT)
    return vix::Error("removing output pipe: " + SystemError("remove", path));
  // The history is the node's whole syslog: for root alone.
  if (mkfifo(path.c_str(), 0600) != 0)
    return vix::Error("creating output pipe: " + SystemError("mkfifo", path));
  int opened;
  do {
    opened = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) return SystemError("open", path);
  *fd = opened;
  return vix::Error();
}

vix::Error ServeReader(const std::string& path, RingBuffer* ring,
                       vix::Duration timeout) {
  int fd = -1;
  if (vix::Error err = OpenOutputPipe(path, &fd)) return err;
  // Non-blocking from here: the wait for a slow reader is bounded by the
  // deadline instead.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  PipeWriter writer(fd, std::chrono::steady_clock::now() + timeout);
  ring->WriteTo([&writer](const uint8_t* data, size_t length) {
    writer.Write(data, length);
  });
  unlink(path.c_str());
  close(fd);
  return vix::Error();
}

void SendMetrics(RingBuffer* ring, const MetricSender& send,
                 const vix::Context& ctx, vix::Clock* clock) {
  for (;;) {
    uint64_t start = ring->TotalBytesWritten();
    vix::Timer hour(kMetricsInterval, clock);
    if (vix::Select(vix::Recv(hour.C()), vix::Recv(ctx.Done())) == 1) return;
    uint64_t count = ring->TotalBytesWritten() - start;
    // Far above the histogram's largest bucket already; never a negative
    // sample.
    int sample = count > INT_MAX ? INT_MAX : static_cast<int>(count);
    send(kBytesWrittenMetric, sample, kBytesWrittenMin, kBytesWrittenMax,
         kBytesWrittenBuckets);
  }
}

}  // namespace tapdrain
}  // namespace ap
}  // namespace quorvane
