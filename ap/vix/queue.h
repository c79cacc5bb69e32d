// Queues between tasks, and select over several of them.
//
//   vix::Queue<int> q(0);          // capacity 0: each send waits for a taker
//   StartTask([q] { q.Send(1); q.Close(); });
//   while (std::optional<int> v = q.Receive()) Use(*v);
//
//   std::optional<Data> data;
//   switch (vix::Select(vix::Recv(updates, &data), vix::Recv(ctx.Done()))) {
//     case 0: ...  // data holds a value, or nothing when updates was closed
//     case 1: ...  // the context ended
//   }
//
// A Queue is a handle: copies share one queue. A default-constructed Queue is
// the null queue: sends and receives on it wait for ever and select never
// picks it, which lets a select switch a case off. Close() ends the queue:
// receivers still get what was buffered, then "closed" (an empty optional);
// senders waiting or arriving later fail (Send returns false). When several
// cases of a select are ready, one is picked at random, so no queue starves
// another.

#ifndef AP_VIX_QUEUE_H_
#define AP_VIX_QUEUE_H_

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quorvane {
namespace ap {
namespace vix {

namespace internal {

class QueueCore;

// One case of one select as the queues see it, while its task waits. Lives
// on the waiting task's stack; a queue links it into its list of waiting
// senders or receivers.
struct WaitEntry {
  struct Waiter* waiter = nullptr;
  int index = 0;
  void* data = nullptr;  // send: T* to move from; receive: std::optional<T>*
  bool ok = false;       // set by whoever completes the case
  bool linked = false;
  WaitEntry* prev = nullptr;
  WaitEntry* next = nullptr;
};

class WaitList {
 public:
  void PushBack(WaitEntry* entry);
  void Remove(WaitEntry* entry);
  // Unlinks entries until one whose select can still be won is found; marks
  // that select as won by that entry and returns it (unlinked). Null when
  // none is left.
  WaitEntry* ClaimFirst();
  bool empty() const { return head_ == nullptr; }

 private:
  WaitEntry* head_ = nullptr;
  WaitEntry* tail_ = nullptr;
};

// What every queue shares, whatever its element type. The element moves go
// through the few virtual functions of the typed queue.
class QueueCore {
 public:
  explicit QueueCore(size_t capacity) : capacity_(capacity) {}
  virtual ~QueueCore() = default;
  QueueCore(const QueueCore&) = delete;
  QueueCore& operator=(const QueueCore&) = delete;

  size_t capacity() const { return capacity_; }
  size_t Size();
  void Close();
  bool IsClosed();

  // Under mu_: complete a receive into |slot| (std::optional<T>*) or a send
  // from |value| (T*) without waiting. False when it would have to wait.
  bool TryReceiveLocked(void* slot, bool* ok);
  bool TrySendLocked(void* value, bool* ok);

  std::mutex mu_;
  WaitList receivers_;
  WaitList senders_;

 protected:
  size_t count_ = 0;  // Buffered elements.

 private:
  // Typed element moves.
  virtual void PopFront(void* slot) = 0;           // buffer -> *slot
  virtual void PushBack(void* value) = 0;          // *value -> buffer
  virtual void Hand(void* value, void* slot) = 0;  // *value -> *slot
  virtual void SetClosed(void* slot) = 0;          // *slot = nullopt

  const size_t capacity_;
  bool closed_ = false;
};

// One case of a select, type-erased. |core| null: a case that never fires.
struct SelectCase {
  QueueCore* core = nullptr;
  bool is_send = false;
  void* data = nullptr;
  bool ok = false;
};

// Runs a select over |cases|. |order| is scratch space for |count| pointers.
// Returns the index of the case done, or -1 when |block| is false and none
// was ready.
int RunSelect(SelectCase* cases, QueueCore** order, int count, bool block);

template <typename T>
class QueueState : public QueueCore {
 public:
  explicit QueueState(size_t capacity) : QueueCore(capacity), ring_(capacity) {}

 private:
  void PopFront(void* slot) override {
    *static_cast<std::optional<T>*>(slot) = std::move(*ring_[head_]);
    ring_[head_].reset();
    head_ = head_ + 1 == ring_.size() ? 0 : head_ + 1;
    --count_;
  }
  void PushBack(void* value) override {
    size_t tail = head_ + count_;
    if (tail >= ring_.size()) tail -= ring_.size();
    ring_[tail].emplace(std::move(*static_cast<T*>(value)));
    ++count_;
  }
  void Hand(void* value, void* slot) override {
    static_cast<std::optional<T>*>(slot)->emplace(
        std::move(*static_cast<T*>(value)));
  }
  void SetClosed(void* slot) override {
    static_cast<std::optional<T>*>(slot)->reset();
  }

  std::vector<std::optional<T>> ring_;
  size_t head_ = 0;
};

}  // namespace internal

template <typename T>
class Queue {
 public:
  // The null queue.
  Queue() = default;
  // A queue that buffers up to |capacity| elements; 0: every send waits
  // until a receiver takes the element.
  explicit Queue(size_t capacity)
      : state_(std::make_shared<internal::QueueState<T>>(capacity)) {}

  // Waits until the element is taken (capacity 0) or buffered. False when
  // the queue is closed; the element is then not consumed.
  bool Send(T value) const {
    internal::SelectCase c{core(), true, &value};
    internal::QueueCore* order[1];
    internal::RunSelect(&c, order, 1, true);
    return c.ok;
  }
  // Like Send but never waits: false when the element could not be taken or
  // buffered at once, or the queue is closed.
  bool TrySend(T value) const {
    internal::SelectCase c{core(), true, &value};
    internal::QueueCore* order[1];
    return internal::RunSelect(&c, order, 1, false) == 0 && c.ok;
  }
  // Waits for an element; empty once the queue is closed and drained.
  std::optional<T> Receive() const {
    std::optional<T> out;
    internal::SelectCase c{core(), false, &out};
    internal::QueueCore* order[1];
    internal::RunSelect(&c, order, 1, true);
    return out;
  }
  // Never waits: empty when nothing is there (or the queue is closed).
  std::optional<T> TryReceive() const {
    std::optional<T> out;
    internal::SelectCase c{core(), false, &out};
    internal::QueueCore* order[1];
    internal::RunSelect(&c, order, 1, false);
    return out;
  }
  // Ends the queue; waiting receivers see it closed once the buffer is
  // drained, waiting senders fail. Closing twice is harmless.
  void Close() const {
    if (state_) state_->Close();
  }
  bool IsClosed() const { return state_ && state_->IsClosed(); }
  // Buffered elements.
  size_t size() const { return state_ ? state_->Size() : 0; }
  size_t capacity() const { return state_ ? state_->capacity() : 0; }
  bool is_null() const { return !state_; }

  bool operator==(const Queue& other) const { return state_ == other.state_; }
  bool operator!=(const Queue& other) const { return state_ != other.state_; }

  internal::QueueCore* core() const { return state_.get(); }

 private:
  std::shared_ptr<internal::QueueState<T>> state_;
};

// Cases of Select. Each case keeps its queue alive while the select runs.
template <typename T>
struct RecvCase {
  Queue<T> queue;
  std::optional<T>* out;  // Null: the element is dropped.
  std::optional<T> dropped;
  bool* ok = nullptr;  // Set true for an element, false for a closed queue.

  internal::SelectCase Erase() {
    return {queue.core(), false, out ? static_cast<void*>(out) : &dropped};
  }
  void Finish(const internal::SelectCase& c) {
    if (ok) *ok = c.ok;
  }
};

template <typename T>
struct SendCase {
  Queue<T> queue;
  T value;
  bool* ok = nullptr;  // Set false when the case fired on a closed queue.

  internal::SelectCase Erase() { return {queue.core(), true, &value}; }
  void Finish(const internal::SelectCase& c) {
    if (ok) *ok = c.ok;
  }
};

// Receive case: |out| gets the element, or is emptied when the queue is
// closed.
template <typename T>
RecvCase<T> Recv(const Queue<T>& queue, std::optional<T>* out = nullptr,
                 bool* ok = nullptr) {
  return RecvCase<T>{queue, out, std::nullopt, ok};
}

// Send case: |value| is moved into the queue only when this case fires.
template <typename T, typename V>
SendCase<T> Send(const Queue<T>& queue, V&& value, bool* ok = nullptr) {
  return SendCase<T>{queue, T(std::forward<V>(value)), ok};
}

namespace internal {
template <typename... Cases>
int SelectImpl(bool block, Cases&... cases) {
  constexpr int n = sizeof...(Cases);
  std::array<SelectCase, n> erased{cases.Erase()...};
  std::array<QueueCore*, n> order;
  int index = RunSelect(erased.data(), order.data(), n, block);
  int i = 0;
  ((i == index ? cases.Finish(erased[i]) : void(), ++i), ...);
  return index;
}
}  // namespace internal

// Waits until one case can proceed, does it and returns its index (in the
// order given). A send case on a closed queue fires with ok = false.
template <typename... Cases>
int Select(Cases&&... cases) {
  return internal::SelectImpl(true, cases...);
}

// Like Select but returns -1 at once when no case is ready (a default case).
template <typename... Cases>
int TrySelect(Cases&&... cases) {
  return internal::SelectImpl(false, cases...);
}

}  // namespace vix
}  // namespace ap
}  // namespace quorvane

#endif  // AP_VIX_QUEUE_H_
