#include "platform/stavro/daemons/daemon.h"

#include <signal.h>

#include "platform/base/logging.h"

namespace stavro {

Daemon::Daemon() = default;

Daemon::~Daemon() = default;

void Daemon::RegisterHandler(int signal, const SignalHandler& callback) {
  signal_handler_.RegisterHandler(signal, callback);
}

void Daemon::UnregisterHandler(int signal) {
  signal_handler_.UnregisterHandler(signal);
}

int Daemon::Run() {
  int exit_code = OnInit();
  if (exit_code != 0) return exit_code;
  message_loop_.Run();
  exit_code = exit_code_;
  OnShutdown(&exit_code);
  return exit_code;
}

void Daemon::Quit() { message_loop_.Quit(); }

void Daemon::QuitWithExitCode(int exit_code) {
  exit_code_ = exit_code;
  Quit();
}

int Daemon::OnInit() {
  // A peer closing a pipe or socket early must not kill the daemon; the
  // write reports EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  signal_handler_.Init();
  RegisterHandler(
      SIGTERM, [this](const signalfd_siginfo& info) { return Shutdown(info); });
  RegisterHandler(
      SIGINT, [this](const signalfd_siginfo& info) { return Shutdown(info); });
  RegisterHandler(
      SIGHUP, [this](const signalfd_siginfo& info) { return Restart(info); });
  return 0;
}

void Daemon::OnShutdown(int* /*exit_code*/) {}

bool Daemon::OnRestart() { return false; }

bool Daemon::Shutdown(const struct signalfd_siginfo& info) {
  LOG(INFO) << "Received signal " << info.ssi_signo << ", shutting down";
  Quit();
  return true;
}

bool Daemon::Restart(const struct signalfd_siginfo& /*info*/) {
  if (!OnRestart()) LOG(WARNING) << "Restart (SIGHUP) is not supported";
  return false;
}

}  // namespace stavro
