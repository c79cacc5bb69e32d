#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ap/vix/clock.h"
#include "ap/vix/context.h"
#include "ap/vix/queue.h"
#include "ap/vix/strings.h"
#include "ap/vix/sync.h"

namespace quorvane {
namespace ap {
namespace vix {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs |task| on a thread that the test joins at the end.
class Tasks {
 public:
  ~Tasks() { JoinAll(); }
  void Start(std::function<void()> task) { threads_.emplace_back(task); }
  void JoinAll() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

TEST(QueueTest, BufferedQueuesKeepOrderAndRefuseWhenFull) {
  for (size_t capacity : {1u, 4u}) {
    SCOPED_TRACE(capacity);
    Queue<std::string> q(capacity);
    for (size_t i = 0; i < capacity; ++i)
      EXPECT_TRUE(q.TrySend(std::to_string(i)));
    EXPECT_FALSE(q.TrySend("over"));
    EXPECT_EQ(q.size(), capacity);
    for (size_t i = 0; i < capacity; ++i)
      EXPECT_EQ(q.TryReceive(), std::to_string(i));
    EXPECT_EQ(q.TryReceive(), std::nullopt);
  }
}

TEST(QueueTest, UnbufferedSendWaitsForTheReceiver) {
  Queue<int> q(0);
  EXPECT_FALSE(q.TrySend(1));  // Nobody receives.
  std::atomic<bool> sent{false};
  Tasks tasks;
  tasks.Start([&] {
    EXPECT_TRUE(q.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(sent);
  EXPECT_EQ(q.Receive(), 7);
  tasks.JoinAll();
  EXPECT_TRUE(sent);
}

TEST(QueueTest, FullQueueLetsWaitingSendersInInOrder) {
  Queue<int> q(1);
  ASSERT_TRUE(q.Send(0));
  Tasks tasks;
  tasks.Start([&] { EXPECT_TRUE(q.Send(1)); });
  // Wait until the sender is parked behind the full buffer.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(q.Receive(), 0);
  EXPECT_EQ(q.Receive(), 1);
  tasks.JoinAll();
}

TEST(QueueTest, CloseDrainsTheBufferThenEndsReceiversAndFailsSenders) {
  Queue<int> q(2);
  q.Send(1);
  q.Send(2);
  q.Close();
  q.Close();  // Harmless.
  EXPECT_FALSE(q.Send(3));
  EXPECT_EQ(q.Receive(), 1);
  EXPECT_EQ(q.Receive(), 2);
  EXPECT_EQ(q.Receive(), std::nullopt);
  EXPECT_EQ(q.Receive(), std::nullopt);
}

TEST(QueueTest, CloseWakesEveryWaitingReceiverAndSender) {
  Queue<int> empty(0), full(0);
  std::atomic<int> woken{0};
  Tasks tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.Start([&] {
      EXPECT_EQ(empty.Receive(), std::nullopt);
      ++woken;
    });
    tasks.Start([&] {
      EXPECT_FALSE(full.Send(1));
      ++woken;
    });
  }
  std::this_thread::sleep_for(milliseconds(20));
  empty.Close();
  full.Close();
  tasks.JoinAll();
  EXPECT_EQ(woken, 6);
}

TEST(SelectTest, PicksTheReadyCaseAndTakesOnlyFromIt) {
  Queue<int> a(1), b(1), out(1);
  Queue<int> null;
  b.Send(5);
  std::optional<int> va, vb;
  EXPECT_EQ(Select(Recv(null), Recv(a, &va), Recv(b, &vb)), 2);
  EXPECT_EQ(vb, 5);
  EXPECT_EQ(va, std::nullopt);
  // A send case fires when there is room; the null queue never does.
  EXPECT_EQ(Select(Recv(a), Send(null, 1), Send(out, 9)), 2);
  EXPECT_EQ(out.Receive(), 9);
  EXPECT_EQ(TrySelect(Recv(a), Recv(b), Recv(null)), -1);
}

TEST(SelectTest, ClosedQueuesAreReady) {
  Queue<int> open(1), closed(1);
  closed.Close();
  std::optional<int> v = 1;
  bool ok = true;
  EXPECT_EQ(Select(Recv(open), Recv(closed, &v, &ok)), 1);
  EXPECT_FALSE(ok);
  EXPECT_EQ(v, std::nullopt);
  bool sent = true;
  EXPECT_EQ(Select(Send(closed, 1, &sent)), 0);
  EXPECT_FALSE(sent);
}

TEST(SelectTest, ReadyCasesArePickedFairly) {
  Queue<int> a(1), b(1), c(1);
  int picks[3] = {0, 0, 0};
  constexpr int kRounds = 6000;
  for (int i = 0; i < kRounds; ++i) {
    a.TrySend(0);
    b.TrySend(0);
    c.TrySend(0);
    ++picks[Select(Recv(a), Recv(b), Recv(c))];
  }
  for (int p : picks) {
    EXPECT_GT(p, kRounds * 28 / 100);
    EXPECT_LT(p, kRounds * 39 / 100);
  }
}

TEST(SelectTest, AWaitingSelectTakesOneValueAndLeavesNoTraceOnTheOthers) {
  Queue<int> a(0), b(0), c(0);
  std::optional<int> got;
  int index = -1;
  Tasks tasks;
  tasks.Start([&] { index = Select(Recv(a), Recv(b, &got), Recv(c)); });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(b.Send(3));
  tasks.JoinAll();
  EXPECT_EQ(index, 1);
  EXPECT_EQ(got, 3);
  // The select's other cases are gone: nobody takes from a or c any more.
  EXPECT_FALSE(a.TrySend(1));
  EXPECT_FALSE(c.TrySend(1));
}

TEST(SelectTest, TwoSelectsMeetOnAnUnbufferedQueue) {
  Queue<int> q(0), never(0);
  std::optional<int> got;
  Tasks tasks;
  tasks.Start([&] { EXPECT_EQ(Select(Recv(never), Recv(q, &got)), 1); });
  EXPECT_EQ(Select(Recv(never), Send(q, 42)), 1);
  tasks.JoinAll();
  EXPECT_EQ(got, 42);
}

// No wakeup is lost and no message is lost or doubled when many tasks send
// and select at once; closing ends the receivers once everything is taken.
TEST(SelectTest, StressManyTasksOverTwoQueues) {
  constexpr int kProducers = 4, kConsumers = 4;
  constexpr int64_t kPerProducer = 250000;
  Queue<int64_t> unbuffered(0), buffered(64);
  std::atomic<int64_t> received{0}, sum{0};
  Tasks consumers;
  for (int i = 0; i < kConsumers; ++i) {
    consumers.Start([&] {
      Queue<int64_t> a = unbuffered, b = buffered;
      int64_t count = 0, total = 0;
      while (!a.is_null() || !b.is_null()) {
        std::optional<int64_t> v;
        bool ok;
        int index = Select(Recv(a, &v, &ok), Recv(b, &v, &ok));
        if (!ok) {
          (index == 0 ? a : b) = Queue<int64_t>();  // Switch the case off.
          continue;
        }
        ++count;
        total += *v;
      }
      received += count;
      sum += total;
    });
  }
  Tasks producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.Start([&] {
      for (int64_t i = 0; i < kPerProducer; ++i) {
        // Mostly the buffered queue, which is the common case; every
        // sixteenth message a rendezvous.
        EXPECT_TRUE(((i & 15) == 0 ? unbuffered : buffered).Send(i + 1));
      }
    });
  }
  producers.JoinAll();
  unbuffered.Close();
  buffered.Close();
  consumers.JoinAll();
  EXPECT_EQ(received, kProducers * kPerProducer);
  EXPECT_EQ(sum, kProducers * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(ContextTest, CancelReachesEveryWaiterAndEveryDescendant) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(root);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(root);
  std::atomic<int> ended{0};
  Tasks tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.Start([&, g = grandchild] {
      g.Done().Receive();
      ++ended;
    });
    tasks.Start([&, s = sibling] {
      Queue<int> never(0);
      EXPECT_EQ(Select(Recv(never), Recv(s.Done())), 1);
      ++ended;
    });
  }
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(ended, 0);

  cancel_root();
  tasks.JoinAll();
  EXPECT_EQ(ended, 6);
  for (const Context& c : {root, child, grandchild, sibling})
    EXPECT_EQ(c.Err(), ContextError::kCanceled);
  EXPECT_STREQ(ContextErrorText(root.Err()), "context canceled");
  cancel_child();  // Harmless after the end.
  cancel_grandchild();
  cancel_sibling();
}

TEST(ContextTest, CancelingAChildLeavesTheParentRunning) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_EQ(child.Err(), ContextError::kCanceled);
  EXPECT_EQ(parent.Err(), ContextError::kNone);
  EXPECT_EQ(parent.Done().TryReceive(), std::nullopt);
  EXPECT_FALSE(parent.Done().IsClosed());
  cancel_parent();
  // A child made from an ended parent is born ended.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_EQ(late.Err(), ContextError::kCanceled);
  EXPECT_TRUE(late.Done().IsClosed());
  cancel_late();
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context background = Context::Background();
  EXPECT_TRUE(background.Done().is_null());
  EXPECT_EQ(background.Err(), ContextError::kNone);
  EXPECT_EQ(background.Deadline(), std::nullopt);
  EXPECT_EQ(TrySelect(Recv(background.Done())), -1);
}

TEST(ContextTest, DeadlinesOnAFakeClock) {
  FakeClock clock;
  TimePoint start = clock.Now();
  auto [outer, cancel_outer] =
      WithTimeout(Context::Background(), seconds(10), &clock);
  // A later deadline than the parent's is the parent's.
  auto [inner_late, cancel_late] = WithTimeout(outer, seconds(30), &clock);
  auto [inner_early, cancel_early] = WithTimeout(outer, seconds(2), &clock);
  EXPECT_EQ(inner_late.Deadline(), start + seconds(10));
  EXPECT_EQ(inner_early.Deadline(), start + seconds(2));

  clock.Advance(seconds(2) - milliseconds(1));
  EXPECT_EQ(inner_early.Err(), ContextError::kNone);
  clock.Advance(milliseconds(1));
  EXPECT_EQ(inner_early.Err(), ContextError::kDeadlineExceeded);
  EXPECT_EQ(outer.Err(), ContextError::kNone);
  EXPECT_STREQ(ContextErrorText(inner_early.Err()),
               "context deadline exceeded");

  clock.Advance(seconds(8));
  EXPECT_EQ(outer.Err(), ContextError::kDeadlineExceeded);
  EXPECT_EQ(inner_late.Err(), ContextError::kDeadlineExceeded);
  EXPECT_TRUE(inner_late.Done().IsClosed());

  // A deadline already past ends the context at once; canceling in time
  // takes the timer off the clock.
  auto [past, cancel_past] =
      WithDeadline(Context::Background(), clock.Now(), &clock);
  EXPECT_EQ(past.Err(), ContextError::kDeadlineExceeded);
  auto [short_lived, cancel_short] =
      WithTimeout(Context::Background(), seconds(1), &clock);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  cancel_short();
  EXPECT_EQ(short_lived.Err(), ContextError::kCanceled);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  cancel_outer();
  cancel_late();
  cancel_early();
  cancel_past();
}

TEST(ClockTest, TimersAndTickersOnAFakeClock) {
  FakeClock clock;
  TimePoint start = clock.Now();
  Timer timer(seconds(5), &clock);
  Timer stopped(seconds(5), &clock);
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  Ticker ticker(seconds(1), &clock);
  Queue<TimePoint> after = After(seconds(3), &clock);

  clock.Advance(seconds(4));
  EXPECT_EQ(after.TryReceive(), start + seconds(3));
  EXPECT_EQ(timer.C().TryReceive(), std::nullopt);
  // Four ticks passed unread: one waits, the rest were dropped.
  EXPECT_EQ(ticker.C().TryReceive(), start + seconds(1));
  EXPECT_EQ(ticker.C().TryReceive(), std::nullopt);

  clock.Advance(seconds(1));
  EXPECT_EQ(timer.C().TryReceive(), start + seconds(5));
  EXPECT_FALSE(timer.Stop());
  EXPECT_EQ(ticker.C().TryReceive(), start + seconds(5));
  EXPECT_EQ(stopped.C().TryReceive(), std::nullopt);

  ticker.Stop();
  clock.Advance(seconds(10));
  EXPECT_EQ(ticker.C().TryReceive(), std::nullopt);
  EXPECT_EQ(clock.PendingTimers(), 0u);

  timer.Reset(seconds(2));
  clock.Advance(seconds(2));
  EXPECT_EQ(timer.C().TryReceive(), start + seconds(17));
}

TEST(ClockTest, RealClockFiresTimersInOrder) {
  Queue<TimePoint> late = After(milliseconds(30));
  Queue<TimePoint> early = After(milliseconds(1));
  EXPECT_EQ(Select(Recv(late), Recv(early)), 1);
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(5));
  ctx.Done().Receive();
  EXPECT_EQ(ctx.Err(), ContextError::kDeadlineExceeded);
  EXPECT_TRUE(late.Receive().has_value());
  cancel();
}

TEST(SyncTest, PublishedValuesAreSeenWhole) {
  struct Pair {
    int a = 0, b = 0;
  };
  Published<Pair> value;
  WaitGroup group;
  std::atomic<bool> torn{false};
  group.Add(3);
  for (int r = 0; r < 2; ++r) {
    StartTask([&] {
      for (int i = 0; i < 20000; ++i) {
        std::shared_ptr<const Pair> p = value.Load();
        if (p->a != p->b) torn = true;
      }
      group.Done();
    });
  }
  StartTask([&] {
    for (int i = 1; i <= 20000; ++i) value.Store(Pair{i, i});
    group.Done();
  });
  group.Wait();
  EXPECT_FALSE(torn);
  EXPECT_EQ(value.Load()->a, 20000);
}

TEST(StringsTest, UniqueStringsKeepsTheFirstOfEachInOrder) {
  EXPECT_EQ(UniqueStrings({{"a", "b"}, {"b", "c", "a"}}),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(UniqueStrings({{"x", "x", "X"}, {}}),
            (std::vector<std::string>{"x", "X"}));
  EXPECT_TRUE(UniqueStrings({}).empty());
}

TEST(StringsTest, QuoteEscapesLikeAQuotedLiteral) {
  EXPECT_EQ(Quote("org.salvetto.ap.WifiManager"),
            "\"org.salvetto.ap.WifiManager\"");
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

}  // namespace
}  // namespace vix
}  // namespace ap
}  // namespace quorvane
