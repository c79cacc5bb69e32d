// Tasks and what they share besides queues: starting a task, waiting for a
// group of tasks, and a value that one task publishes and many read.

#ifndef AP_VIX_SYNC_H_
#define AP_VIX_SYNC_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace quorvane {
namespace ap {
namespace vix {

// Runs |task| on a thread of its own that nobody joins; the task ends by
// returning (use a WaitGroup or a queue to learn when).
void StartTask(std::function<void()> task);

// Counts tasks still running: Add before starting, Done at the end of each,
// Wait until the count is back to zero.
class WaitGroup {
 public:
  void Add(int delta);
  void Done() { Add(-1); }
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A value written whole and read whole by any number of tasks: a reader
// sees the old value or the new one, never a mix, and keeps what it read
// for as long as it holds the pointer.
template <typename T>
class Published {
 public:
  Published() : value_(std::make_shared<const T>()) {}
  explicit Published(T initial)
      : value_(std::make_shared<const T>(std::move(initial))) {}

  std::shared_ptr<const T> Load() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }
  void Store(T value) {
    auto fresh = std::make_shared<const T>(std::move(value));
    std::lock_guard<std::mutex> lock(mu_);
    value_.swap(fresh);
    // The old value is released outside the lock, by |fresh|.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
};

}  // namespace vix
}  // namespace ap
}  // namespace quorvane

#endif  // AP_VIX_SYNC_H_
