#include "ap/common/traffic_level_monitor.h"

#include <algorithm>

#include "ap/common/proto_file_util.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

namespace {

constexpr int64_t kMinutesPerDay = 24 * 60;

}  // namespace

TrafficLevelMonitor::TrafficLevelMonitor(const std::string& path,
                                         size_t bucket_count)
    : path_(path), bucket_count_(bucket_count) {
  CHECK(bucket_count_ >= 1 &&
        bucket_count_ <= static_cast<size_t>(kMinutesPerDay))
      << "Invalid bucket count: " << bucket_count_;
  if (!ReadProtoFromFile(path_, &usage_) ||
      static_cast<size_t>(usage_.total_bytes_size()) != bucket_count_) {
    LOG(INFO) << "No previous usage data available";
    usage_.Clear();
    for (size_t i = 0; i < bucket_count_; ++i) usage_.add_total_bytes(0);
  }
}

size_t TrafficLevelMonitor::BucketIndex(base::Time time) const {
  const int64_t seconds = static_cast<int64_t>(time.ToTimeT());
  // Floor division, so that a clock before 1970 still lands in the day.
  int64_t minute_of_day =
      (seconds / 60 - (seconds % 60 < 0 ? 1 : 0)) % kMinutesPerDay;
  if (minute_of_day < 0) minute_of_day += kMinutesPerDay;
  const int64_t bucket_minutes =
      kMinutesPerDay / static_cast<int64_t>(bucket_count_);
  // When the buckets do not divide the day evenly, the last minutes of the
  // day belong to the last bucket.
  return std::min(static_cast<size_t>(minute_of_day / bucket_minutes),
                  bucket_count_ - 1);
}

void TrafficLevelMonitor::AddSample(base::Time time, uint64_t bytes) {
  const int index = static_cast<int>(BucketIndex(time));
  const uint64_t old_value = usage_.total_bytes(index);
  // (old + new) / 2 without overflowing 64 bits.
  const uint64_t new_value =
      old_value == 0 ? bytes
                     : old_value / 2 + bytes / 2 + (old_value & bytes & 1);
  usage_.set_total_bytes(index, new_value);
  WriteProtoToFile(path_, usage_);
}

bool TrafficLevelMonitor::IsTrafficLow(uint64_t bytes) const {
  const uint64_t smallest = *std::min_element(usage_.total_bytes().begin(),
                                              usage_.total_bytes().end());
  if (smallest == 0) return true;
  // bytes < 2 * smallest, without overflowing 64 bits.
  return bytes / 2 < smallest;
}

}  // namespace ap
}  // namespace quorvane
