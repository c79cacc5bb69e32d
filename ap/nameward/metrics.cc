#include "ap/nameward/metrics.h"

#include "ap/vix/metrics.h"
#include "ap/vix/sync.h"

namespace quorvane {
namespace ap {
namespace nameward {
namespace {

constexpr int kAggregatedMax = 1024;
constexpr int kAggregatedBuckets = 10;
constexpr int kSampledMax = 32768;
constexpr int kSampledBuckets = 30;

int Milliseconds(vix::Duration duration) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

}  // namespace

const char* EventName(Event event) {
  switch (event) {
    case Event::kFailedToDecodeRequest:
      return "AccessPoint.DNS.AggregatedFailedToDecodeRequestEvents";
    case Event::kFailedToDecodeResponse:
      return "AccessPoint.DNS.AggregatedFailedToDecodeResponseEvents";
    case Event::kDiscardedLocalAddress:
      return "AccessPoint.DNS.AggregatedDiscardedLocalAddressEvents";
    case Event::kUsedAlternativeResolver:
      return "AccessPoint.DNS.AggregatedUsedAlternativeResolverEvents";
    case Event::kRefusedOtherNetwork:
      return "AccessPoint.DNS.AggregatedRefusedOtherNetworkEvents";
  }
  return "";
}

const char* TimerName(Timer timer) {
  switch (timer) {
    case Timer::kLocalLatency:
      return "AccessPoint.DNS.SampledLocalLatencyMs";
    case Timer::kUpstreamLatency:
      return "AccessPoint.DNS.SampledUpstreamLatencyMs";
  }
  return "";
}

Uploader::Uploader(Sender sender)
    : sender_(sender ? std::move(sender)
                     : Sender([](std::string_view name, int sample, int min,
                                 int max, int buckets) {
                         vix::Send(name, sample, min, max, buckets);
                       })),
      random_(std::random_device()()) {
  sample_.reserve(kSampleCapacity);
}

Uploader* Uploader::ForProcess() {
  static Uploader* uploader = [] {
    auto* created = new Uploader();
    vix::StartTask([created] { created->Run(vix::Clock::Real()); });
    return created;
  }();
  return uploader;
}

void Uploader::Add(const QueryRecord& record) {
  std::lock_guard<std::mutex> lock(mu_);
  ++total_;
  for (int i = 0; i < kEventCount; ++i) counts_[i] += record.events[i];
  if (sample_.size() < kSampleCapacity) {
    Sampled sampled;
    sampled.response_ms = Milliseconds(record.finished - record.started);
    for (int i = 0; i < kTimerCount; ++i) {
      sampled.timer_ms[i] = record.timers[i] < vix::Duration::zero()
                                ? -1
                                : Milliseconds(record.timers[i]);
    }
    sample_.push_back(sampled);
  }
}

void Uploader::Count(Event event, int count) {
  std::lock_guard<std::mutex> lock(mu_);
  counts_[static_cast<int>(event)] += count;
}

void Uploader::Tick() {
  int total;
  int counts[kEventCount];
  int sampled;
  Sampled picked{};
  {
    std::lock_guard<std::mutex> lock(mu_);
    total = total_;
    total_ = 0;
    for (int i = 0; i < kEventCount; ++i) {
      counts[i] = counts_[i];
      counts_[i] = 0;
    }
    sampled = static_cast<int>(sample_.size());
    if (sampled > 0) {
      picked = sample_[std::uniform_int_distribution<size_t>(
          0, sample_.size() - 1)(random_)];
    }
    // Keeps its room for the next period.
    sample_.clear();
  }
  // The library is called outside the lock: queries go on recording.
  sender_("AccessPoint.DNS.AggregatedTotalRequests", total, 0, kAggregatedMax,
          kAggregatedBuckets);
  sender_("AccessPoint.DNS.AggregatedDroppedSamples", total - sampled, 0,
          kAggregatedMax, kAggregatedBuckets);
  for (int i = 0; i < kEventCount; ++i) {
    sender_(EventName(static_cast<Event>(i)), counts[i], 0, kAggregatedMax,
            kAggregatedBuckets);
  }
  if (sampled == 0) return;
  sender_("AccessPoint.DNS.SampledResponseLatencyMs", picked.response_ms, 0,
          kSampledMax, kSampledBuckets);
  for (int i = 0; i < kTimerCount; ++i) {
    if (picked.timer_ms[i] < 0) continue;
    sender_(TimerName(static_cast<Timer>(i)), picked.timer_ms[i], 0,
            kSampledMax, kSampledBuckets);
  }
}

void Uploader::Run(vix::Clock* clock) {
  vix::Ticker ticker(kMetricsPeriod, clock);
  while (ticker.C().Receive()) Tick();
}

}  // namespace nameward
}  // namespace ap
}  // namespace quorvane
