// The per-thread event loop: posted tasks, delayed tasks and file-descriptor
// watchers, on epoll.
//
// Ordering: posted tasks run in the order they were posted; delayed tasks run
// by due time, tasks due at the same time in the order they were posted; a
// task posted while another runs runs after every task already queued.

#ifndef PLATFORM_BASE_MESSAGE_LOOP_H_
#define PLATFORM_BASE_MESSAGE_LOOP_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/callback.h"
#include "platform/base/clock.h"
#include "platform/base/time.h"
#include "platform/base/weak_ptr.h"

namespace base {

class MessageLoop {
 public:
  using TaskId = uint64_t;
  using WatchId = uint64_t;
  static constexpr TaskId kNullTaskId = 0;
  static constexpr WatchId kNullWatchId = 0;

  enum Mode { kRead, kWrite };

  // Uses the system clocks. Becomes the current loop of this thread; there
  // can be only one per thread.
  MessageLoop();
  // Reads time from `clock`, which must outlive the loop.
  explicit MessageLoop(Clock* clock);
  virtual ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // The loop of the calling thread, or null.
  static MessageLoop* current();

  TaskId PostTask(OnceClosure task);
  // A zero or negative delay behaves like PostTask but keeps due-time order
  // with the other delayed tasks.
  TaskId PostDelayedTask(OnceClosure task, TimeDelta delay);
  // Drops a task that has not started; false if it ran, was cancelled or
  // never existed.
  bool CancelTask(TaskId id);

  // Calls `callback` when `fd` becomes readable (kRead; also on hang-up and
  // error) or writable (kWrite). A watch that is not persistent is removed
  // before its one call. Several watches may share one descriptor.
  WatchId WatchFileDescriptor(int fd, bool persistent, Mode mode,
                              RepeatingClosure callback);
  // Removes a watch; may be called from inside any callback, its own
  // included. Remove watches before closing their descriptor.
  bool CancelWatch(WatchId id);

  // Runs tasks and watchers until Quit().
  void Run();
  // Runs everything that is ready now (tasks, due delayed tasks, ready
  // descriptors) without waiting, until nothing is ready.
  void RunUntilIdle();
  // Makes the innermost Run() return once the current task is done.
  void Quit();
  RepeatingClosure QuitClosure();

  TimeTicks NowTicks() { return clock_->NowTicks(); }
  Clock* clock() { return clock_; }

  // Pending work, for tests and diagnostics.
  size_t PendingTaskCount() const;
  // Delay until the next delayed task is due (zero if one is overdue or an
  // immediate task waits); TimeDelta::Max() when there is none.
  TimeDelta NextTaskDelay();

  WeakPtr<MessageLoop> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }

 protected:
  // When true (virtual time), waiting never ends because a delayed task
  // became due: only descriptors wake a blocked loop; tests move time.
  void set_time_moves_while_waiting(bool value) {
    time_moves_while_waiting_ = value;
  }

  // One pass: waits for descriptors (at most `max_wait`; zero polls), calls
  // watchers, queues due delayed tasks, runs the tasks queued at that point.
  // Returns whether anything ran.
  bool RunOnce(bool may_block);
  // The due time of the earliest delayed task, null if none.
  TimeTicks NextDelayedTaskTime() const;
  bool HasReadyWork() const { return !ready_.empty(); }

 private:
  struct Task {
    TaskId id;
    OnceClosure closure;
  };
  struct Watch {
    int fd;
    Mode mode;
    bool persistent;
    std::shared_ptr<RepeatingClosure> callback;
  };
  using DelayedKey = std::pair<TimeTicks, TaskId>;

  void QueueDueDelayedTasks();
  // Waits on epoll at most `timeout_ms` (-1: forever) and calls watchers.
  bool PollDescriptors(int timeout_ms);
  void UpdateEpoll(int fd);

  Clock* clock_;
  int epoll_fd_ = -1;
  bool quit_ = false;
  bool time_moves_while_waiting_ = true;
  uint64_t next_id_ = 1;

  std::deque<Task> ready_;
  std::map<DelayedKey, OnceClosure> delayed_;
  std::unordered_map<TaskId, TimeTicks> delayed_due_;

  std::unordered_map<WatchId, Watch> watches_;
  // Descriptor -> its watches, and the events epoll has registered.
  std::unordered_map<int, std::vector<WatchId>> fd_watches_;
  std::unordered_map<int, uint32_t> fd_events_;

  WeakPtrFactory<MessageLoop> weak_factory_{this};
};

}  // namespace base

#endif  // PLATFORM_BASE_MESSAGE_LOOP_H_
