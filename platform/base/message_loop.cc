#include "platform/base/message_loop.h"

#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "platform/base/logging.h"

namespace base {

namespace {

thread_local MessageLoop* g_current_loop = nullptr;

constexpr uint32_t kReadEvents =
    EPOLLIN | EPOLLPRI | EPOLLHUP | EPOLLERR | EPOLLRDHUP;
constexpr uint32_t kWriteEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;

}  // namespace

MessageLoop::MessageLoop() : MessageLoop(DefaultClock()) {}

MessageLoop::MessageLoop(Clock* clock) : clock_(clock) {
  CHECK(!g_current_loop) << "This thread already has a message loop";
  g_current_loop = this;
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  PCHECK(epoll_fd_ >= 0) << "epoll_create1";
}

MessageLoop::~MessageLoop() {
  // Destroying a pending closure may destroy objects that talk to the loop
  // (a timer cancelling its task), so the loop stays usable meanwhile.
  for (int i = 0; i < 4 && (!ready_.empty() || !delayed_.empty()); ++i) {
    std::deque<Task> ready;
    ready.swap(ready_);
    std::map<DelayedKey, OnceClosure> delayed;
    delayed.swap(delayed_);
    delayed_due_.clear();
  }
  // The same for the watches' callbacks (a stream that removes its watches
  // as it closes).
  for (int i = 0; i < 4 && !watches_.empty(); ++i) {
    std::unordered_map<WatchId, Watch> watches;
    watches.swap(watches_);
  }
  fd_watches_.clear();
  fd_events_.clear();
  weak_factory_.InvalidateWeakPtrs();
  if (epoll_fd_ >= 0) close(epoll_fd_);
  if (g_current_loop == this) g_current_loop = nullptr;
}

MessageLoop* MessageLoop::current() { return g_current_loop; }

MessageLoop::TaskId MessageLoop::PostTask(OnceClosure task) {
  TaskId id = next_id_++;
  ready_.push_back(Task{id, std::move(task)});
  return id;
}

MessageLoop::TaskId MessageLoop::PostDelayedTask(OnceClosure task,
                                                 TimeDelta delay) {
  TaskId id = next_id_++;
  if (delay.is_negative()) delay = TimeDelta();
  const TimeTicks now = NowTicks();
  // A delay too long to add (TimeDelta::Max(): never) saturates instead of
  // wrapping round to a due time in the past.
  const TimeDelta room = TimeDelta::Max() - now.since_origin();
  TimeTicks due = now + std::min(delay, room);
  delayed_.emplace(DelayedKey(due, id), std::move(task));
  delayed_due_.emplace(id, due);
  return id;
}

bool MessageLoop::CancelTask(TaskId id) {
  if (id == kNullTaskId) return false;
  auto it = delayed_due_.find(id);
  if (it != delayed_due_.end()) {
    // Moved out first: destroying the closure may re-enter the loop.
    auto node = delayed_.extract(DelayedKey(it->second, id));
    delayed_due_.erase(it);
    return true;
  }
  for (Task& task : ready_) {
    if (task.id == id) {
      if (!task.closure) return false;
      OnceClosure dropped = std::move(task.closure);
      task.closure = nullptr;
      return true;
    }
  }
  return false;
}

MessageLoop::WatchId MessageLoop::WatchFileDescriptor(
    int fd, bool persistent, Mode mode, RepeatingClosure callback) {
  if (fd < 0) {
    LOG(ERROR) << "Cannot watch invalid descriptor " << fd;
    return kNullWatchId;
  }
  WatchId id = next_id_++;
  watches_.emplace(
      id, Watch{fd, mode, persistent,
                std::make_shared<RepeatingClosure>(std::move(callback))});
  fd_watches_[fd].push_back(id);
  UpdateEpoll(fd);
  if (fd_events_.find(fd) == fd_events_.end()) {
    // epoll refused the descriptor (a regular file, a closed descriptor).
    CancelWatch(id);
    return kNullWatchId;
  }
  return id;
}

bool MessageLoop::CancelWatch(WatchId id) {
  auto it = watches_.find(id);
  if (it == watches_.end()) return false;
  int fd = it->second.fd;
  // The callback may be the one running now; it is kept alive by the caller's
  // reference to the shared closure.
  watches_.erase(it);
  auto fit = fd_watches_.find(fd);
  if (fit != fd_watches_.end()) {
    auto& ids = fit->second;
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    if (ids.empty()) fd_watches_.erase(fit);
  }
  UpdateEpoll(fd);
  return true;
}

void MessageLoop::UpdateEpoll(int fd) {
  uint32_t events = 0;
  auto fit = fd_watches_.find(fd);
  if (fit != fd_watches_.end()) {
    for (WatchId id : fit->second) {
      const Watch& w = watches_.at(id);
      events |= w.mode == kRead ? (EPOLLIN | EPOLLPRI | EPOLLRDHUP) : EPOLLOUT;
    }
  }
  auto eit = fd_events_.find(fd);
  if (events == 0) {
    if (eit != fd_events_.end()) {
      // Fails harmlessly when the descriptor was closed already.
      epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
      fd_events_.erase(eit);
    }
    return;
  }
  if (eit != fd_events_.end() && eit->second == events) return;
  epoll_event ev = {};
  ev.events = events;
  ev.data.fd = fd;
  int op = eit != fd_events_.end() ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  int rv = epoll_ctl(epoll_fd_, op, fd, &ev);
  // The descriptor may have been closed and its number reused behind our
  // back; epoll then knows it under the other state.
  if (rv < 0 && op == EPOLL_CTL_MOD && errno == ENOENT)
    rv = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  else if (rv < 0 && op == EPOLL_CTL_ADD && errno == EEXIST)
    rv = epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
  if (rv < 0) {
    PLOG(ERROR) << "epoll_ctl on descriptor " << fd;
    if (eit != fd_events_.end()) fd_events_.erase(eit);
    return;
  }
  fd_events_[fd] = events;
}

void MessageLoop::Run() {
  while (!quit_) RunOnce(/*may_block=*/true);
  quit_ = false;
}

void MessageLoop::RunUntilIdle() {
  while (!quit_ && RunOnce(/*may_block=*/false)) {
  }
  quit_ = false;
}

void MessageLoop::Quit() { quit_ = true; }

RepeatingClosure MessageLoop::QuitClosure() {
  WeakPtr<MessageLoop> weak = GetWeakPtr();
  return [weak] {
    if (MessageLoop* loop = weak.get()) loop->Quit();
  };
}

size_t MessageLoop::PendingTaskCount() const {
  size_t n = delayed_.size();
  for (const Task& task : ready_)
    if (task.closure) ++n;
  return n;
}

TimeTicks MessageLoop::NextDelayedTaskTime() const {
  return delayed_.empty() ? TimeTicks() : delayed_.begin()->first.first;
}

TimeDelta MessageLoop::NextTaskDelay() {
  for (const Task& task : ready_)
    if (task.closure) return TimeDelta();
  if (delayed_.empty()) return TimeDelta::Max();
  TimeDelta d = delayed_.begin()->first.first - NowTicks();
  return d.is_negative() ? TimeDelta() : d;
}

void MessageLoop::QueueDueDelayedTasks() {
  if (delayed_.empty()) return;
  TimeTicks now = NowTicks();
  while (!delayed_.empty() && delayed_.begin()->first.first <= now) {
    auto node = delayed_.extract(delayed_.begin());
    delayed_due_.erase(node.key().second);
    ready_.push_back(Task{node.key().second, std::move(node.mapped())});
  }
}

bool MessageLoop::PollDescriptors(int timeout_ms) {
  if (watches_.empty() && timeout_ms == 0) return false;
  epoll_event events[64];
  int n = epoll_wait(epoll_fd_, events, 64, timeout_ms);
  if (n < 0) {
    if (errno != EINTR) PLOG(ERROR) << "epoll_wait";
    return false;
  }
  // Watches added by the callbacks below did not ask for these events.
  const WatchId first_new_id = next_id_;
  bool did_work = false;
  for (int i = 0; i < n; ++i) {
    int fd = events[i].data.fd;
    uint32_t got = events[i].events;
    auto fit = fd_watches_.find(fd);
    if (fit == fd_watches_.end()) continue;
    std::vector<WatchId> ids = fit->second;
    for (WatchId id : ids) {
      if (id >= first_new_id) continue;
      auto it = watches_.find(id);
      if (it == watches_.end()) continue;
      const Watch& w = it->second;
      if (!(got & (w.mode == kRead ? kReadEvents : kWriteEvents))) continue;
      std::shared_ptr<RepeatingClosure> callback = w.callback;
      if (!w.persistent) CancelWatch(id);
      if (*callback) (*callback)();
      did_work = true;
    }
  }
  return did_work;
}

bool MessageLoop::RunOnce(bool may_block) {
  int timeout_ms = 0;
  if (may_block && ready_.empty()) {
    TimeTicks next = NextDelayedTaskTime();
    if (next.is_null()) {
      timeout_ms = -1;
    } else {
      TimeDelta wait = next - NowTicks();
      if (!wait.is_positive())
        timeout_ms = 0;
      else if (!time_moves_while_waiting_)
        timeout_ms = -1;
      else
        timeout_ms = static_cast<int>(
            std::min<int64_t>(wait.InMillisecondsRoundedUp(), INT_MAX));
    }
  }
  bool did_work = PollDescriptors(timeout_ms);
  if (quit_) return did_work;
  QueueDueDelayedTasks();
  // Tasks posted by these tasks wait for the next pass, behind the
  // descriptors that became ready meanwhile.
  size_t count = ready_.size();
  for (size_t i = 0; i < count && !quit_ && !ready_.empty(); ++i) {
    OnceClosure closure = std::move(ready_.front().closure);
    ready_.pop_front();
    if (!closure) continue;
    closure();
    did_work = true;
  }
  return did_work;
}

}  // namespace base
