#include "platform/webserv/body_budget.h"

#include <algorithm>
#include <utility>

#include "platform/base/free_memory.h"

namespace webserv {

namespace {

// Below this the heap's free room is not worth a trim.
constexpr size_t kTrimAfter = 256 * 1024;

}  // namespace

BodyBudget::Hold::Hold(Hold&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(other.bytes_) {
  other.bytes_ = 0;
}

BodyBudget::Hold& BodyBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    Reset();
    budget_ = std::move(other.budget_);
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

bool BodyBudget::Hold::TryGrow(size_t bytes) {
  if (!budget_ || !budget_->TryTake(bytes)) return false;
  bytes_ += bytes;
  return true;
}

void BodyBudget::Hold::Grow(size_t bytes) {
  if (!budget_) return;
  budget_->Take(bytes);
  bytes_ += bytes;
}

void BodyBudget::Hold::Reset() {
  if (budget_ && bytes_ > 0) budget_->Give(bytes_);
  bytes_ = 0;
}

bool BodyBudget::Fits(size_t bytes) const {
  if (held_ > max_bytes_ || bytes > max_bytes_ - held_) return false;
  return !parent_ || parent_->Fits(bytes);
}

bool BodyBudget::TryTake(size_t bytes) {
  if (!Fits(bytes)) return false;
  Take(bytes);
  return true;
}

void BodyBudget::Take(size_t bytes) {
  held_ += bytes;
  if (parent_) {
    parent_->Take(bytes);
  } else {
    peak_ = std::max(peak_, held_);
  }
}

void BodyBudget::Give(size_t bytes) {
  held_ -= std::min(bytes, held_);
  if (parent_) {
    parent_->Give(bytes);
    return;
  }
  // Large blocks go back on their own (the router allocates them apart from
  // the heap); what smaller pieces left behind goes back once nothing is
  // held.
  if (held_ == 0 && peak_ >= kTrimAfter) {
    peak_ = 0;
    base::ReleaseFreeMemory();
  }
}

}  // namespace webserv
