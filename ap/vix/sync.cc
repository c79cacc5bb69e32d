#include "ap/vix/sync.h"

#include <thread>

namespace quorvane {
namespace ap {
namespace vix {

void StartTask(std::function<void()> task) {
  std::thread(std::move(task)).detach();
}

void WaitGroup::Add(int delta) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += delta;
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return count_ <= 0; });
}

}  // namespace vix
}  // namespace ap
}  // namespace quorvane
