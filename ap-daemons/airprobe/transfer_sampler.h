// Time-stamped readings of a growing byte counter, each with a small state
// (the station's power-save state), turned into the throughput of each
// interval between readings.

#ifndef AP_DAEMONS_AIRPROBE_TRANSFER_SAMPLER_H_
#define AP_DAEMONS_AIRPROBE_TRANSFER_SAMPLER_H_

#include <cstdint>
#include <vector>

#include "platform/base/time.h"

namespace quorvane {
namespace ap {

class TransferSampler {
 public:
  // The state of a sample taken without one.
  static constexpr int32_t kUnknownState = 2;

  TransferSampler() = default;
  TransferSampler(const TransferSampler&) = delete;
  TransferSampler& operator=(const TransferSampler&) = delete;

  // A missing state is kUnknownState, a missing time the current time.
  void AddSample(uint64_t bytes);
  void AddSample(uint64_t bytes, int32_t state);
  void AddSample(uint64_t bytes, base::Time time);
  void AddSample(uint64_t bytes, int32_t state, base::Time time);

  void Reset() { samples_.clear(); }
  size_t GetSampleCount() const { return samples_.size(); }

  // Bit/s of each interval between samples at least a whole millisecond
  // apart: a sample closer than that to the one that starts its interval
  // is skipped. A counter that went back counts as no bytes sent, and a
  // rate too large for the list saturates at its largest value. Empty
  // (with an error logged) below two samples.
  std::vector<int32_t> GetThroughputs() const;
  // The state of the sample that ends each interval GetThroughputs counts.
  std::vector<int32_t> GetStates() const;
  // The largest throughput, 0 when there is none.
  int32_t GetMaxThroughput() const;

 private:
  struct Sample {
    uint64_t bytes;
    int32_t state;
    base::Time time;
  };

  // Calls |interval| with (start, end) for each interval counted.
  template <typename F>
  void ForEachInterval(F interval) const;

  std::vector<Sample> samples_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_AIRPROBE_TRANSFER_SAMPLER_H_
