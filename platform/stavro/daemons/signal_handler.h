// The daemon's signal handlers, run as message-loop tasks through
// base::SignalWatcher; a handler may ask to be removed after it ran.

#ifndef PLATFORM_STAVRO_DAEMONS_SIGNAL_HANDLER_H_
#define PLATFORM_STAVRO_DAEMONS_SIGNAL_HANDLER_H_

#include <signal.h>
#include <sys/signalfd.h>

#include <functional>
#include <memory>

#include "platform/base/signal_watcher.h"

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
  ~AsynchronousSignalHandler() override = default;

  // Starts watching on the current thread's loop.
  void Init();

  void RegisterHandler(int signal, const SignalHandler& callback) override;
  void UnregisterHandler(int signal) override;

 private:
  std::unique_ptr<base::SignalWatcher> watcher_;
};

}  // namespace stavro

#endif  // PLATFORM_STAVRO_DAEMONS_SIGNAL_HANDLER_H_
