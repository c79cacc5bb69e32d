#include "platform/stavro/daemons/signal_handler.h"

#include <errno.h>
#include <unistd.h>

#include "platform/base/logging.h"

namespace stavro {

AsynchronousSignalHandler::~AsynchronousSignalHandler() {
  if (watch_) loop_->CancelWatch(watch_);
  if (fd_ >= 0) {
    close(fd_);
    pthread_sigmask(SIG_UNBLOCK, &blocked_, nullptr);
  }
}

void AsynchronousSignalHandler::Init() {
  CHECK_LT(fd_, 0) << "Signal handler initialised twice";
  loop_ = base::MessageLoop::current();
  CHECK(loop_) << "The signal handler needs a message loop";
  sigemptyset(&blocked_);
  fd_ = signalfd(-1, &blocked_, SFD_CLOEXEC | SFD_NONBLOCK);
  PCHECK(fd_ >= 0) << "signalfd";
  watch_ = loop_->WatchFileDescriptor(fd_, true, base::MessageLoop::kRead,
                                      [this] { OnReadable(); });
}

void AsynchronousSignalHandler::RegisterHandler(int signal,
                                                const SignalHandler& callback) {
  CHECK_GE(fd_, 0) << "Init() first";
  handlers_[signal] = callback;
  sigaddset(&blocked_, signal);
  UpdateSignals();
}

void AsynchronousSignalHandler::UnregisterHandler(int signal) {
  if (!handlers_.erase(signal)) return;
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  sigdelset(&blocked_, signal);
  UpdateSignals();
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

void AsynchronousSignalHandler::UpdateSignals() {
  PCHECK(pthread_sigmask(SIG_BLOCK, &blocked_, nullptr) == 0);
  PCHECK(signalfd(fd_, &blocked_, SFD_CLOEXEC | SFD_NONBLOCK) == fd_);
}

void AsynchronousSignalHandler::OnReadable() {
  struct signalfd_siginfo info;
  for (;;) {
    ssize_t n = read(fd_, &info, sizeof(info));
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof(info))) return;
    int signal = static_cast<int>(info.ssi_signo);
    auto it = handlers_.find(signal);
    if (it == handlers_.end()) continue;
    SignalHandler handler = it->second;  // may unregister itself
    if (handler(info)) UnregisterHandler(signal);
  }
}

}  // namespace stavro
