// Time for tasks: clocks, timers and tickers whose expiries arrive on
// queues, so that a task can select over them beside its other queues.
//
// Every timer runs on a Clock. Clock::Real() fires from one timer task of
// the process; a FakeClock fires only when a test advances it, so tests of
// timeouts of seconds or hours run at once and never sleep.

#ifndef AP_VIX_CLOCK_H_
#define AP_VIX_CLOCK_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "ap/vix/queue.h"

namespace quorvane {
namespace ap {
namespace vix {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  using TimerId = uint64_t;

  virtual ~Clock() = default;

  // The process's monotonic clock.
  static Clock* Real();

  virtual TimePoint Now() = 0;
  // Runs |task| once Now() >= |when|, on a task of the clock (never inside
  // this call). The task must not wait long: later timers wait behind it.
  virtual TimerId Schedule(TimePoint when, std::function<void()> task) = 0;
  // True when the timer was pending and now will not run.
  virtual bool Cancel(TimerId id) = 0;
};

namespace internal {

// Pending timers by expiry (then by id, so equal expiries keep their order),
// with an index by id so that canceling one of many is cheap. Not locked:
// each clock guards its own.
class TimerTable {
 public:
  Clock::TimerId Add(TimePoint when, std::function<void()> task);
  bool Cancel(Clock::TimerId id);
  // The earliest expiry; false when nothing is pending.
  bool NextExpiry(TimePoint* when) const;
  // Removes the earliest timer if it expires at or before |now|.
  bool PopDue(TimePoint now, TimePoint* when, std::function<void()>* task);
  size_t size() const { return timers_.size(); }

 private:
  using Key = std::pair<TimePoint, Clock::TimerId>;
  Clock::TimerId next_id_ = 1;
  std::map<Key, std::function<void()>> timers_;
  std::map<Clock::TimerId, TimePoint> expiries_;
};

}  // namespace internal

// A clock that moves only when told to.
class FakeClock : public Clock {
 public:
  FakeClock();
  ~FakeClock() override;

  TimePoint Now() override;
  TimerId Schedule(TimePoint when, std::function<void()> task) override;
  bool Cancel(TimerId id) override;

  // Moves the time forward by |delta|, running every timer that falls due
  // on the way in order of expiry, each with Now() at its own expiry.
  void Advance(Duration delta);
  size_t PendingTimers();

 private:
  std::mutex mu_;
  TimePoint now_;
  internal::TimerTable timers_;
};

// A one-shot timer: at expiry the time is put on C() (one entry of buffer,
// so an expiry is never lost and never waits for a reader).
class Timer {
 public:
  explicit Timer(Duration delay, Clock* clock = Clock::Real());
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  const Queue<TimePoint>& C() const { return queue_; }
  // True when the timer had not fired yet. An expiry already on C() stays
  // there.
  bool Stop();
  // Stops the timer and starts it again for |delay| from now.
  void Reset(Duration delay);

 private:
  Clock* clock_;
  Queue<TimePoint> queue_;
  Clock::TimerId id_ = 0;
};

// Puts the time on C() every |period|; when the reader is slow, ticks are
// dropped rather than queued (C() holds one).
class Ticker {
 public:
  Ticker(Duration period, Clock* clock = Clock::Real());
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  const Queue<TimePoint>& C() const { return state_->queue; }
  void Stop();

 private:
  struct State {
    std::mutex mu;
    Clock* clock;
    Duration period;
    Queue<TimePoint> queue{1};
    Clock::TimerId id = 0;
    bool stopped = false;
  };
  static void Arm(const std::shared_ptr<State>& state, TimePoint when);

  std::shared_ptr<State> state_;
};

// A queue that receives the time once, |delay| from now.
Queue<TimePoint> After(Duration delay, Clock* clock = Clock::Real());

// Waits |delay| on |clock|.
void SleepFor(Duration delay, Clock* clock = Clock::Real());

}  // namespace vix
}  // namespace ap
}  // namespace quorvane

#endif  // AP_VIX_CLOCK_H_
