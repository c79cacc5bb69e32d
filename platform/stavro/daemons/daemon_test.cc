#include "platform/stavro/daemons/daemon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <vector>

namespace stavro {
namespace {

class TestDaemon : public Daemon {
 public:
  explicit TestDaemon(std::vector<int> signals, int init_result = 0)
      : signals_(std::move(signals)), init_result_(init_result) {}

  std::vector<std::string> events;

 protected:
  int OnInit() override {
    int result = Daemon::OnInit();
    if (result != 0) return result;
    events.push_back("init");
    if (init_result_ != 0) return init_result_;
    // Deliver the signals from inside the loop, one task each.
    for (int signal : signals_) {
      message_loop()->PostTask([signal] { kill(getpid(), signal); });
    }
    return 0;
  }
  void OnShutdown(int* exit_code) override {
    events.push_back("shutdown " + std::to_string(*exit_code));
  }
  bool OnRestart() override {
    events.push_back("restart");
    return true;
  }

 private:
  std::vector<int> signals_;
  int init_result_;
};

TEST(DaemonTest, TerminationSignalsEndRunWithZero) {
  for (int signal : {SIGTERM, SIGINT}) {
    TestDaemon daemon({SIGHUP, signal});
    EXPECT_EQ(0, daemon.Run());
    EXPECT_EQ((std::vector<std::string>{"init", "restart", "shutdown 0"}),
              daemon.events);
  }
}

TEST(DaemonTest, InitFailureAndQuitWithExitCode) {
  {
    TestDaemon failing({}, 69);
    EXPECT_EQ(69, failing.Run());
    EXPECT_EQ(std::vector<std::string>{"init"}, failing.events);
  }
  // One loop per thread: the next daemon comes after the first is gone.
  TestDaemon quitting({});
  base::MessageLoop::current()->PostTask(
      [&quitting] { quitting.QuitWithExitCode(3); });
  EXPECT_EQ(3, quitting.Run());
  EXPECT_EQ((std::vector<std::string>{"init", "shutdown 3"}), quitting.events);
}

}  // namespace
}  // namespace stavro
