#include "platform/base/signal_watcher.h"

#include <errno.h>
#include <unistd.h>

#include "platform/base/eintr_wrapper.h"
#include "platform/base/logging.h"

namespace base {

SignalWatcher::SignalWatcher() = default;

SignalWatcher::~SignalWatcher() {
  if (watch_id_ != MessageLoop::kNullWatchId) {
    if (MessageLoop* loop = MessageLoop::current())
      loop->CancelWatch(watch_id_);
  }
  while (!handlers_.empty()) UnregisterHandler(handlers_.begin()->first);
}

void SignalWatcher::RegisterHandler(int signal, Handler handler) {
  auto it = handlers_.find(signal);
  if (it != handlers_.end()) {
    it->second.handler = std::move(handler);
    return;
  }
  sigset_t one, old;
  sigemptyset(&one);
  sigaddset(&one, signal);
  PCHECK(pthread_sigmask(SIG_BLOCK, &one, &old) == 0);
  handlers_[signal] = Entry{std::move(handler), sigismember(&old, signal) == 1};
  UpdateSignalFd();
}

void SignalWatcher::UnregisterHandler(int signal) {
  auto it = handlers_.find(signal);
  if (it == handlers_.end()) return;
  bool was_blocked = it->second.was_blocked;
  handlers_.erase(it);
  UpdateSignalFd();
  if (!was_blocked) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  }
}

void SignalWatcher::UpdateSignalFd() {
  sigset_t mask;
  sigemptyset(&mask);
  for (const auto& entry : handlers_) sigaddset(&mask, entry.first);
  int fd = signalfd(fd_.is_valid() ? fd_.get() : -1, &mask,
                    SFD_NONBLOCK | SFD_CLOEXEC);
  PCHECK(fd >= 0) << "signalfd";
  if (!fd_.is_valid()) fd_.reset(fd);
  if (watch_id_ == MessageLoop::kNullWatchId) {
    MessageLoop* loop = MessageLoop::current();
    CHECK(loop) << "signals are delivered through a message loop";
    WeakPtr<SignalWatcher> weak = weak_factory_.GetWeakPtr();
    watch_id_ =
        loop->WatchFileDescriptor(fd_.get(), true, MessageLoop::kRead, [weak] {
          if (weak) weak->OnReadable();
        });
    CHECK_NE(watch_id_, MessageLoop::kNullWatchId);
  }
}

void SignalWatcher::OnReadable() {
  WeakPtr<SignalWatcher> weak = weak_factory_.GetWeakPtr();
  for (;;) {
    signalfd_siginfo info;
    ssize_t n = HANDLE_EINTR(read(fd_.get(), &info, sizeof(info)));
    if (n != static_cast<ssize_t>(sizeof(info))) {
      if (n < 0 && errno != EAGAIN) PLOG(ERROR) << "read signalfd";
      return;
    }
    auto it = handlers_.find(static_cast<int>(info.ssi_signo));
    if (it == handlers_.end()) continue;
    // A copy: the handler may unregister itself or destroy this watcher.
    Handler handler = it->second.handler;
    handler(info);
    if (!weak) return;
  }
}

}  // namespace base
