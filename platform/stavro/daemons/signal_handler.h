// Signals delivered as message-loop events through a signalfd: a registered
// signal is blocked for the thread (and the threads it starts later) and its
// handler runs as a loop task.

#ifndef PLATFORM_STAVRO_DAEMONS_SIGNAL_HANDLER_H_
#define PLATFORM_STAVRO_DAEMONS_SIGNAL_HANDLER_H_

#include <signal.h>
#include <sys/signalfd.h>

#include <functional>
#include <map>

#include "platform/base/message_loop.h"

namespace stavro {

// What a daemon offers to register signal handlers on its loop.
class AsynchronousSignalHandlerInterface {
 public:
  // Returns true to unregister itself after this signal.
  using SignalHandler = std::function<bool(const struct signalfd_siginfo&)>;

  virtual ~AsynchronousSignalHandlerInterface() = default;
  virtual void RegisterHandler(int signal, const SignalHandler& callback) = 0;
  virtual void UnregisterHandler(int signal) = 0;
};

class AsynchronousSignalHandler : public AsynchronousSignalHandlerInterface {
 public:
  AsynchronousSignalHandler() = default;
  AsynchronousSignalHandler(const AsynchronousSignalHandler&) = delete;
  AsynchronousSignalHandler& operator=(const AsynchronousSignalHandler&) =
      delete;
  // Unblocks the signals it blocked.
  ~AsynchronousSignalHandler() override;

  // Starts watching on the current thread's loop.
  void Init();

  void RegisterHandler(int signal, const SignalHandler& callback) override;
  void UnregisterHandler(int signal) override;

 private:
  void OnReadable();
  void UpdateSignals();

  base::MessageLoop* loop_ = nullptr;
  int fd_ = -1;
  base::MessageLoop::WatchId watch_ = base::MessageLoop::kNullWatchId;
  sigset_t blocked_;
  std::map<int, SignalHandler> handlers_;
};

}  // namespace stavro

#endif  // PLATFORM_STAVRO_DAEMONS_SIGNAL_HANDLER_H_
