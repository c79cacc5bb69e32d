#include "testing/run_loop.h"

#include <sys/timerfd.h>
#include <unistd.h>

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
  // ends the run once the condition holds or the deadline passed.
  int tick = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  CHECK(tick >= 0);
  itimerspec spec = {};
  spec.it_interval.tv_nsec = 2 * 1000 * 1000;
  spec.it_value.tv_nsec = 2 * 1000 * 1000;
  timerfd_settime(tick, 0, &spec, nullptr);
  base::TimeTicks deadline = base::TimeTicks::Now() + timeout;
  base::MessageLoop::WatchId watch =
      loop->WatchFileDescriptor(tick, true, base::MessageLoop::kRead, [&]() {
        uint64_t expirations;
        while (read(tick, &expirations, sizeof(expirations)) > 0) {
        }
        if (condition() || base::TimeTicks::Now() >= deadline) loop->Quit();
      });
  loop->Run();
  loop->CancelWatch(watch);
  close(tick);
  return condition();
}

}  // namespace aptest
