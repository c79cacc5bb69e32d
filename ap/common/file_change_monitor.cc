#include "ap/common/file_change_monitor.h"

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

FileChangeMonitor::FileChangeMonitor(const std::string& file,
                                     base::RepeatingClosure callback)
    : file_(file), callback_(std::move(callback)) {
  inotify_fd_ = inotify_init1(IN_CLOEXEC);
  PCHECK(inotify_fd_ >= 0) << "inotify_init1";

  // A file that does not exist yet, or that is replaced, appears in its
  // directory: by creation, or by a rename onto its name (atomic
  // replacement). A missing directory means no such events are ever seen.
  std::string directory = std::filesystem::path(file_).parent_path().string();
  if (directory.empty()) directory = ".";
  inotify_add_watch(inotify_fd_, directory.c_str(), IN_CREATE | IN_MOVED_TO);
  AddFileWatch();

  base::MessageLoop* loop = base::MessageLoop::current();
  CHECK(loop) << "FileChangeMonitor needs a message loop";
  watcher_ = loop->WatchFileDescriptor(
      inotify_fd_, /*persistent=*/true, base::MessageLoop::kRead,
      base::BindWeak(weak_factory_.GetWeakPtr(),
                     &FileChangeMonitor::OnFileCanReadWithoutBlocking,
                     inotify_fd_));
  CHECK(watcher_ != base::MessageLoop::kNullWatchId)
      << "Failed to watch the inotify descriptor of " << file_;
}

FileChangeMonitor::~FileChangeMonitor() {
  base::MessageLoop* loop = base::MessageLoop::current();
  if (loop && watcher_ != base::MessageLoop::kNullWatchId)
    loop->CancelWatch(watcher_);
  if (inotify_fd_ >= 0) close(inotify_fd_);
}

void FileChangeMonitor::AddFileWatch() {
  inotify_add_watch(inotify_fd_, file_.c_str(), IN_MODIFY);
}

void FileChangeMonitor::OnFileCanReadWithoutBlocking(int fd) {
  int pending = 0;
  int result;
  do {
    result = ioctl(fd, FIONREAD, &pending);
  } while (result < 0 && errno == EINTR);
  if (result != 0 || pending < 0) {
    LOG(WARNING) << "Failed to retrieve buffer size";
    return;
  }

  std::vector<char> buffer(static_cast<size_t>(pending), 0);
  ssize_t bytes_read;
  do {
    bytes_read = read(fd, buffer.data(), buffer.size());
  } while (bytes_read < 0 && errno == EINTR);
  if (bytes_read < 0) {
    LOG(WARNING) << "read() failed.  Returned: " << bytes_read;
    return;
  }
  if (bytes_read == 0) return;

  const std::string base_name =
      std::filesystem::path(file_).filename().string();
  bool changed = false;
  size_t i = 0;
  while (i + sizeof(inotify_event) <= static_cast<size_t>(bytes_read)) {
    inotify_event event;
    memcpy(&event, buffer.data() + i, sizeof(event));
    const size_t event_size = sizeof(inotify_event) + event.len;
    CHECK(i + event_size <= static_cast<size_t>(bytes_read));
    if (event.mask & (IN_MODIFY | IN_IGNORED)) {
      changed = true;
    } else if ((event.mask & (IN_CREATE | IN_MOVED_TO)) && event.len > 0) {
      // The name field is NUL-padded to its length.
      const char* name = buffer.data() + i + sizeof(inotify_event);
      if (base_name == std::string(name, strnlen(name, event.len))) {
        changed = true;
        // The file under this name is a new inode: watch that one.
        AddFileWatch();
      }
    }
    i += event_size;
  }
  if (changed) {
    // The callback may destroy this monitor.
    base::RepeatingClosure callback = callback_;
    callback();
  }
}

void FileChangeMonitor::OnFileCanWriteWithoutBlocking(int /*fd*/) {}

}  // namespace ap
}  // namespace quorvane
