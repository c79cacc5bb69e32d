// Delivers signals as tasks on the current message loop through a signalfd:
// a watched signal is blocked for the thread and read from the descriptor, so
// handlers run as ordinary tasks and may do anything.

#ifndef PLATFORM_BASE_SIGNAL_WATCHER_H_
#define PLATFORM_BASE_SIGNAL_WATCHER_H_

#include <signal.h>
#include <sys/signalfd.h>

#include <map>

#include "platform/base/callback.h"
#include "platform/base/message_loop.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/weak_ptr.h"

namespace base {

class SignalWatcher {
 public:
  using Handler = RepeatingCallback<void(const signalfd_siginfo&)>;

  SignalWatcher();
  // Stops watching and gives every signal back its earlier blocked state.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Calls `handler` on the loop each time `signal` arrives; replaces an
  // earlier handler of the same signal.
  void RegisterHandler(int signal, Handler handler);
  void UnregisterHandler(int signal);

 private:
  void UpdateSignalFd();
  void OnReadable();

  struct Entry {
    Handler handler;
    bool was_blocked;
  };
  std::map<int, Entry> handlers_;
  ScopedFD fd_;
  MessageLoop::WatchId watch_id_ = MessageLoop::kNullWatchId;
  WeakPtrFactory<SignalWatcher> weak_factory_{this};
};

}  // namespace base

#endif  // PLATFORM_BASE_SIGNAL_WATCHER_H_
