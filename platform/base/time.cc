#include "platform/base/time.h"

#include <ostream>

namespace base {

namespace {

int64_t TimeSpecToMicroseconds(const timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

timespec MicrosecondsToTimeSpec(int64_t us) {
  timespec ts;
  int64_t sec = us / 1000000;
  int64_t rem = us % 1000000;
  if (rem < 0) {
    rem += 1000000;
    --sec;
  }
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem * 1000);
  return ts;
}

}  // namespace

TimeDelta TimeDelta::FromTimeSpec(const timespec& ts) {
  return TimeDelta(TimeSpecToMicroseconds(ts));
}

timespec TimeDelta::ToTimeSpec() const { return MicrosecondsToTimeSpec(us_); }

std::ostream& operator<<(std::ostream& os, TimeDelta d) {
  return os << d.InSecondsF() << " s";
}

Time Time::Now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromTimeSpec(ts);
}

Time Time::FromTimeSpec(const timespec& ts) {
  return Time(TimeSpecToMicroseconds(ts));
}

timespec Time::ToTimeSpec() const { return MicrosecondsToTimeSpec(us_); }

std::ostream& operator<<(std::ostream& os, Time t) {
  return os << "@" << t.SinceUnixEpoch().InSecondsF() << "s";
}

TimeTicks TimeTicks::Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return TimeTicks(TimeSpecToMicroseconds(ts));
}

std::ostream& operator<<(std::ostream& os, TimeTicks t) {
  return os << "ticks " << t.since_origin().InSecondsF() << "s";
}

}  // namespace base
