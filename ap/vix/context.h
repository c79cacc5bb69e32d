// Contexts: the end of a piece of work (a query, a connection, a server),
// told to every task taking part in it.
//
//   auto [ctx, cancel] = vix::WithTimeout(server_ctx, timeout);
//   ...
//   switch (vix::Select(vix::Recv(answers, &answer), vix::Recv(ctx.Done()))) {
//     case 1: return ctx.Err();   // kCanceled or kDeadlineExceeded
//   }
//   cancel();                     // always, to release the context
//
// Done() is a queue that is closed when the context ends, so any number of
// tasks waiting on it (in Receive or in a select) all see the end. Ending a
// context ends every context derived from it. Background() never ends.

#ifndef AP_VIX_CONTEXT_H_
#define AP_VIX_CONTEXT_H_

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "ap/vix/clock.h"
#include "ap/vix/queue.h"

namespace quorvane {
namespace ap {
namespace vix {

// Why a context ended.
enum class ContextError {
  kNone = 0,          // It has not.
  kCanceled,          // "context canceled"
  kDeadlineExceeded,  // "context deadline exceeded"
};

const char* ContextErrorText(ContextError error);

struct Nothing {};

namespace internal {
struct ContextState;
}

class Context {
 public:
  // The context that never ends.
  static Context Background();

  // Closed when the context ends; the null queue for Background().
  Queue<Nothing> Done() const;
  ContextError Err() const;
  bool IsDone() const { return Err() != ContextError::kNone; }
  std::optional<TimePoint> Deadline() const;

 private:
  friend class ContextFactory;
  explicit Context(std::shared_ptr<internal::ContextState> state)
      : state_(std::move(state)) {}

  std::shared_ptr<internal::ContextState> state_;
};

// Ends the context it came with (kCanceled); later calls do nothing. Safe
// from any task.
using CancelFunc = std::function<void()>;

// A context that ends when |parent| ends or when cancel is called.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// ... or at |deadline| on |clock| (kDeadlineExceeded), whichever is first.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            TimePoint deadline,
                                            Clock* clock = Clock::Real());
std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Duration timeout,
                                           Clock* clock = Clock::Real());

}  // namespace vix
}  // namespace ap
}  // namespace quorvane

#endif  // AP_VIX_CONTEXT_H_
