// Runs a callback each time a descriptor is readable, on the current
// message loop, for as long as the watcher lives.

#ifndef AP_DAEMONS_REFLECTOR_READABLE_WATCHER_H_
#define AP_DAEMONS_REFLECTOR_READABLE_WATCHER_H_

#include <functional>

#include "platform/base/message_loop.h"

namespace quorvane {
namespace ap {

class ReadableWatcher {
 public:
  using Callback = std::function<void(int fd)>;

  // Starts watching at once.
  ReadableWatcher(int fd, Callback callback);
  ReadableWatcher(const ReadableWatcher&) = delete;
  ReadableWatcher& operator=(const ReadableWatcher&) = delete;
  virtual ~ReadableWatcher();

 protected:
  virtual void OnReadable();
  // Write readiness is never asked for.
  virtual void OnWritable() {}

 private:
  const int fd_;
  const Callback callback_;
  base::MessageLoop* loop_;
  base::MessageLoop::WatchId watch_ = base::MessageLoop::kNullWatchId;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_REFLECTOR_READABLE_WATCHER_H_
