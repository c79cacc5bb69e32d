// The forwarder's query metrics: events counted per query and latencies,
// turned every 30 s into samples for the usage-metrics service: the counts
// of every query of the period and the latencies of one query picked at
// random.

#ifndef AP_NAMEWARD_METRICS_H_
#define AP_NAMEWARD_METRICS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ap/vix/clock.h"

namespace quorvane {
namespace ap {
namespace nameward {

enum class Event {
  kFailedToDecodeRequest,
  kFailedToDecodeResponse,
  kDiscardedLocalAddress,
  kUsedAlternativeResolver,
  // A datagram or TCP connection of another network than the listener's,
  // dropped unanswered; counted outside any query.
  kRefusedOtherNetwork,
};
constexpr int kEventCount = 5;

enum class Timer {
  kLocalLatency,
  kUpstreamLatency,
};
constexpr int kTimerCount = 2;

const char* EventName(Event event);
const char* TimerName(Timer timer);

constexpr vix::Duration kMetricsPeriod = std::chrono::seconds(30);
constexpr size_t kSampleCapacity = 4096;

// What one query recorded. Owned by the query until it ends, then handed to
// the uploader.
struct QueryRecord {
  vix::TimePoint started;
  vix::TimePoint finished;
  uint8_t events[kEventCount] = {};
  // Negative: not recorded.
  vix::Duration timers[kTimerCount] = {vix::Duration(-1), vix::Duration(-1)};

  void RecordEvent(Event event) { ++events[static_cast<int>(event)]; }
  void RecordTimeSince(Timer timer, vix::TimePoint start, vix::TimePoint now) {
    timers[static_cast<int>(timer)] = now - start;
  }
};

class Uploader {
 public:
  using Sender = std::function<void(std::string_view name, int sample, int min,
                                    int max, int buckets)>;

  // `sender` null: the process's metrics binding.
  explicit Uploader(Sender sender = nullptr);

  // The process's uploader, ticking on the real clock from first use.
  static Uploader* ForProcess();

  // A finished query. Never waits for a tick in progress longer than the
  // copy of one record.
  void Add(const QueryRecord& record);
  // |count| occurrences of |event| outside any query.
  void Count(Event event, int count);
  // Sends the period's samples and starts a new period.
  void Tick();
  // Ticks every period on `clock` for as long as the process runs.
  void Run(vix::Clock* clock);

 private:
  // What the sample keeps of a record: the latencies it sends, in ms
  // (negative: not recorded).
  struct Sampled {
    int32_t response_ms;
    int32_t timer_ms[kTimerCount];
  };

  const Sender sender_;
  std::mutex mu_;
  int total_ = 0;
  int counts_[kEventCount] = {};
  // Room for a whole period is taken at once and kept from period to
  // period, so that recording a query never allocates nor, after the first
  // full period, touches a page for the first time: a page fault can hold
  // the serving thread for milliseconds.
  std::vector<Sampled> sample_;
  std::mt19937 random_;
};

}  // namespace nameward
}  // namespace ap
}  // namespace quorvane

#endif  // AP_NAMEWARD_METRICS_H_
