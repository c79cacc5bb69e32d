#include "testing/run_loop.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>

#include "platform/base/logging.h"
#include "platform/base/message_loop.h"

namespace aptest {

bool RunLoopUntil(const std::function<bool()>& condition,
                  base::TimeDelta timeout) {
  base::MessageLoop* loop = base::MessageLoop::current();
  CHECK(loop) << "RunLoopUntil needs a message loop";
  if (condition()) return true;
  // The poll tick is a real-time timerfd, so this works on virtual-time
  // loops too: work arriving on descriptors wakes the loop, and the tick
  // ends the run once the condition holds or the deadline passed. It comes
  // every 2 ms for the first 100 ms, which is when replies to this process
  // arrive, and then less and less often up to every 20 ms: a test that
  // waits seconds for another process does not wake 500 times a second.
  int tick = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  CHECK(tick >= 0);
  constexpr long kFirstPeriodNs = 2 * 1000 * 1000;
  constexpr long kLongestPeriodNs = 20 * 1000 * 1000;
  constexpr int kFastTicks = 50;
  long period_ns = kFirstPeriodNs;
  int ticks = 0;
  auto arm = [&]() {
    itimerspec spec = {};
    spec.it_value.tv_nsec = period_ns;
    timerfd_settime(tick, 0, &spec, nullptr);
  };
  arm();
  base::TimeTicks deadline = base::TimeTicks::Now() + timeout;
  base::MessageLoop::WatchId watch =
      loop->WatchFileDescriptor(tick, true, base::MessageLoop::kRead, [&]() {
        uint64_t expirations;
        while (read(tick, &expirations, sizeof(expirations)) > 0) {
        }
        if (condition() || base::TimeTicks::Now() >= deadline) {
          loop->Quit();
          return;
        }
        if (++ticks > kFastTicks)
          period_ns = std::min(period_ns * 3 / 2, kLongestPeriodNs);
        arm();
      });
  loop->Run();
  loop->CancelWatch(watch);
  close(tick);
  return condition();
}

}  // namespace aptest
