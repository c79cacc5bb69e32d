#include "platform/base/timer.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/base/test_message_loop.h"

namespace base {
namespace {

using ::testing::ElementsAre;

TEST(RepeatingTimerTest, DailyTimerFiresSevenTimesInAVirtualWeekQuickly) {
  const TimeTicks real_start = TimeTicks::Now();
  TestMessageLoop loop;
  const TimeTicks start = loop.NowTicks();
  std::vector<TimeDelta> fired_at;
  RepeatingTimer timer;
  timer.Start(TimeDelta::Hours(24),
              [&] { fired_at.push_back(loop.NowTicks() - start); });
  loop.FastForwardBy(TimeDelta::Hours(24) - TimeDelta::Microseconds(1));
  EXPECT_TRUE(fired_at.empty()) << "first run is one period after start";
  loop.FastForwardBy(TimeDelta::Days(7) - TimeDelta::Hours(24) +
                     TimeDelta::Microseconds(1));
  ASSERT_EQ(7u, fired_at.size());
  for (int i = 0; i < 7; ++i) EXPECT_EQ(TimeDelta::Days(i + 1), fired_at[i]);
  EXPECT_TRUE(timer.IsRunning());
  EXPECT_LT(TimeTicks::Now() - real_start, TimeDelta::Milliseconds(500));
}

TEST(RepeatingTimerTest, StopFromInsideTaskAndRestart) {
  TestMessageLoop loop;
  int count = 0;
  RepeatingTimer timer;
  timer.Start(TimeDelta::Seconds(10), [&] {
    if (++count == 3) timer.Stop();
  });
  loop.FastForwardBy(TimeDelta::Minutes(10));
  EXPECT_EQ(3, count);
  EXPECT_FALSE(timer.IsRunning());

  // Restarting with another period replaces the task.
  std::vector<std::string> which;
  timer.Start(TimeDelta::Seconds(1), [&] { which.push_back("old"); });
  timer.Start(TimeDelta::Seconds(5), [&] { which.push_back("new"); });
  loop.FastForwardBy(TimeDelta::Seconds(11));
  EXPECT_THAT(which, ElementsAre("new", "new"));
}

TEST(RepeatingTimerTest, TimerDestroyedByItsOwnTask) {
  TestMessageLoop loop;
  int count = 0;
  auto timer = std::make_unique<RepeatingTimer>();
  timer->Start(TimeDelta::Seconds(1), [&] {
    ++count;
    timer.reset();
  });
  loop.FastForwardBy(TimeDelta::Seconds(5));
  EXPECT_EQ(1, count);
  EXPECT_EQ(0u, loop.PendingTaskCount());
}

TEST(OneShotTimerTest, RestartBeforeFiringRunsOnceWithNewTask) {
  TestMessageLoop loop;
  const TimeTicks start = loop.NowTicks();
  std::vector<std::string> runs;
  TimeDelta ran_at;
  OneShotTimer timer;
  timer.Start(TimeDelta::Seconds(10), [&] { runs.push_back("first"); });
  loop.FastForwardBy(TimeDelta::Seconds(5));
  timer.Start(TimeDelta::Seconds(10), [&] {
    runs.push_back("second");
    ran_at = loop.NowTicks() - start;
  });
  loop.FastForwardBy(TimeDelta::Minutes(1));
  EXPECT_THAT(runs, ElementsAre("second"));
  EXPECT_EQ(TimeDelta::Seconds(15), ran_at);
  EXPECT_FALSE(timer.IsRunning());
}

TEST(OneShotTimerTest, NotRunningWhileItsTaskRunsAndCanRestartItself) {
  TestMessageLoop loop;
  OneShotTimer timer;
  std::vector<bool> running_inside;
  int runs = 0;
  std::function<void()> task = [&] {
    running_inside.push_back(timer.IsRunning());
    if (++runs < 3) timer.Start(TimeDelta::Seconds(1), task);
  };
  timer.Start(TimeDelta::Seconds(1), task);
  EXPECT_TRUE(timer.IsRunning());
  loop.FastForwardBy(TimeDelta::Seconds(10));
  EXPECT_EQ(3, runs);
  EXPECT_THAT(running_inside, ElementsAre(false, false, false));
}

TEST(OneShotTimerTest, StopResetAndDestruction) {
  TestMessageLoop loop;
  int runs = 0;
  {
    OneShotTimer timer;
    timer.Start(TimeDelta::Seconds(1), [&] { ++runs; });
    timer.Stop();
    EXPECT_FALSE(timer.IsRunning());
    timer.Start(TimeDelta::Seconds(1), [&] { ++runs; });
  }
  loop.FastForwardBy(TimeDelta::Seconds(5));
  EXPECT_EQ(0, runs);

  OneShotTimer timer;
  const TimeTicks start = loop.NowTicks();
  TimeDelta ran_at;
  timer.Start(TimeDelta::Seconds(10),
              [&] { ran_at = loop.NowTicks() - start; });
  loop.FastForwardBy(TimeDelta::Seconds(8));
  timer.Reset();
  loop.FastForwardBy(TimeDelta::Seconds(30));
  EXPECT_EQ(TimeDelta::Seconds(18), ran_at);
}

TEST(OneShotTimerTest, OutlivingTheLoopIsHarmless) {
  OneShotTimer timer;
  RepeatingTimer repeating;
  {
    TestMessageLoop loop;
    timer.Start(TimeDelta::Seconds(1), [] {});
    repeating.Start(TimeDelta::Seconds(1), [] {});
  }
  timer.Stop();
  repeating.Stop();
}

}  // namespace
}  // namespace base
