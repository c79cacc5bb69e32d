// The request bytes the router holds at once: bodies being read and
// requests queued for their handlers. Each listener has a bound of its own
// (so that no listener's clients can take another's room), and each client
// address a smaller one inside its listener's; and once they are all handed
// on, the memory they took goes back to the system instead of staying with
// the process for good.

#ifndef PLATFORM_WEBSERV_BODY_BUDGET_H_
#define PLATFORM_WEBSERV_BODY_BUDGET_H_

#include <cstddef>
#include <memory>

namespace webserv {

class BodyBudget {
 public:
  // What one request counts against a budget (and the budgets that contain
  // it), given back when the hold goes.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(std::shared_ptr<BodyBudget> budget)
        : budget_(std::move(budget)) {}
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { Reset(); }

    // Counts |bytes| more when they fit; false otherwise (or without a
    // budget).
    bool TryGrow(size_t bytes);
    // Counts |bytes| more that are held already, fitting or not.
    void Grow(size_t bytes);
    // Gives back everything held.
    void Reset();

    size_t bytes() const { return bytes_; }
    bool has_budget() const { return budget_ != nullptr; }

   private:
    std::shared_ptr<BodyBudget> budget_;
    size_t bytes_ = 0;
  };

  // Whatever this budget holds counts against |parent| too.
  explicit BodyBudget(size_t max_bytes,
                      std::shared_ptr<BodyBudget> parent = nullptr)
      : max_bytes_(max_bytes), parent_(std::move(parent)) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Counts |bytes| more when they fit under this bound and its parents';
  // false otherwise.
  bool TryTake(size_t bytes);
  // Counts |bytes| that are held already, within the bounds or not (a
  // body taken under them that moves on with a few bytes of framing).
  void Take(size_t bytes);
  // |bytes| taken before are no longer held.
  void Give(size_t bytes);

  size_t held() const { return held_; }
  size_t max_bytes() const { return max_bytes_; }

 private:
  bool Fits(size_t bytes) const;

  const size_t max_bytes_;
  const std::shared_ptr<BodyBudget> parent_;
  size_t held_ = 0;
  // Most held since free memory was last given back (by the outermost
  // budget only).
  size_t peak_ = 0;
};

}  // namespace webserv

#endif  // PLATFORM_WEBSERV_BODY_BUDGET_H_
