// A message loop on virtual time, for tests of timers of seconds to days.
//
// Time stands still until the test moves it: FastForwardBy() runs every task
// that falls due in the interval, at its due time, while still serving real
// file descriptors (polled without waiting). Run() waits for descriptors
// only; delayed tasks run there only if already due in virtual time.
// Components that take a Clock* should be given clock(), so that they see
// the same virtual time.

#ifndef PLATFORM_BASE_TEST_MESSAGE_LOOP_H_
#define PLATFORM_BASE_TEST_MESSAGE_LOOP_H_

#include "platform/base/clock.h"
#include "platform/base/message_loop.h"

namespace base {

namespace internal {
struct TestClockHolder {
  SimpleTestClock test_clock_;
};
}  // namespace internal

class TestMessageLoop : private internal::TestClockHolder, public MessageLoop {
 public:
  TestMessageLoop();
  ~TestMessageLoop() override;

  // Runs what is ready, then moves virtual time forward by `delta`, running
  // each delayed task at its due time (clock()->NowTicks() reads that time
  // inside it).
  void FastForwardBy(TimeDelta delta);
  // Fast-forwards until no task is pending at all. Beware of repeating
  // timers: they never let it end.
  void FastForwardUntilNoTasksRemain();

  Time Now() { return test_clock_.Now(); }
  // The virtual clock; SetNow() on it jumps the wall clock alone.
  SimpleTestClock* test_clock() { return &test_clock_; }
};

}  // namespace base

#endif  // PLATFORM_BASE_TEST_MESSAGE_LOOP_H_
