#include "platform/webserv/body_budget.h"

#include <algorithm>

#include "platform/base/free_memory.h"

namespace webserv {

namespace {

// Below this the heap's free room is not worth a trim.
constexpr size_t kTrimAfter = 256 * 1024;

}  // namespace

bool BodyBudget::TryTake(size_t bytes) {
  if (held_ > max_bytes_ || bytes > max_bytes_ - held_) return false;
  Take(bytes);
  return true;
}

void BodyBudget::Take(size_t bytes) {
  held_ += bytes;
  peak_ = std::max(peak_, held_);
}

void BodyBudget::Give(size_t bytes) {
  held_ -= std::min(bytes, held_);
  // Large blocks go back on their own (the router allocates them apart from
  // the heap); what smaller pieces left behind goes back once nothing is
  // held.
  if (held_ == 0 && peak_ >= kTrimAfter) {
    peak_ = 0;
    base::ReleaseFreeMemory();
  }
}

}  // namespace webserv
