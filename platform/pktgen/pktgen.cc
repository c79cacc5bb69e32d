#include "platform/pktgen/pktgen.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "platform/base/eintr_wrapper.h"
#include "platform/base/scoped_fd.h"

namespace pktgen {

namespace {

constexpr std::string_view kResult = "Result: ";
constexpr std::string_view kStarting = "Starting";
// A device file holds its settings and a few status lines; what a run adds
// is far below this.
constexpr size_t kMaxRead = 64 * 1024;
// A line appended, the file unlinked (a change of its link count), moved or
// deleted.
constexpr uint32_t kWatched =
    IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

// What |fd| holds behind |mark| (at most kMaxRead bytes).
std::string ReadFrom(int fd, int64_t mark) {
  std::string text;
  char buffer[4096];
  while (text.size() < kMaxRead) {
    const ssize_t length = HANDLE_EINTR(pread(
        fd, buffer, sizeof(buffer), mark + static_cast<int64_t>(text.size())));
    if (length <= 0) break;
    text.append(buffer, static_cast<size_t>(length));
  }
  return text;
}

}  // namespace

int64_t RunMark(const std::string& device_file) {
  struct stat info;
  if (stat(device_file.c_str(), &info) != 0) return 0;
  return info.st_size;
}

bool HoldsRunEnd(std::string_view text) {
  bool started = false;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    // A line not yet ended may still be written.
    if (end == std::string_view::npos) return false;
    const std::string_view line = text.substr(start, end - start);
    if (line.substr(0, kResult.size()) == kResult) {
      if (line.substr(kResult.size()) == kStarting) {
        started = true;
      } else if (started) {
        return true;
      }
    }
    start = end + 1;
  }
  return false;
}

void WaitForRunEnd(const std::string& device_file, int64_t mark) {
  struct statfs filesystem;
  if (statfs(device_file.c_str(), &filesystem) != 0 ||
      filesystem.f_type == PROC_SUPER_MAGIC) {
    return;
  }
  // The kernel's run goes on without its writer; a stand-in's writer that
  // outlived its parent would wait for nothing.
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) return;
  const base::ScopedFD watcher(inotify_init1(IN_CLOEXEC));
  if (!watcher.is_valid() ||
      inotify_add_watch(watcher.get(), device_file.c_str(), kWatched) < 0) {
    return;
  }
  const base::ScopedFD file(
      HANDLE_EINTR(open(device_file.c_str(), O_RDONLY | O_CLOEXEC)));
  if (!file.is_valid()) return;
  for (;;) {
    // Read after the watch is set: a line written or an unlink in between
    // is seen here or wakes the read below. The file held open is not
    // deleted (no IN_DELETE_SELF) until it is closed: its unlink shows as a
    // change of its link count.
    struct stat info;
    if (fstat(file.get(), &info) != 0 || info.st_nlink == 0) return;
    if (HoldsRunEnd(ReadFrom(file.get(), mark))) return;
    alignas(struct inotify_event) char events[4096];
    const ssize_t length =
        HANDLE_EINTR(read(watcher.get(), events, sizeof(events)));
    if (length <= 0) return;
    for (ssize_t offset = 0; offset < length;) {
      const auto* event =
          reinterpret_cast<const struct inotify_event*>(events + offset);
      offset += sizeof(struct inotify_event) + event->len;
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) return;
    }
  }
}

}  // namespace pktgen
