#include "ap-daemons/airprobe/transfer_sampler.h"

#include <algorithm>
#include <limits>

#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

namespace {

constexpr uint64_t kBitsPerByteTimesMsPerSecond = 8000;

// Bit/s of |bytes| sent in |ms| (> 0) milliseconds, saturated to the
// list's type; computed wide, as the product overflows 64 bits for huge
// counters.
int32_t Throughput(uint64_t bytes, int64_t ms) {
  constexpr unsigned __int128 kMax = std::numeric_limits<int32_t>::max();
  const unsigned __int128 rate = static_cast<unsigned __int128>(bytes) *
                                 kBitsPerByteTimesMsPerSecond /
                                 static_cast<uint64_t>(ms);
  return static_cast<int32_t>(std::min(rate, kMax));
}

}  // namespace

void TransferSampler::AddSample(uint64_t bytes) {
  AddSample(bytes, kUnknownState, base::Time::Now());
}

void TransferSampler::AddSample(uint64_t bytes, int32_t state) {
  AddSample(bytes, state, base::Time::Now());
}

void TransferSampler::AddSample(uint64_t bytes, base::Time time) {
  AddSample(bytes, kUnknownState, time);
}

void TransferSampler::AddSample(uint64_t bytes, int32_t state,
                                base::Time time) {
  samples_.push_back({bytes, state, time});
}

template <typename F>
void TransferSampler::ForEachInterval(F interval) const {
  if (samples_.size() < 2) return;
  const Sample* base = &samples_[0];
  for (size_t i = 1; i < samples_.size(); ++i) {
    const int64_t ms = (samples_[i].time - base->time).InMilliseconds();
    if (ms <= 0) continue;
    interval(*base, samples_[i], ms);
    base = &samples_[i];
  }
}

std::vector<int32_t> TransferSampler::GetThroughputs() const {
  std::vector<int32_t> throughputs;
  if (samples_.size() < 2) {
    LOG(ERROR) << "Insufficient samples recorded: " << samples_.size();
    return throughputs;
  }
  ForEachInterval([&](const Sample& start, const Sample& end, int64_t ms) {
    // A counter that went back (the driver restarted it) sent nothing we
    // can measure.
    const uint64_t bytes =
        end.bytes >= start.bytes ? end.bytes - start.bytes : 0;
    throughputs.push_back(Throughput(bytes, ms));
  });
  return throughputs;
}

std::vector<int32_t> TransferSampler::GetStates() const {
  std::vector<int32_t> states;
  ForEachInterval([&](const Sample&, const Sample& end, int64_t) {
    states.push_back(end.state);
  });
  return states;
}

int32_t TransferSampler::GetMaxThroughput() const {
  const std::vector<int32_t> throughputs = GetThroughputs();
  return throughputs.empty()
             ? 0
             : *std::max_element(throughputs.begin(), throughputs.end());
}

}  // namespace ap
}  // namespace quorvane
