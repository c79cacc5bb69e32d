#include "ap/vix/context.h"

#include <mutex>
#include <unordered_map>
#include <vector>

namespace quorvane {
namespace ap {
namespace vix {

namespace internal {

struct ContextState {
  ~ContextState();
  void End(ContextError why, bool detach);
  void RemoveChild(ContextState* child);

  // Keeps the parent alive so that this state can leave its list; null
  // when the parent never ends.
  std::shared_ptr<ContextState> parent;
  Queue<Nothing> done{0};
  std::optional<TimePoint> deadline;
  Clock* clock = nullptr;

  std::mutex mu;
  ContextError err = ContextError::kNone;
  Clock::TimerId timer = 0;
  // Live children; a child leaves when it ends or goes away, so a long-lived
  // context does not collect the many short ones derived from it.
  std::unordered_map<ContextState*, std::weak_ptr<ContextState>> children;
};

ContextState::~ContextState() {
  if (parent) parent->RemoveChild(this);
  if (timer) clock->Cancel(timer);
}

void ContextState::RemoveChild(ContextState* child) {
  std::lock_guard<std::mutex> lock(mu);
  children.erase(child);
}

void ContextState::End(ContextError why, bool detach) {
  std::unordered_map<ContextState*, std::weak_ptr<ContextState>> ending;
  Clock::TimerId pending_timer;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (err != ContextError::kNone) return;
    err = why;
    ending.swap(children);
    pending_timer = timer;
    timer = 0;
  }
  done.Close();
  if (pending_timer) clock->Cancel(pending_timer);
  for (auto& [raw, weak] : ending) {
    if (std::shared_ptr<ContextState> child = weak.lock())
      child->End(why, false);
  }
  if (detach && parent) parent->RemoveChild(this);
}

}  // namespace internal

using internal::ContextState;

const char* ContextErrorText(ContextError error) {
  switch (error) {
    case ContextError::kNone:
      return "";
    case ContextError::kCanceled:
      return "context canceled";
    case ContextError::kDeadlineExceeded:
      return "context deadline exceeded";
  }
  return "";
}

Context Context::Background() { return Context(nullptr); }

Queue<Nothing> Context::Done() const {
  return state_ ? state_->done : Queue<Nothing>();
}

ContextError Context::Err() const {
  if (!state_) return ContextError::kNone;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

std::optional<TimePoint> Context::Deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

class ContextFactory {
 public:
  static std::shared_ptr<ContextState> StateOf(const Context& c) {
    return c.state_;
  }
  static Context Make(std::shared_ptr<ContextState> state) {
    return Context(std::move(state));
  }
};

namespace {

// Makes a child of |parent| and ties it to the parent's end.
std::shared_ptr<ContextState> NewChild(const Context& parent) {
  auto state = std::make_shared<ContextState>();
  std::shared_ptr<ContextState> p = ContextFactory::StateOf(parent);
  if (!p) return state;
  state->deadline = p->deadline;
  ContextError parent_err;
  {
    std::lock_guard<std::mutex> lock(p->mu);
    parent_err = p->err;
    if (parent_err == ContextError::kNone) {
      p->children.emplace(state.get(), state);
      state->parent = p;
    }
  }
  if (parent_err != ContextError::kNone) state->End(parent_err, false);
  return state;
}

CancelFunc MakeCancel(const std::shared_ptr<ContextState>& state) {
  return [state] { state->End(ContextError::kCanceled, true); };
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  std::shared_ptr<ContextState> state = NewChild(parent);
  return {ContextFactory::Make(state), MakeCancel(state)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            TimePoint deadline, Clock* clock) {
  std::optional<TimePoint> inherited = parent.Deadline();
  if (inherited && *inherited <= deadline) return WithCancel(parent);
  std::shared_ptr<ContextState> state = NewChild(parent);
  state->deadline = deadline;
  state->clock = clock;
  if (deadline <= clock->Now()) {
    state->End(ContextError::kDeadlineExceeded, true);
  } else {
    std::weak_ptr<ContextState> weak = state;
    std::lock_guard<std::mutex> lock(state->mu);
    if (state->err == ContextError::kNone) {
      state->timer = clock->Schedule(deadline, [weak] {
        if (std::shared_ptr<ContextState> s = weak.lock())
          s->End(ContextError::kDeadlineExceeded, true);
      });
    }
  }
  return {ContextFactory::Make(state), MakeCancel(state)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Duration timeout, Clock* clock) {
  return WithDeadline(parent, clock->Now() + timeout, clock);
}

}  // namespace vix
}  // namespace ap
}  // namespace quorvane
