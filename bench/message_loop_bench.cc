// Message-loop costs: posted-task throughput, and scheduling, cancelling and
// firing delayed tasks while 10,000 timers are pending.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "platform/base/message_loop.h"
#include "platform/base/test_message_loop.h"
#include "platform/base/timer.h"

namespace base {
namespace {

constexpr int kPendingTimers = 10000;

// Fills the loop with timers due between one minute and one day from now.
void AddPendingTimers(MessageLoop* loop, int count) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int64_t> seconds(60, 86400);
  for (int i = 0; i < count; ++i)
    loop->PostDelayedTask([] {}, TimeDelta::Seconds(seconds(rng)));
}

// Posted tasks per second: post a batch, run it.
void BM_PostAndRunTasks(benchmark::State& state) {
  MessageLoop loop;
  AddPendingTimers(&loop, static_cast<int>(state.range(0)));
  constexpr int kBatch = 1000;
  int64_t ran = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) loop.PostTask([&ran] { ++ran; });
    loop.RunUntilIdle();
  }
  benchmark::DoNotOptimize(ran);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PostAndRunTasks)->Arg(0)->Arg(kPendingTimers);

// Tasks that post the next one: the cost of one pass of the loop per task.
void BM_TaskChain(benchmark::State& state) {
  MessageLoop loop;
  constexpr int kChain = 1000;
  for (auto _ : state) {
    int left = kChain;
    std::function<void()> step = [&] {
      if (--left > 0) loop.PostTask(step);
    };
    loop.PostTask(step);
    loop.RunUntilIdle();
  }
  state.SetItemsProcessed(state.iterations() * kChain);
}
BENCHMARK(BM_TaskChain);

// Scheduling and cancelling one delayed task among 10,000 pending.
void BM_PostAndCancelDelayedTask(benchmark::State& state) {
  MessageLoop loop;
  AddPendingTimers(&loop, kPendingTimers);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int64_t> seconds(60, 86400);
  for (auto _ : state) {
    auto id = loop.PostDelayedTask([] {}, TimeDelta::Seconds(seconds(rng)));
    loop.CancelTask(id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostAndCancelDelayedTask);

// Restarting a one-shot timer (cancel + schedule) among 10,000 pending.
void BM_RestartOneShotTimer(benchmark::State& state) {
  MessageLoop loop;
  AddPendingTimers(&loop, kPendingTimers);
  OneShotTimer timer;
  for (auto _ : state) timer.Start(TimeDelta::Seconds(30), [] {});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RestartOneShotTimer);

// Firing: 10,000 timers scheduled, then all run in one virtual day.
void BM_ScheduleAndFire10kTimers(benchmark::State& state) {
  TestMessageLoop loop;
  int64_t fired = 0;
  for (auto _ : state) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int64_t> seconds(60, 86400);
    for (int i = 0; i < kPendingTimers; ++i)
      loop.PostDelayedTask([&fired] { ++fired; },
                           TimeDelta::Seconds(seconds(rng)));
    loop.FastForwardBy(TimeDelta::Days(1));
  }
  benchmark::DoNotOptimize(fired);
  state.SetItemsProcessed(state.iterations() * kPendingTimers);
}
BENCHMARK(BM_ScheduleAndFire10kTimers);

}  // namespace
}  // namespace base
