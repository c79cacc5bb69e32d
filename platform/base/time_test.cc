#include "platform/base/time.h"

#include "gtest/gtest.h"
#include "platform/base/clock.h"

namespace base {
namespace {

TEST(TimeDeltaTest, FactoriesConversionsAndArithmetic) {
  EXPECT_EQ(TimeDelta::Seconds(86400), TimeDelta::Days(1));
  EXPECT_EQ(TimeDelta::Minutes(90), TimeDelta::Hours(1) * 3 / 2);
  EXPECT_EQ(1500, TimeDelta::Microseconds(1500999).InMilliseconds());
  EXPECT_EQ(1501, TimeDelta::Microseconds(1500001).InMillisecondsRoundedUp());
  EXPECT_EQ(1, TimeDelta::Milliseconds(1999).InSeconds());
  EXPECT_EQ(2, TimeDelta::Hours(49).InDays());
  EXPECT_DOUBLE_EQ(0.25, TimeDelta::Milliseconds(250).InSecondsF());
  EXPECT_EQ(3, TimeDelta::Seconds(7) / TimeDelta::Seconds(2));
  EXPECT_EQ(TimeDelta::Seconds(1),
            TimeDelta::Seconds(7) % TimeDelta::Seconds(2));
  EXPECT_TRUE((TimeDelta::Seconds(1) - TimeDelta::Seconds(2)).is_negative());
  EXPECT_LT(TimeDelta::Days(10000), TimeDelta::Max());
  timespec ts = TimeDelta::Milliseconds(-1500).ToTimeSpec();
  EXPECT_EQ(-2, ts.tv_sec);
  EXPECT_EQ(500000000, ts.tv_nsec);
  EXPECT_EQ(TimeDelta::Milliseconds(-1500), TimeDelta::FromTimeSpec(ts));
}

TEST(TimeTest, TimeTAndEpochConversions) {
  EXPECT_EQ(0, Time::UnixEpoch().ToTimeT());
  EXPECT_EQ(1700000000, Time::FromTimeT(1700000000).ToTimeT());
  EXPECT_EQ(
      1700000000,
      (Time::FromTimeT(1700000000) + TimeDelta::Milliseconds(999)).ToTimeT());
  EXPECT_EQ(-1, (Time::UnixEpoch() - TimeDelta::Milliseconds(1)).ToTimeT());
  EXPECT_EQ(1700000000123, Time::FromMillisecondsSinceUnixEpoch(1700000000123)
                               .ToMillisecondsSinceUnixEpoch());
  Time now = Time::Now();
  EXPECT_GT(now, Time::FromTimeT(1600000000));
  EXPECT_EQ(now, Time::FromTimeSpec(now.ToTimeSpec()));
  EXPECT_EQ(TimeDelta::Hours(1), Time::FromTimeT(3600) - Time::UnixEpoch());
}

TEST(ClockTest, DefaultAndTestClocks) {
  Clock* clock = DefaultClock();
  EXPECT_EQ(clock, DefaultClock());
  TimeTicks a = clock->NowTicks();
  EXPECT_LE(a, TimeTicks::Now());
  EXPECT_LT((clock->Now() - Time::Now()).InSeconds(), 2);

  SimpleTestClock test;
  Time t0 = test.Now();
  TimeTicks k0 = test.NowTicks();
  test.Advance(TimeDelta::Hours(2));
  EXPECT_EQ(TimeDelta::Hours(2), test.Now() - t0);
  EXPECT_EQ(TimeDelta::Hours(2), test.NowTicks() - k0);
  test.SetNow(Time::FromTimeT(0));
  EXPECT_EQ(Time::UnixEpoch(), test.Now());
  EXPECT_EQ(TimeDelta::Hours(2), test.NowTicks() - k0)
      << "setting the wall clock leaves the monotonic one alone";
}

}  // namespace
}  // namespace base
