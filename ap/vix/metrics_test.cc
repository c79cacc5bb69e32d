#include "ap/vix/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane {
namespace ap {
namespace vix {
namespace {

// A metrics library that records what the binding asks of it.
struct FakeLibrary {
  int enabled = 1;
  int enabled_checks = 0;
  struct Sample {
    const char* name;
    std::vector<int> values;
  };
  std::vector<Sample> samples;
};
FakeLibrary* fake;

MetricsLibraryFunctions FakeFunctions() {
  return {
      [] { return static_cast<CMetricsLibrary>(nullptr); },
      [](CMetricsLibrary) {},
      [](CMetricsLibrary) {
        ++fake->enabled_checks;
        return fake->enabled;
      },
      [](CMetricsLibrary, const char* name, int sample, int min, int max,
         int buckets) {
        fake->samples.push_back({name, {sample, min, max, buckets}});
        return 1;
      },
      [](CMetricsLibrary, const char* name, int sample, int max) {
        fake->samples.push_back({name, {sample, max}});
        return 1;
      },
  };
}

class MetricsBindingTest : public testing::Test {
 protected:
  MetricsBindingTest() { fake = &library_; }
  ~MetricsBindingTest() override { fake = nullptr; }

  FakeLibrary library_;
  MetricsBinding binding_{FakeFunctions()};
};

TEST_F(MetricsBindingTest, DisabledMetricsSendNothingAndCacheNothing) {
  library_.enabled = 0;
  binding_.SendEnum("AccessPoint.GroupMonitor.ConnectionState", 2, 3);
  binding_.Send("AccessPoint.Debug.LogBytesWritten_1hour", 10, 0, 1 << 30, 50);
  EXPECT_EQ(library_.enabled_checks, 2);
  EXPECT_TRUE(library_.samples.empty());
  EXPECT_EQ(binding_.cached_names(), 0u);
}

TEST_F(MetricsBindingTest, EachNameIsCopiedOnceAndConsentIsAskedEveryTime) {
  binding_.Send("AccessPoint.Dns.Latency", 5, 0, 100, 10);
  binding_.SendEnum("AccessPoint.Dns.Latency", 1, 3);
  binding_.SendEnum("AccessPoint.GroupMonitor.ConnectionState", 2, 3);
  library_.enabled = 0;  // The user withdraws consent between samples.
  binding_.Send("AccessPoint.Dns.Latency", 6, 0, 100, 10);

  ASSERT_EQ(library_.samples.size(), 3u);
  EXPECT_EQ(library_.enabled_checks, 4);
  EXPECT_STREQ(library_.samples[0].name, "AccessPoint.Dns.Latency");
  EXPECT_EQ(library_.samples[0].values, (std::vector<int>{5, 0, 100, 10}));
  EXPECT_EQ(library_.samples[1].values, (std::vector<int>{1, 3}));
  // The same cached copy serves both sends of a name.
  EXPECT_EQ(library_.samples[0].name, library_.samples[1].name);
  EXPECT_STREQ(library_.samples[2].name,
               "AccessPoint.GroupMonitor.ConnectionState");
  EXPECT_EQ(binding_.cached_names(), 2u);
}

}  // namespace
}  // namespace vix
}  // namespace ap
}  // namespace quorvane
