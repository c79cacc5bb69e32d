#include "platform/stavro/daemons/signal_handler.h"

#include "platform/base/logging.h"

namespace stavro {

void AsynchronousSignalHandler::Init() {
  CHECK(!watcher_) << "Signal handler initialised twice";
  watcher_ = std::make_unique<base::SignalWatcher>();
}

void AsynchronousSignalHandler::RegisterHandler(int signal,
                                                const SignalHandler& callback) {
  CHECK(watcher_) << "Init() first";
  base::SignalWatcher* watcher = watcher_.get();
  watcher_->RegisterHandler(
      signal, [watcher, signal, callback](const signalfd_siginfo& info) {
        // The watcher runs a copy of this handler, so removing it here is
        // safe.
        if (callback(info)) watcher->UnregisterHandler(signal);
      });
}

void AsynchronousSignalHandler::UnregisterHandler(int signal) {
  if (watcher_) watcher_->UnregisterHandler(signal);
}

}  // namespace stavro
