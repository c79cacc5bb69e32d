#ifndef AP_COMMON_FILE_CHANGE_MONITOR_H_
#define AP_COMMON_FILE_CHANGE_MONITOR_H_

#include <string>

#include "platform/base/callback.h"
#include "platform/base/message_loop.h"
#include "platform/base/weak_ptr.h"

namespace quorvane {
namespace ap {

// Runs a callback on the current message loop when one file is modified,
// created, or replaced, or when it goes away. Watches the file's directory
// (creations and renames onto the file's name) and the file itself
// (modifications, end of its watch) with inotify. Several events read at
// once give one callback. When the directory does not exist at construction,
// only an existing file's own changes are seen.
class FileChangeMonitor {
 public:
  FileChangeMonitor(const std::string& file, base::RepeatingClosure callback);
  virtual ~FileChangeMonitor();
  FileChangeMonitor(const FileChangeMonitor&) = delete;
  FileChangeMonitor& operator=(const FileChangeMonitor&) = delete;

  virtual void OnFileCanReadWithoutBlocking(int fd);
  virtual void OnFileCanWriteWithoutBlocking(int fd);

 private:
  // Watches the file's current inode for modification; fails quietly while
  // the file does not exist.
  void AddFileWatch();

  const std::string file_;
  const base::RepeatingClosure callback_;
  base::MessageLoop::WatchId watcher_ = base::MessageLoop::kNullWatchId;
  int inotify_fd_ = -1;

  base::WeakPtrFactory<FileChangeMonitor> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_COMMON_FILE_CHANGE_MONITOR_H_
