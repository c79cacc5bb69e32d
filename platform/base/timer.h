// Timers on the current thread's message loop. A timer must be started,
// stopped and destroyed on the thread whose loop runs it; destroying it
// stops it.

#ifndef PLATFORM_BASE_TIMER_H_
#define PLATFORM_BASE_TIMER_H_

#include "platform/base/callback.h"
#include "platform/base/message_loop.h"
#include "platform/base/time.h"
#include "platform/base/weak_ptr.h"

namespace base {

class OneShotTimer {
 public:
  OneShotTimer() = default;
  ~OneShotTimer();
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  // Runs `task` once after `delay`. Starting a running timer restarts it:
  // the earlier task is dropped.
  void Start(TimeDelta delay, OnceClosure task);
  // Restarts with the same delay and task; does nothing if not running.
  void Reset();
  void Stop();
  // False once the task has started running.
  bool IsRunning() const { return task_id_ != MessageLoop::kNullTaskId; }
  TimeDelta GetCurrentDelay() const { return delay_; }

 private:
  void Fire();

  WeakPtr<MessageLoop> loop_;
  MessageLoop::TaskId task_id_ = MessageLoop::kNullTaskId;
  TimeDelta delay_;
  OnceClosure task_;
};

class RepeatingTimer {
 public:
  RepeatingTimer() = default;
  ~RepeatingTimer();
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  // Runs `task` every `period`, the first time one period from now.
  // Starting a running timer restarts it with the new period and task.
  void Start(TimeDelta period, RepeatingClosure task);
  // Restarts the period from now; does nothing if not running.
  void Reset();
  void Stop();
  bool IsRunning() const { return running_; }
  TimeDelta GetCurrentDelay() const { return period_; }

 private:
  void Schedule();
  void Fire();

  WeakPtr<MessageLoop> loop_;
  MessageLoop::TaskId task_id_ = MessageLoop::kNullTaskId;
  bool running_ = false;
  TimeDelta period_;
  RepeatingClosure task_;
};

}  // namespace base

#endif  // PLATFORM_BASE_TIMER_H_
