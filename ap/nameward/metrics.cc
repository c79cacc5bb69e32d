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
      random_(std::random_device()()) {}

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
  if (sample_.size() < kSampleCapacity) sample_.push_back(record);
}

void Uploader::Tick() {
  int total;
  int counts[kEventCount];
  std::vector<QueryRecord> sample;
  {
    std::lock_guard<std::mutex> lock(mu_);
    total = total_;
    total_ = 0;
    for (int i = 0; i < kEventCount; ++i) {
      counts[i] = counts_[i];
      counts_[i] = 0;
    }
    sample.swap(sample_);
    sample_.reserve(std::min<size_t>(sample.size(), kSampleCapacity));
  }
  // The library is called outside the lock: queries go on recording.
  sender_("AccessPoint.DNS.AggregatedTotalRequests", total, 0, kAggregatedMax,
          kAggregatedBuckets);
  sender_("AccessPoint.DNS.AggregatedDroppedSamples",
          total - static_cast<int>(sample.size()), 0, kAggregatedMax,
          kAggregatedBuckets);
  for (int i = 0; i < kEventCount; ++i) {
    sender_(EventName(static_cast<Event>(i)), counts[i], 0, kAggregatedMax,
            kAggregatedBuckets);
  }
  if (sample.empty()) return;
  const QueryRecord& picked = sample[std::uniform_int_distribution<size_t>(
      0, sample.size() - 1)(random_)];
  sender_("AccessPoint.DNS.SampledResponseLatencyMs",
          Milliseconds(picked.finished - picked.started), 0, kSampledMax,
          kSampledBuckets);
  for (int i = 0; i < kTimerCount; ++i) {
    if (picked.timers[i] < vix::Duration::zero()) continue;
    sender_(TimerName(static_cast<Timer>(i)), Milliseconds(picked.timers[i]), 0,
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
