#include "platform/base/clock.h"

namespace base {

namespace {

class SystemClock : public Clock {
 public:
  Time Now() override { return Time::Now(); }
  TimeTicks NowTicks() override { return TimeTicks::Now(); }
};

}  // namespace

Clock* DefaultClock() {
  static SystemClock* clock = new SystemClock();
  return clock;
}

SimpleTestClock::SimpleTestClock()
    : now_(Time::Now()), ticks_(TimeTicks::Now()) {}

}  // namespace base
