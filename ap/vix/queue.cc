#include "ap/vix/queue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>

namespace quorvane {
namespace ap {
namespace vix {
namespace internal {

// The task side of a select: the queues complete at most one of its cases
// (the first to win |winner|) and then wake it.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool signaled = false;
  std::atomic<int> winner{-1};
};

namespace {

Waiter& ThisTaskWaiter() {
  thread_local Waiter waiter;
  return waiter;
}

// xorshift; only spreads the choice between ready cases.
uint32_t NextRandom() {
  thread_local uint32_t state =
      0x9e3779b9u ^
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&ThisTaskWaiter()));
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

// Called with the queue's lock held, after the entry's outcome is set.
void Wake(WaitEntry* entry) {
  Waiter* waiter = entry->waiter;
  std::lock_guard<std::mutex> lock(waiter->mu);
  waiter->signaled = true;
  waiter->cv.notify_one();
}

[[noreturn]] void WaitForever() {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  for (;;) cv.wait(lock);
}

}  // namespace

void WaitList::PushBack(WaitEntry* entry) {
  entry->prev = tail_;
  entry->next = nullptr;
  if (tail_)
    tail_->next = entry;
  else
    head_ = entry;
  tail_ = entry;
  entry->linked = true;
}

void WaitList::Remove(WaitEntry* entry) {
  if (!entry->linked) return;
  if (entry->prev)
    entry->prev->next = entry->next;
  else
    head_ = entry->next;
  if (entry->next)
    entry->next->prev = entry->prev;
  else
    tail_ = entry->prev;
  entry->prev = entry->next = nullptr;
  entry->linked = false;
}

WaitEntry* WaitList::ClaimFirst() {
  while (WaitEntry* entry = head_) {
    Remove(entry);
    int expected = -1;
    // A select waits on several queues; another one may have won it
    // already, and then this entry is only dropped.
    if (entry->waiter->winner.compare_exchange_strong(expected, entry->index))
      return entry;
  }
  return nullptr;
}

size_t QueueCore::Size() {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

bool QueueCore::IsClosed() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

void QueueCore::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  closed_ = true;
  // Receivers wait only on an empty buffer, so they all see the end now.
  while (WaitEntry* r = receivers_.ClaimFirst()) {
    SetClosed(r->data);
    r->ok = false;
    Wake(r);
  }
  while (WaitEntry* s = senders_.ClaimFirst()) {
    s->ok = false;
    Wake(s);
  }
}

bool QueueCore::TryReceiveLocked(void* slot, bool* ok) {
  // Senders wait only while the buffer is full; taking one element lets the
  // first of them in, which keeps the order of sends.
  if (WaitEntry* s = senders_.ClaimFirst()) {
    if (capacity_ == 0) {
      Hand(s->data, slot);
    } else {
      PopFront(slot);
      PushBack(s->data);
    }
    s->ok = true;
    Wake(s);
    *ok = true;
    return true;
  }
  if (count_ > 0) {
    PopFront(slot);
    *ok = true;
    return true;
  }
  if (closed_) {
    SetClosed(slot);
    *ok = false;
    return true;
  }
  return false;
}

bool QueueCore::TrySendLocked(void* value, bool* ok) {
  if (closed_) {
    *ok = false;
    return true;
  }
  if (WaitEntry* r = receivers_.ClaimFirst()) {
    Hand(value, r->data);
    r->ok = true;
    Wake(r);
    *ok = true;
    return true;
  }
  if (count_ < capacity_) {
    PushBack(value);
    *ok = true;
    return true;
  }
  return false;
}

namespace {

// Locks the distinct queues of a select in address order, so that two
// selects over the same queues cannot deadlock.
class LockAll {
 public:
  LockAll(QueueCore** order, int count) : order_(order), count_(count) {
    for (int i = 0; i < count_; ++i) order_[i]->mu_.lock();
  }
  ~LockAll() {
    for (int i = count_ - 1; i >= 0; --i) order_[i]->mu_.unlock();
  }

 private:
  QueueCore** order_;
  int count_;
};

}  // namespace

int RunSelect(SelectCase* cases, QueueCore** order, int count, bool block) {
  int distinct = 0;
  for (int i = 0; i < count; ++i)
    if (cases[i].core) order[distinct++] = cases[i].core;
  std::sort(order, order + distinct);
  distinct = static_cast<int>(std::unique(order, order + distinct) - order);
  if (distinct == 0) {
    if (!block) return -1;
    WaitForever();
  }

  constexpr int kInline = 8;
  WaitEntry inline_entries[kInline];
  std::unique_ptr<WaitEntry[]> heap_entries;
  WaitEntry* entries = inline_entries;
  Waiter& waiter = ThisTaskWaiter();
  {
    LockAll lock(order, distinct);
    // Poll in a random order so that every ready case is as likely to be
    // taken and a busy queue cannot starve the others.
    constexpr int kShuffled = 16;
    int poll[kShuffled];
    bool shuffle = count > 1 && count <= kShuffled;
    if (shuffle) {
      for (int i = 0; i < count; ++i) poll[i] = i;
      for (int i = count - 1; i > 0; --i)
        std::swap(poll[i], poll[NextRandom() % (i + 1)]);
    }
    int start = count > kShuffled ? static_cast<int>(NextRandom() % count) : 0;
    for (int k = 0; k < count; ++k) {
      int i = shuffle ? poll[k] : (start + k) % count;
      SelectCase& c = cases[i];
      if (!c.core) continue;
      bool done = c.is_send ? c.core->TrySendLocked(c.data, &c.ok)
                            : c.core->TryReceiveLocked(c.data, &c.ok);
      if (done) return i;
    }
    if (!block) return -1;

    if (count > kInline) {
      heap_entries.reset(new WaitEntry[count]);
      entries = heap_entries.get();
    }
    waiter.signaled = false;
    waiter.winner.store(-1);
    for (int i = 0; i < count; ++i) {
      SelectCase& c = cases[i];
      if (!c.core) continue;
      WaitEntry& e = entries[i];
      e.waiter = &waiter;
      e.index = i;
      e.data = c.data;
      (c.is_send ? c.core->senders_ : c.core->receivers_).PushBack(&e);
    }
  }

  {
    std::unique_lock<std::mutex> lock(waiter.mu);
    waiter.cv.wait(lock, [&] { return waiter.signaled; });
  }

  int winner = waiter.winner.load();
  {
    // The queues still hold the entries that lost; nobody may touch them
    // once this returns.
    LockAll lock(order, distinct);
    for (int i = 0; i < count; ++i) {
      SelectCase& c = cases[i];
      if (!c.core) continue;
      (c.is_send ? c.core->senders_ : c.core->receivers_).Remove(&entries[i]);
    }
  }
  cases[winner].ok = entries[winner].ok;
  return winner;
}

}  // namespace internal
}  // namespace vix
}  // namespace ap
}  // namespace quorvane
