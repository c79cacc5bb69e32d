#include "ap/vix/clock.h"

#include <condition_variable>
#include <thread>
#include <utility>

namespace quorvane {
namespace ap {
namespace vix {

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
    TimerId id = next_id_++;
    auto it = timers_.emplace(std::make_pair(when, id), std::move(task));
    if (it == timers_.begin()) cv_.notify_one();
    return id;
  }

  bool Cancel(TimerId id) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->first.second == id) {
        timers_.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  [[noreturn]] void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      TimePoint when = first->first.first;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::function<void()> task = std::move(first->second);
      timers_.erase(first);
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  TimerId next_id_ = 1;
  std::multimap<std::pair<TimePoint, TimerId>, std::function<void()>> timers_;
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
  TimerId id = next_id_++;
  timers_.emplace(std::make_pair(when, id), std::move(task));
  return id;
}

bool FakeClock::Cancel(TimerId id) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->first.second == id) {
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

void FakeClock::Advance(Duration delta) {
  std::unique_lock<std::mutex> lock(mu_);
  TimePoint target = now_ + delta;
  for (;;) {
    auto first = timers_.begin();
    if (first == timers_.end() || first->first.first > target) break;
    if (first->first.first > now_) now_ = first->first.first;
    std::function<void()> task = std::move(first->second);
    timers_.erase(first);
    lock.unlock();
    task();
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
