#include "platform/base/signal_watcher.h"

#include <signal.h>

#include <memory>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/base/test_message_loop.h"

namespace base {
namespace {

using ::testing::ElementsAre;

bool IsBlocked(int signal) {
  sigset_t current;
  pthread_sigmask(SIG_BLOCK, nullptr, &current);
  return sigismember(&current, signal) == 1;
}

TEST(SignalWatcherTest, SignalsArriveAsTasksAndMaskIsRestored) {
  TestMessageLoop loop;
  std::vector<int> got;
  {
    auto watcher = std::make_unique<SignalWatcher>();
    watcher->RegisterHandler(SIGUSR1, [&](const signalfd_siginfo& info) {
      got.push_back(static_cast<int>(info.ssi_signo));
    });
    watcher->RegisterHandler(SIGHUP, [&](const signalfd_siginfo& info) {
      got.push_back(static_cast<int>(info.ssi_signo));
      watcher->UnregisterHandler(SIGHUP);
    });
    EXPECT_TRUE(IsBlocked(SIGUSR1));
    EXPECT_TRUE(IsBlocked(SIGHUP));

    raise(SIGUSR1);
    EXPECT_TRUE(got.empty()) << "delivered only through the loop";
    loop.RunUntilIdle();
    raise(SIGHUP);
    loop.RunUntilIdle();
    EXPECT_THAT(got, ElementsAre(SIGUSR1, SIGHUP));
    EXPECT_FALSE(IsBlocked(SIGHUP));

    // Replacing a handler keeps the signal watched.
    watcher->RegisterHandler(SIGUSR1, [&](const signalfd_siginfo&) {
      got.push_back(-1);
      watcher.reset();  // Destroying the watcher from its handler is fine.
    });
    raise(SIGUSR1);
    loop.RunUntilIdle();
    EXPECT_THAT(got, ElementsAre(SIGUSR1, SIGHUP, -1));
  }
  EXPECT_FALSE(IsBlocked(SIGUSR1));
}

}  // namespace
}  // namespace base
