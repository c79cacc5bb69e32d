// The request bytes the router holds at once: bodies being read on every
// listener and requests queued for their handlers. One bound for them all
// keeps a burst of large uploads from any number of connections (LAN and
// guest alike) within a few MiB; and once they are all handed on, the
// memory they took goes back to the system instead of staying with the
// process for good.

#ifndef PLATFORM_WEBSERV_BODY_BUDGET_H_
#define PLATFORM_WEBSERV_BODY_BUDGET_H_

#include <cstddef>

namespace webserv {

class BodyBudget {
 public:
  explicit BodyBudget(size_t max_bytes) : max_bytes_(max_bytes) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Counts |bytes| more when they fit under the bound; false otherwise.
  bool TryTake(size_t bytes);
  // Counts |bytes| that are held already, within the bound or not (a
  // body taken under it that moves on with a few bytes of framing).
  void Take(size_t bytes);
  // |bytes| taken before are no longer held.
  void Give(size_t bytes);

  size_t held() const { return held_; }
  size_t max_bytes() const { return max_bytes_; }

 private:
  const size_t max_bytes_;
  size_t held_ = 0;
  // Most held since free memory was last given back.
  size_t peak_ = 0;
};

}  // namespace webserv

#endif  // PLATFORM_WEBSERV_BODY_BUDGET_H_
