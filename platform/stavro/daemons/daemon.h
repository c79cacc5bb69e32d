// The skeleton of a daemon: one message loop, signals as loop events.
// SIGTERM and SIGINT end the loop; SIGHUP asks OnRestart.
//
//   int main(int argc, char** argv) {
//     MyDaemon daemon;
//     return daemon.Run();
//   }

#ifndef PLATFORM_STAVRO_DAEMONS_DAEMON_H_
#define PLATFORM_STAVRO_DAEMONS_DAEMON_H_

#include <memory>

#include "platform/base/message_loop.h"
#include "platform/stavro/daemons/signal_handler.h"

namespace stavro {

class Daemon : public AsynchronousSignalHandlerInterface {
 public:
  // Makes the daemon's message loop, the current loop of this thread.
  Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() override;

  void RegisterHandler(int signal, const SignalHandler& callback) override;
  void UnregisterHandler(int signal) override;

  // OnInit, then the loop until Quit or a termination signal, then
  // OnShutdown. Returns the exit code: a non-zero OnInit result, or the code
  // given to QuitWithExitCode (0 by default) as OnShutdown left it.
  virtual int Run();

  // Ends the loop once the current task is done.
  void Quit();
  void QuitWithExitCode(int exit_code);

 protected:
  // Start-up; a non-zero result ends the daemon with that exit code.
  virtual int OnInit();
  // Runs after the loop ended; may change the exit code.
  virtual void OnShutdown(int* exit_code);
  // SIGHUP. Returns false when the daemon can't restart (the signal is then
  // only logged).
  virtual bool OnRestart();

  base::MessageLoop* message_loop() { return &message_loop_; }

 private:
  bool Shutdown(const struct signalfd_siginfo& info);
  bool Restart(const struct signalfd_siginfo& info);

  base::MessageLoop message_loop_;
  AsynchronousSignalHandler signal_handler_;
  int exit_code_ = 0;
};

}  // namespace stavro

#endif  // PLATFORM_STAVRO_DAEMONS_DAEMON_H_
