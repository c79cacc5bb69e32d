#include "platform/base/test_message_loop.h"

#include "platform/base/logging.h"

namespace base {

TestMessageLoop::TestMessageLoop() : MessageLoop(&test_clock_) {
  set_time_moves_while_waiting(false);
}

TestMessageLoop::~TestMessageLoop() = default;

void TestMessageLoop::FastForwardBy(TimeDelta delta) {
  CHECK(!delta.is_negative()) << "time does not run backwards";
  const TimeTicks end = NowTicks() + delta;
  for (;;) {
    RunUntilIdle();
    TimeTicks next = NextDelayedTaskTime();
    if (next.is_null() || next > end) break;
    if (next > NowTicks()) test_clock_.Advance(next - NowTicks());
  }
  if (end > NowTicks()) test_clock_.Advance(end - NowTicks());
  RunUntilIdle();
}

void TestMessageLoop::FastForwardUntilNoTasksRemain() {
  for (;;) {
    RunUntilIdle();
    TimeTicks next = NextDelayedTaskTime();
    if (next.is_null()) break;
    if (next > NowTicks()) test_clock_.Advance(next - NowTicks());
  }
}

}  // namespace base
