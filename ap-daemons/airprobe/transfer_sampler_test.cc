#include "ap-daemons/airprobe/transfer_sampler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "platform/base/logging.h"

namespace quorvane {
namespace ap {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

base::Time At(int64_t us) {
  return base::Time::UnixEpoch() + base::TimeDelta::Microseconds(us);
}

TEST(TransferSamplerTest, ThroughputAndStateOfEachInterval) {
  struct Sample {
    uint64_t bytes;
    int32_t state;
    int64_t us;
  };
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    std::vector<int32_t> throughputs;
    std::vector<int32_t> states;
  } cases[] = {
      {"one second", {{0, 0, 0}, {1000000, 1, 1000000}}, {8000000}, {1}},
      // The sample half a millisecond in is skipped; its interval runs
      // from the first sample to the third.
      {"sub-millisecond",
       {{0, 0, 0}, {500, 1, 500}, {1000, 3, 1000}},
       {8000000},
       {3}},
      {"several",
       {{100, 0, 0},
        {1100, 1, 8000000},
        {1100, 0, 16000000},
        {5100, 1, 24000000}},
       {1000, 0, 4000},
       {1, 0, 1}},
      // A counter that went back (a driver reset) sent nothing.
      {"counter goes back",
       {{5000, 0, 0}, {1000, 0, 1000000}, {2000, 0, 2000000}},
       {0, 8000},
       {0, 0}},
      // Rates past the list's type saturate, even where bytes * 8000
      // overflows 64 bits.
      {"saturates", {{0, 0, 0}, {1000000000, 0, 1000000}}, {kMax}, {0}},
      {"huge counter",
       {{0, 0, 0}, {std::numeric_limits<uint64_t>::max(), 0, 1000}},
       {kMax},
       {0}},
      {"exact largest",
       {{0, 0, 0}, {268435455, 0, 1000000}},
       {2147483640},
       {0}},
      // Time going back (a clock step) skips the sample.
      {"time goes back",
       {{0, 0, 1000000}, {100, 0, 0}, {1000, 2, 2000000}},
       {8000},
       {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferSampler sampler;
    for (const Sample& s : c.samples)
      sampler.AddSample(s.bytes, s.state, At(s.us));
    EXPECT_EQ(c.throughputs, sampler.GetThroughputs());
    EXPECT_EQ(c.states, sampler.GetStates());
  }
}

TEST(TransferSamplerTest, FewerThanTwoSamplesMeasureNothing) {
  TransferSampler sampler;
  sampler.AddSample(100, 0, At(0));
  logging::ScopedLogCapture log;
  EXPECT_THAT(sampler.GetThroughputs(), IsEmpty());
  EXPECT_THAT(sampler.GetStates(), IsEmpty());
  EXPECT_EQ(0, sampler.GetMaxThroughput());
  EXPECT_TRUE(
      log.Contains(logging::LOGGING_ERROR, "Insufficient samples recorded: 1"));
}

TEST(TransferSamplerTest, DefaultsMaxAndReset) {
  TransferSampler sampler;
  sampler.AddSample(0, At(0));
  sampler.AddSample(2000, 0, At(1000000));
  sampler.AddSample(3000, At(2000000));
  EXPECT_THAT(sampler.GetThroughputs(), ElementsAre(16000, 8000));
  // Samples without a state carry the unknown state 2.
  EXPECT_THAT(sampler.GetStates(), ElementsAre(0, 2));
  EXPECT_EQ(16000, sampler.GetMaxThroughput());
  EXPECT_EQ(3u, sampler.GetSampleCount());

  sampler.Reset();
  EXPECT_EQ(0u, sampler.GetSampleCount());
  EXPECT_EQ(0, sampler.GetMaxThroughput());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
