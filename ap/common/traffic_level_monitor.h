// Learns the usual traffic of each time of day (UTC) and tells whether an
// amount of traffic is low for it. The averages survive restarts in a file.

#ifndef AP_COMMON_TRAFFIC_LEVEL_MONITOR_H_
#define AP_COMMON_TRAFFIC_LEVEL_MONITOR_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "ap/proto/storage.pb.h"
#include "platform/base/time.h"

namespace quorvane {
namespace ap {

class TrafficLevelMonitor {
 public:
  // The day is split into |bucket_count| buckets (1 to 1440) of
  // 1440 / |bucket_count| minutes each, the first starting at 00:00 UTC.
  // Their averages are read from |path|; a missing or unreadable file, or
  // one with another number of buckets, starts every bucket at 0.
  TrafficLevelMonitor(const std::string& path, size_t bucket_count);
  TrafficLevelMonitor(const TrafficLevelMonitor&) = delete;
  TrafficLevelMonitor& operator=(const TrafficLevelMonitor&) = delete;

  // Folds |bytes| into the bucket of |time|'s time of day (the first sample
  // of a bucket is taken as is, later ones halve the distance to it) and
  // rewrites the file. A failed write is not reported.
  void AddSample(base::Time time, uint64_t bytes);

  // True while some bucket has no history yet; otherwise whether |bytes| is
  // less than twice the quietest bucket's average.
  bool IsTrafficLow(uint64_t bytes) const;

  const UsageIntervals& usage() const { return usage_; }

 private:
  size_t BucketIndex(base::Time time) const;

  const std::string path_;
  const size_t bucket_count_;
  UsageIntervals usage_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_COMMON_TRAFFIC_LEVEL_MONITOR_H_
