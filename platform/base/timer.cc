#include "platform/base/timer.h"

#include <utility>

#include "platform/base/logging.h"

namespace base {

// The posted closures capture `this`: a timer cancels its task before it goes
// away, so a queued closure never outlives it.

OneShotTimer::~OneShotTimer() { Stop(); }

void OneShotTimer::Start(TimeDelta delay, OnceClosure task) {
  Stop();
  MessageLoop* loop = MessageLoop::current();
  CHECK(loop) << "timer started on a thread without a message loop";
  loop_ = loop->GetWeakPtr();
  delay_ = delay;
  task_ = std::move(task);
  task_id_ = loop->PostDelayedTask([this] { Fire(); }, delay);
}

void OneShotTimer::Reset() {
  if (!IsRunning()) return;
  OnceClosure task = std::move(task_);
  Start(delay_, std::move(task));
}

void OneShotTimer::Stop() {
  if (task_id_ != MessageLoop::kNullTaskId) {
    if (MessageLoop* loop = loop_.get()) loop->CancelTask(task_id_);
    task_id_ = MessageLoop::kNullTaskId;
  }
  task_ = nullptr;
}

void OneShotTimer::Fire() {
  task_id_ = MessageLoop::kNullTaskId;
  // The task may restart or destroy this timer; nothing touches `this` after.
  OnceClosure task = std::move(task_);
  task_ = nullptr;
  if (task) task();
}

RepeatingTimer::~RepeatingTimer() { Stop(); }

void RepeatingTimer::Start(TimeDelta period, RepeatingClosure task) {
  Stop();
  CHECK(period.is_positive()) << "a repeating timer needs a positive period";
  MessageLoop* loop = MessageLoop::current();
  CHECK(loop) << "timer started on a thread without a message loop";
  loop_ = loop->GetWeakPtr();
  period_ = period;
  task_ = std::move(task);
  running_ = true;
  Schedule();
}

void RepeatingTimer::Reset() {
  if (!running_) return;
  if (MessageLoop* loop = loop_.get()) loop->CancelTask(task_id_);
  Schedule();
}

void RepeatingTimer::Stop() {
  if (task_id_ != MessageLoop::kNullTaskId) {
    if (MessageLoop* loop = loop_.get()) loop->CancelTask(task_id_);
    task_id_ = MessageLoop::kNullTaskId;
  }
  running_ = false;
  task_ = nullptr;
}

void RepeatingTimer::Schedule() {
  MessageLoop* loop = loop_.get();
  if (!loop) {
    running_ = false;
    task_id_ = MessageLoop::kNullTaskId;
    return;
  }
  task_id_ = loop->PostDelayedTask([this] { Fire(); }, period_);
}

void RepeatingTimer::Fire() {
  task_id_ = MessageLoop::kNullTaskId;
  Schedule();
  // A copy: the task may stop, restart or destroy this timer.
  RepeatingClosure task = task_;
  if (task) task();
}

}  // namespace base
