#include "ap-daemons/reflector/readable_watcher.h"

#include <utility>

#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

ReadableWatcher::ReadableWatcher(int fd, Callback callback)
    : fd_(fd),
      callback_(std::move(callback)),
      loop_(base::MessageLoop::current()) {
  CHECK(loop_) << "ReadableWatcher needs a message loop";
  watch_ = loop_->WatchFileDescriptor(fd_, /*persistent=*/true,
                                      base::MessageLoop::kRead,
                                      [this] { OnReadable(); });
}

ReadableWatcher::~ReadableWatcher() {
  if (watch_ != base::MessageLoop::kNullWatchId) loop_->CancelWatch(watch_);
}

void ReadableWatcher::OnReadable() { callback_(fd_); }

}  // namespace ap
}  // namespace quorvane
