// An injectable source of the current time. Components that look at the
// clock take a Clock* (defaulting to DefaultClock()) so that tests can hand
// them a test clock or the virtual clock of a TestMessageLoop.

#ifndef PLATFORM_BASE_CLOCK_H_
#define PLATFORM_BASE_CLOCK_H_

#include "platform/base/time.h"

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  virtual TimeTicks NowTicks() = 0;
};

// The system's clocks; lives for the whole process.
Clock* DefaultClock();

// A clock that moves only when told to. Advance moves both the wall clock and
// the monotonic clock; SetNow moves the wall clock alone, as a clock
// adjustment would.
class SimpleTestClock : public Clock {
 public:
  // Starts at the current real time.
  SimpleTestClock();

  Time Now() override { return now_; }
  TimeTicks NowTicks() override { return ticks_; }

  void SetNow(Time now) { now_ = now; }
  void SetNowTicks(TimeTicks ticks) { ticks_ = ticks; }
  void Advance(TimeDelta delta) {
    now_ += delta;
    ticks_ += delta;
  }

 private:
  Time now_;
  TimeTicks ticks_;
};

}  // namespace base

#endif  // PLATFORM_BASE_CLOCK_H_
