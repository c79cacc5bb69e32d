#include "ap/vix/clock.h"

#include <condition_variable>
#include <thread>
#include <utility>

namespace quorvane {
namespace ap {
namespace vix {

namespace internal {

Clock::TimerId TimerTable::Add(TimePoint when, std::function<void()> task) {
  Clock::TimerId id = next_id_++;
  timers_.emplace(Key(when, id), std::move(task));
  expiries_.emplace(id, when);
  return id;
}

bool TimerTable::Cancel(Clock::TimerId id) {
  auto it = expiries_.find(id);
  if (it == expiries_.end()) return false;
  timers_.erase(Key(it->second, id));
  expiries_.erase(it);
  return true;
}

bool TimerTable::NextExpiry(TimePoint* when) const {
  if (timers_.empty()) return false;
  *when = timers_.begin()->first.first;
  return true;
}

bool TimerTable::PopDue(TimePoint now, TimePoint* when,
                        std::function<void()>* task) {
  if (timers_.empty() || timers_.begin()->first.first > now) return false;
  auto first = timers_.begin();
  *when = first->first.first;
  *task = std::move(first->second);
  expiries_.erase(first->first.second);
  timers_.erase(first);
  return true;
}

}  // namespace internal

namespace {

// One task serves every timer of the process, sleeping until the earliest.
class RealClock : public Clock {
 public:
  RealClock() {
    std::thread([this] { Run(); }).detach();
  }

  TimePoint Now() override { return std::chrono::steady_clock::now(); }

  TimerId Schedule(TimePoint when, std::function<void()> task) override {
    std::lock_guard<std::mutex> lock(mu_);
    TimePoint earliest;
    bool wake = !timers_.NextExpiry(&earliest) || when < earliest;
    TimerId id = timers_.Add(when, std::move(task));
    if (wake) cv_.notify_one();
    return id;
  }

  bool Cancel(TimerId id) override {
    std::lock_guard<std::mutex> lock(mu_);
    return timers_.Cancel(id);
  }

 private:
  [[noreturn]] void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      TimePoint when;
      std::function<void()> task;
      if (timers_.PopDue(std::chrono::steady_clock::now(), &when, &task)) {
        lock.unlock();
        task();
        task = nullptr;  // Whatever it holds goes outside the lock.
        lock.lock();
      } else if (timers_.NextExpiry(&when)) {
        cv_.wait_until(lock, when);
      } else {
        cv_.wait(lock);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  internal::TimerTable timers_;
};

}  // namespace

Clock* Clock::Real() {
  // Never destroyed: its task runs until the process ends.
  static Clock* clock = new RealClock;
  return clock;
}

FakeClock::FakeClock() : now_(std::chrono::hours(24)) {}
FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

Clock::TimerId FakeClock::Schedule(TimePoint when, std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mu_);
  return timers_.Add(when, std::move(task));
}

bool FakeClock::Cancel(TimerId id) {
  std::lock_guard<std::mutex> lock(mu_);
  return timers_.Cancel(id);
}

void FakeClock::Advance(Duration delta) {
  std::unique_lock<std::mutex> lock(mu_);
  TimePoint target = now_ + delta;
  TimePoint when;
  std::function<void()> task;
  while (timers_.PopDue(target, &when, &task)) {
    if (when > now_) now_ = when;
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
  now_ = target;
}

size_t FakeClock::PendingTimers() {
  std::lock_guard<std::mutex> lock(mu_);
  return timers_.size();
}

Timer::Timer(Duration delay, Clock* clock) : clock_(clock), queue_(1) {
  Reset(delay);
}

Timer::~Timer() { Stop(); }

bool Timer::Stop() {
  if (id_ == 0) return false;
  bool pending = clock_->Cancel(id_);
  id_ = 0;
  return pending;
}

void Timer::Reset(Duration delay) {
  Stop();
  Queue<TimePoint> queue = queue_;
  Clock* clock = clock_;
  id_ = clock_->Schedule(clock_->Now() + delay,
                         [queue, clock] { queue.TrySend(clock->Now()); });
}

Ticker::Ticker(Duration period, Clock* clock)
    : state_(std::make_shared<State>()) {
  state_->clock = clock;
  state_->period = period;
  std::lock_guard<std::mutex> lock(state_->mu);
  Arm(state_, clock->Now() + period);
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->stopped) return;
  state_->stopped = true;
  state_->clock->Cancel(state_->id);
}

// Called with state->mu held.
void Ticker::Arm(const std::shared_ptr<State>& state, TimePoint when) {
  std::weak_ptr<State> weak = state;
  state->id = state->clock->Schedule(when, [weak, when] {
    std::shared_ptr<State> s = weak.lock();
    if (!s) return;
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->stopped) return;
    s->queue.TrySend(s->clock->Now());
    Arm(s, when + s->period);
  });
}

Queue<TimePoint> After(Duration delay, Clock* clock) {
  Queue<TimePoint> queue(1);
  clock->Schedule(clock->Now() + delay,
                  [queue, clock] { queue.TrySend(clock->Now()); });
  return queue;
}

void SleepFor(Duration delay, Clock* clock) { After(delay, clock).Receive(); }

}  // namespace vix
}  // namespace ap
}  // namespace quorvane
