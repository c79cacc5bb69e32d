#include "platform/base/message_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/test_message_loop.h"

namespace base {
namespace {

using ::testing::ElementsAre;

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(0, pipe2(fds, O_CLOEXEC | O_NONBLOCK));
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  void Write(const std::string& s) {
    ASSERT_EQ(static_cast<ssize_t>(s.size()),
              write(write_end.get(), s.data(), s.size()));
  }
  std::string Drain() {
    char buf[256];
    ssize_t n = read(read_end.get(), buf, sizeof(buf));
    return n > 0 ? std::string(buf, n) : std::string();
  }
  ScopedFD read_end, write_end;
};

TEST(MessageLoopTest, CurrentIsTheLoopOfThisThread) {
  EXPECT_EQ(nullptr, MessageLoop::current());
  {
    MessageLoop loop;
    EXPECT_EQ(&loop, MessageLoop::current());
    EXPECT_DEATH({ MessageLoop second; }, "already has a message loop");
  }
  EXPECT_EQ(nullptr, MessageLoop::current());
}

// The same ordering rules hold on the real loop and on virtual time.
template <typename Loop>
class OrderingTest : public ::testing::Test {
 protected:
  Loop loop_;
};
using LoopTypes = ::testing::Types<MessageLoop, TestMessageLoop>;
TYPED_TEST_SUITE(OrderingTest, LoopTypes);

TYPED_TEST(OrderingTest, PostedTasksRunInPostOrderNestedPostsRunLast) {
  std::vector<std::string> order;
  auto& loop = this->loop_;
  loop.PostTask([&] {
    order.push_back("a");
    loop.PostTask([&] { order.push_back("a-child"); });
  });
  loop.PostTask([&] { order.push_back("b"); });
  loop.PostTask([&] { order.push_back("c"); });
  loop.RunUntilIdle();
  EXPECT_THAT(order, ElementsAre("a", "b", "c", "a-child"));
}

TYPED_TEST(OrderingTest, DelayedTasksByDueTimeThenPostOrder) {
  std::vector<std::string> order;
  auto& loop = this->loop_;
  // Zero and negative delays are due at once; ties keep post order.
  loop.PostDelayedTask([&] { order.push_back("zero-1"); }, TimeDelta());
  loop.PostDelayedTask([&] { order.push_back("zero-2"); }, TimeDelta());
  loop.PostDelayedTask([&] { order.push_back("neg"); }, TimeDelta::Seconds(-1));
  loop.RunUntilIdle();
  EXPECT_THAT(order, ElementsAre("zero-1", "zero-2", "neg"));
}

TEST(MessageLoopTest, VirtualDelayedTasksByTimeThenPostOrder) {
  TestMessageLoop loop;
  std::vector<std::string> order;
  loop.PostDelayedTask([&] { order.push_back("3s-a"); }, TimeDelta::Seconds(3));
  loop.PostDelayedTask([&] { order.push_back("1s"); }, TimeDelta::Seconds(1));
  loop.PostDelayedTask([&] { order.push_back("3s-b"); }, TimeDelta::Seconds(3));
  loop.PostDelayedTask(
      [&] {
        order.push_back("2s");
        // Due at 3 s as well, but posted after the other two.
        loop.PostDelayedTask([&] { order.push_back("3s-c"); },
                             TimeDelta::Seconds(1));
      },
      TimeDelta::Seconds(2));
  loop.PostTask([&] { order.push_back("now"); });

  const TimeTicks start = loop.NowTicks();
  loop.FastForwardBy(TimeDelta::Milliseconds(2500));
  EXPECT_THAT(order, ElementsAre("now", "1s", "2s"));
  EXPECT_EQ(TimeDelta::Milliseconds(2500), loop.NowTicks() - start);
  loop.FastForwardBy(TimeDelta::Seconds(10));
  EXPECT_THAT(order, ElementsAre("now", "1s", "2s", "3s-a", "3s-b", "3s-c"));
}

TEST(MessageLoopTest, TasksSeeTheirDueTimeOnTheVirtualClock) {
  TestMessageLoop loop;
  const TimeTicks start = loop.NowTicks();
  const Time wall_start = loop.clock()->Now();
  TimeDelta seen_ticks, seen_wall;
  loop.PostDelayedTask(
      [&] {
        seen_ticks = loop.clock()->NowTicks() - start;
        seen_wall = loop.clock()->Now() - wall_start;
      },
      TimeDelta::Hours(5));
  loop.FastForwardBy(TimeDelta::Days(1));
  EXPECT_EQ(TimeDelta::Hours(5), seen_ticks);
  EXPECT_EQ(TimeDelta::Hours(5), seen_wall);
  EXPECT_EQ(TimeDelta::Days(1), loop.Now() - wall_start);
}

TEST(MessageLoopTest, CancelTask) {
  TestMessageLoop loop;
  int ran = 0;
  auto immediate = loop.PostTask([&] { ran += 1; });
  auto delayed = loop.PostDelayedTask([&] { ran += 10; }, TimeDelta::Hours(1));
  loop.PostDelayedTask([&] { ran += 100; }, TimeDelta::Hours(1));
  EXPECT_EQ(3u, loop.PendingTaskCount());
  EXPECT_TRUE(loop.CancelTask(immediate));
  EXPECT_TRUE(loop.CancelTask(delayed));
  EXPECT_FALSE(loop.CancelTask(delayed));
  EXPECT_FALSE(loop.CancelTask(MessageLoop::kNullTaskId));
  loop.FastForwardUntilNoTasksRemain();
  EXPECT_EQ(100, ran);
  EXPECT_EQ(0u, loop.PendingTaskCount());
}

TEST(MessageLoopTest, RealLoopRunsDelayedTaskAndQuits) {
  MessageLoop loop;
  const TimeTicks start = TimeTicks::Now();
  bool ran = false;
  loop.PostDelayedTask(
      [&] {
        ran = true;
        loop.Quit();
      },
      TimeDelta::Milliseconds(5));
  loop.Run();
  EXPECT_TRUE(ran);
  EXPECT_GE(TimeTicks::Now() - start, TimeDelta::Milliseconds(5));
}

TEST(MessageLoopTest, QuitClosureStopsRunAfterCurrentTask) {
  MessageLoop loop;
  std::vector<int> order;
  loop.PostTask([&] { order.push_back(1); });
  loop.PostTask(loop.QuitClosure());
  loop.PostTask([&] { order.push_back(2); });
  loop.Run();
  EXPECT_THAT(order, ElementsAre(1));
  loop.RunUntilIdle();
  EXPECT_THAT(order, ElementsAre(1, 2));
}

TEST(MessageLoopTest, PersistentAndOneShotReadWatches) {
  MessageLoop loop;
  Pipe p;
  std::vector<std::string> got;
  int one_shot_calls = 0;
  auto persistent =
      loop.WatchFileDescriptor(p.read_end.get(), true, MessageLoop::kRead,
                               [&] { got.push_back(p.Drain()); });
  ASSERT_NE(MessageLoop::kNullWatchId, persistent);
  loop.WatchFileDescriptor(p.read_end.get(), false, MessageLoop::kRead,
                           [&] { ++one_shot_calls; });
  loop.RunUntilIdle();
  EXPECT_TRUE(got.empty());

  p.Write("x");
  loop.RunUntilIdle();
  p.Write("y");
  loop.RunUntilIdle();
  EXPECT_THAT(got, ElementsAre("x", "y"));
  EXPECT_EQ(1, one_shot_calls);

  EXPECT_TRUE(loop.CancelWatch(persistent));
  EXPECT_FALSE(loop.CancelWatch(persistent));
  p.Write("z");
  loop.RunUntilIdle();
  EXPECT_THAT(got, ElementsAre("x", "y"));
}

TEST(MessageLoopTest, WatchCancelsItselfAndItsSiblingFromCallback) {
  MessageLoop loop;
  Pipe p;
  int first_calls = 0, second_calls = 0;
  MessageLoop::WatchId first = 0, second = 0;
  first =
      loop.WatchFileDescriptor(p.read_end.get(), true, MessageLoop::kRead, [&] {
        ++first_calls;
        loop.CancelWatch(first);
        loop.CancelWatch(second);
      });
  second = loop.WatchFileDescriptor(p.read_end.get(), true, MessageLoop::kRead,
                                    [&] { ++second_calls; });
  p.Write("x");
  loop.RunUntilIdle();
  loop.RunUntilIdle();
  EXPECT_EQ(1, first_calls);
  EXPECT_EQ(0, second_calls);
}

TEST(MessageLoopTest, WriteWatchAndRunWakesForDescriptor) {
  MessageLoop loop;
  Pipe p;
  loop.WatchFileDescriptor(p.write_end.get(), false, MessageLoop::kWrite,
                           [&] { p.Write("hello"); });
  std::string got;
  loop.WatchFileDescriptor(p.read_end.get(), false, MessageLoop::kRead, [&] {
    got = p.Drain();
    loop.Quit();
  });
  loop.Run();
  EXPECT_EQ("hello", got);
}

TEST(MessageLoopTest, RefusesDescriptorsEpollCannotWatch) {
  MessageLoop loop;
  ScopedFD file(open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.is_valid());
  EXPECT_EQ(
      MessageLoop::kNullWatchId,
      loop.WatchFileDescriptor(file.get(), true, MessageLoop::kRead, [] {}));
  EXPECT_EQ(MessageLoop::kNullWatchId,
            loop.WatchFileDescriptor(-1, true, MessageLoop::kRead, [] {}));
}

TEST(MessageLoopTest, FastForwardServesRealDescriptors) {
  TestMessageLoop loop;
  Pipe p;
  std::vector<std::string> events;
  loop.WatchFileDescriptor(p.read_end.get(), true, MessageLoop::kRead,
                           [&] { events.push_back("read " + p.Drain()); });
  loop.PostDelayedTask(
      [&] {
        events.push_back("timer");
        p.Write("x");
      },
      TimeDelta::Minutes(1));
  loop.PostDelayedTask([&] { events.push_back("later"); },
                       TimeDelta::Minutes(2));
  loop.FastForwardBy(TimeDelta::Minutes(5));
  EXPECT_THAT(events, ElementsAre("timer", "read x", "later"));
}

TEST(MessageLoopTest, VirtualRunWaitsForDescriptorsNotTimers) {
  TestMessageLoop loop;
  Pipe p;
  bool timer_ran = false;
  loop.PostDelayedTask([&] { timer_ran = true; }, TimeDelta::Seconds(1));
  loop.WatchFileDescriptor(p.read_end.get(), false, MessageLoop::kRead,
                           [&] { loop.Quit(); });
  p.Write("x");
  loop.Run();
  EXPECT_FALSE(timer_ran);
}

// Destroying the loop destroys pending closures; what they own may talk to
// the loop while it goes.
TEST(MessageLoopTest, DestructionReleasesPendingClosures) {
  auto flag = std::make_shared<int>(0);
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  {
    MessageLoop loop;
    loop.PostTask([flag] {});
    loop.PostDelayedTask([flag] {}, TimeDelta::Hours(1));
    struct Reposter {
      ~Reposter() {
        MessageLoop::current()->PostTask([] {});
      }
    };
    auto reposter = std::make_shared<Reposter>();
    loop.PostTask([reposter] {});
    reposter.reset();
    EXPECT_EQ(3, flag.use_count());
    // A watch whose callback owns an object that removes watches, its own
    // and another's, as it goes (a stream closing with its daemon).
    struct Unwatcher {
      std::vector<MessageLoop::WatchId> ids;
      ~Unwatcher() {
        for (MessageLoop::WatchId id : ids)
          MessageLoop::current()->CancelWatch(id);
      }
    };
    auto unwatcher = std::make_shared<Unwatcher>();
    unwatcher->ids.push_back(loop.WatchFileDescriptor(
        fds[0], true, MessageLoop::kRead, [unwatcher, flag] {}));
    unwatcher->ids.push_back(
        loop.WatchFileDescriptor(fds[1], true, MessageLoop::kWrite, [flag] {}));
    unwatcher.reset();
    EXPECT_EQ(5, flag.use_count());
  }
  EXPECT_EQ(1, flag.use_count());
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace base
