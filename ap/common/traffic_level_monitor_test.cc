#include "ap/common/traffic_level_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ap/common/proto_file_util.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using ::testing::Each;
using ::testing::ElementsAreArray;

constexpr int64_t kDay = 24 * 3600;

// A time of day on some day after the epoch.
base::Time At(int hours, int minutes, int seconds = 0, int day = 19000) {
  return base::Time::FromTimeT(day * kDay + hours * 3600 + minutes * 60 +
                               seconds);
}

std::vector<uint64_t> Buckets(const TrafficLevelMonitor& monitor) {
  return {monitor.usage().total_bytes().begin(),
          monitor.usage().total_bytes().end()};
}

std::vector<uint64_t> StoredBuckets(const std::string& path) {
  UsageIntervals stored;
  EXPECT_TRUE(ReadProtoFromFile(path, &stored));
  return {stored.total_bytes().begin(), stored.total_bytes().end()};
}

class TrafficLevelMonitorTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.path() + "/wan_idle_usage"; }

  aptest::ScopedTempDir dir_;
};

TEST_F(TrafficLevelMonitorTest, AveragesEachBucketAndStoresIt) {
  TrafficLevelMonitor monitor(path(), 96);
  monitor.AddSample(At(0, 3), 1000);
  EXPECT_EQ(Buckets(monitor)[0], 1000u);
  monitor.AddSample(At(0, 10, 59, 19001), 3000);
  EXPECT_EQ(Buckets(monitor)[0], 2000u);
  monitor.AddSample(At(0, 0), 0);
  EXPECT_EQ(Buckets(monitor)[0], 1000u);
  monitor.AddSample(At(0, 0), 1);
  EXPECT_EQ(Buckets(monitor)[0], 500u);  // Rounded down.
  EXPECT_EQ(StoredBuckets(path()), Buckets(monitor));

  // A new monitor on the same file picks the averages up.
  TrafficLevelMonitor restarted(path(), 96);
  EXPECT_EQ(Buckets(restarted), Buckets(monitor));
}

TEST_F(TrafficLevelMonitorTest, TimeOfDayPicksTheBucket) {
  struct Case {
    base::Time time;
    size_t bucket;
  };
  const Case cases[] = {
      {At(0, 0), 0},
      {At(0, 14, 59), 0},
      {At(0, 15), 1},
      {At(12, 7), 48},
      {At(23, 59, 59), 95},
      {base::Time::UnixEpoch(), 0},
      // Before 1970 the clock still maps onto the day.
      {base::Time::FromTimeT(-60), 95},
  };
  for (const Case& c : cases) {
    TrafficLevelMonitor monitor(path(), 96);
    std::vector<uint64_t> expected(96, 0);
    expected[c.bucket] = 7;
    monitor.AddSample(c.time, 7);
    EXPECT_EQ(Buckets(monitor), expected) << c.time.ToTimeT();
    base::DeleteFile(base::FilePath(path()));
  }
}

TEST_F(TrafficLevelMonitorTest, UnevenBucketsKeepTheLastMinutesInTheLast) {
  // 1440 / 7 = 205 minutes per bucket; 23:59 would be bucket 7.
  TrafficLevelMonitor monitor(path(), 7);
  monitor.AddSample(At(23, 59), 9);
  EXPECT_EQ(Buckets(monitor), (std::vector<uint64_t>{0, 0, 0, 0, 0, 0, 9}));
}

TEST_F(TrafficLevelMonitorTest, LargeValuesDoNotOverflow) {
  TrafficLevelMonitor monitor(path(), 1);
  const uint64_t big = UINT64_MAX - 1;
  monitor.AddSample(At(1, 0), big);
  monitor.AddSample(At(2, 0), big);
  EXPECT_EQ(Buckets(monitor)[0], big);
  // Twice the quietest bucket is past 64 bits.
  EXPECT_TRUE(monitor.IsTrafficLow(UINT64_MAX));
}

TEST_F(TrafficLevelMonitorTest, UnusableFilesStartFromZero) {
  UsageIntervals wrong_size;
  for (int i = 0; i < 95; ++i) wrong_size.add_total_bytes(100);
  struct Case {
    const char* name;
    bool exists;
    std::string contents;
  };
  const Case cases[] = {
      {"missing", false, ""},
      {"95 values", true, wrong_size.SerializeAsString()},
      {"unparsable", true, "\xff\xff\xff garbage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::DeleteFile(base::FilePath(path()));
    if (c.exists) {
      ASSERT_TRUE(base::WriteFile(base::FilePath(path()), c.contents));
    }
    logging::ScopedLogCapture capture;
    TrafficLevelMonitor monitor(path(), 96);
    EXPECT_TRUE(capture.Contains(logging::LOGGING_INFO,
                                 "No previous usage data available"));
    EXPECT_EQ(Buckets(monitor), std::vector<uint64_t>(96, 0));
    EXPECT_TRUE(monitor.IsTrafficLow(UINT64_MAX));
    // The first sample replaces the file with 96 values.
    monitor.AddSample(At(0, 0), 1);
    EXPECT_EQ(StoredBuckets(path()).size(), 96u);
  }
}

TEST_F(TrafficLevelMonitorTest, LowMeansLessThanTwiceTheQuietestBucket) {
  TrafficLevelMonitor monitor(path(), 4);
  monitor.AddSample(At(0, 0), 800);
  monitor.AddSample(At(6, 0), 500);
  monitor.AddSample(At(12, 0), 900);
  // One time of day still has no history.
  EXPECT_TRUE(monitor.IsTrafficLow(1000000));
  monitor.AddSample(At(18, 0), 700);
  EXPECT_TRUE(monitor.IsTrafficLow(0));
  EXPECT_TRUE(monitor.IsTrafficLow(999));
  EXPECT_FALSE(monitor.IsTrafficLow(1000));
}

TEST_F(TrafficLevelMonitorTest, UnwritableFileIsNotFatal) {
  TrafficLevelMonitor monitor(dir_.path() + "/missing/dir/usage", 96);
  monitor.AddSample(At(0, 0), 5);
  EXPECT_EQ(Buckets(monitor)[0], 5u);
}

TEST(TrafficLevelMonitorDeathTest, BucketCountOutsideTheDayIsFatal) {
  EXPECT_DEATH(TrafficLevelMonitor("/nonexistent/x", 0), "bucket count");
  EXPECT_DEATH(TrafficLevelMonitor("/nonexistent/x", 1441), "bucket count");
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
