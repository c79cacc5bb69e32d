// Durations, wall-clock times and monotonic ticks, all in microseconds.

#ifndef PLATFORM_BASE_TIME_H_
#define PLATFORM_BASE_TIME_H_

#include <time.h>

#include <cstdint>
#include <iosfwd>
#include <limits>

namespace base {

class TimeDelta {
 public:
  constexpr TimeDelta() = default;

  static constexpr TimeDelta Days(int64_t n) { return Hours(n * 24); }
  static constexpr TimeDelta Hours(int64_t n) { return Minutes(n * 60); }
  static constexpr TimeDelta Minutes(int64_t n) { return Seconds(n * 60); }
  static constexpr TimeDelta Seconds(int64_t n) {
    return TimeDelta(n * 1000000);
  }
  static constexpr TimeDelta Milliseconds(int64_t n) {
    return TimeDelta(n * 1000);
  }
  static constexpr TimeDelta Microseconds(int64_t n) { return TimeDelta(n); }
  static constexpr TimeDelta SecondsF(double s) {
    return TimeDelta(static_cast<int64_t>(s * 1e6));
  }
  static constexpr TimeDelta Max() {
    return TimeDelta(std::numeric_limits<int64_t>::max());
  }
  static TimeDelta FromTimeSpec(const timespec& ts);

  constexpr int64_t InDays() const { return us_ / (86400LL * 1000000); }
  constexpr int64_t InHours() const { return us_ / (3600LL * 1000000); }
  constexpr int64_t InMinutes() const { return us_ / (60LL * 1000000); }
  constexpr int64_t InSeconds() const { return us_ / 1000000; }
  constexpr double InSecondsF() const { return us_ / 1e6; }
  constexpr int64_t InMilliseconds() const { return us_ / 1000; }
  // Rounds up, so that waiting this many milliseconds never ends early.
  constexpr int64_t InMillisecondsRoundedUp() const {
    return us_ / 1000 + (us_ % 1000 > 0 ? 1 : 0);
  }
  constexpr double InMillisecondsF() const { return us_ / 1e3; }
  constexpr int64_t InMicroseconds() const { return us_; }
  timespec ToTimeSpec() const;

  constexpr bool is_zero() const { return us_ == 0; }
  constexpr bool is_positive() const { return us_ > 0; }
  constexpr bool is_negative() const { return us_ < 0; }
  constexpr bool is_max() const { return *this == Max(); }

  constexpr TimeDelta operator+(TimeDelta o) const {
    return TimeDelta(us_ + o.us_);
  }
  constexpr TimeDelta operator-(TimeDelta o) const {
    return TimeDelta(us_ - o.us_);
  }
  constexpr TimeDelta operator-() const { return TimeDelta(-us_); }
  constexpr TimeDelta& operator+=(TimeDelta o) {
    us_ += o.us_;
    return *this;
  }
  constexpr TimeDelta& operator-=(TimeDelta o) {
    us_ -= o.us_;
    return *this;
  }
  constexpr TimeDelta operator*(int64_t n) const { return TimeDelta(us_ * n); }
  constexpr TimeDelta operator/(int64_t n) const { return TimeDelta(us_ / n); }
  constexpr int64_t operator/(TimeDelta o) const { return us_ / o.us_; }
  constexpr TimeDelta operator%(TimeDelta o) const {
    return TimeDelta(us_ % o.us_);
  }

  constexpr bool operator==(TimeDelta o) const { return us_ == o.us_; }
  constexpr bool operator!=(TimeDelta o) const { return us_ != o.us_; }
  constexpr bool operator<(TimeDelta o) const { return us_ < o.us_; }
  constexpr bool operator<=(TimeDelta o) const { return us_ <= o.us_; }
  constexpr bool operator>(TimeDelta o) const { return us_ > o.us_; }
  constexpr bool operator>=(TimeDelta o) const { return us_ >= o.us_; }

 private:
  constexpr explicit TimeDelta(int64_t us) : us_(us) {}
  int64_t us_ = 0;
};

constexpr TimeDelta operator*(int64_t n, TimeDelta d) { return d * n; }
std::ostream& operator<<(std::ostream& os, TimeDelta d);

// Wall-clock time: microseconds since the Unix epoch.
class Time {
 public:
  constexpr Time() = default;

  static Time Now();
  static constexpr Time UnixEpoch() { return Time(0); }
  static constexpr Time FromTimeT(time_t t) {
    return Time(static_cast<int64_t>(t) * 1000000);
  }
  static Time FromTimeSpec(const timespec& ts);
  static constexpr Time FromMillisecondsSinceUnixEpoch(int64_t ms) {
    return Time(ms * 1000);
  }
  static constexpr Time FromSecondsSinceUnixEpochF(double s) {
    return Time(static_cast<int64_t>(s * 1e6));
  }

  constexpr time_t ToTimeT() const {
    // Floor division, so that times before the epoch round down.
    return static_cast<time_t>(us_ >= 0 ? us_ / 1000000
                                        : -((-us_ + 999999) / 1000000));
  }
  timespec ToTimeSpec() const;
  constexpr int64_t ToMillisecondsSinceUnixEpoch() const { return us_ / 1000; }
  constexpr double ToSecondsSinceUnixEpochF() const { return us_ / 1e6; }
  constexpr TimeDelta SinceUnixEpoch() const {
    return TimeDelta::Microseconds(us_);
  }
  constexpr bool is_null() const { return us_ == 0; }

  constexpr Time operator+(TimeDelta d) const {
    return Time(us_ + d.InMicroseconds());
  }
  constexpr Time operator-(TimeDelta d) const {
    return Time(us_ - d.InMicroseconds());
  }
  constexpr TimeDelta operator-(Time o) const {
    return TimeDelta::Microseconds(us_ - o.us_);
  }
  constexpr Time& operator+=(TimeDelta d) { return *this = *this + d; }
  constexpr Time& operator-=(TimeDelta d) { return *this = *this - d; }

  constexpr bool operator==(Time o) const { return us_ == o.us_; }
  constexpr bool operator!=(Time o) const { return us_ != o.us_; }
  constexpr bool operator<(Time o) const { return us_ < o.us_; }
  constexpr bool operator<=(Time o) const { return us_ <= o.us_; }
  constexpr bool operator>(Time o) const { return us_ > o.us_; }
  constexpr bool operator>=(Time o) const { return us_ >= o.us_; }

 private:
  constexpr explicit Time(int64_t us) : us_(us) {}
  int64_t us_ = 0;
};

std::ostream& operator<<(std::ostream& os, Time t);

// Monotonic time (CLOCK_MONOTONIC); only differences are meaningful.
class TimeTicks {
 public:
  constexpr TimeTicks() = default;

  static TimeTicks Now();
  // For tests and clocks that keep their own tick count.
  static constexpr TimeTicks FromInternalValue(int64_t us) {
    return TimeTicks(us);
  }
  constexpr int64_t ToInternalValue() const { return us_; }
  constexpr bool is_null() const { return us_ == 0; }
  constexpr TimeDelta since_origin() const {
    return TimeDelta::Microseconds(us_);
  }

  constexpr TimeTicks operator+(TimeDelta d) const {
    return TimeTicks(us_ + d.InMicroseconds());
  }
  constexpr TimeTicks operator-(TimeDelta d) const {
    return TimeTicks(us_ - d.InMicroseconds());
  }
  constexpr TimeDelta operator-(TimeTicks o) const {
    return TimeDelta::Microseconds(us_ - o.us_);
  }
  constexpr TimeTicks& operator+=(TimeDelta d) { return *this = *this + d; }
  constexpr TimeTicks& operator-=(TimeDelta d) { return *this = *this - d; }

  constexpr bool operator==(TimeTicks o) const { return us_ == o.us_; }
  constexpr bool operator!=(TimeTicks o) const { return us_ != o.us_; }
  constexpr bool operator<(TimeTicks o) const { return us_ < o.us_; }
  constexpr bool operator<=(TimeTicks o) const { return us_ <= o.us_; }
  constexpr bool operator>(TimeTicks o) const { return us_ > o.us_; }
  constexpr bool operator>=(TimeTicks o) const { return us_ >= o.us_; }

 private:
  constexpr explicit TimeTicks(int64_t us) : us_(us) {}
  int64_t us_ = 0;
};

std::ostream& operator<<(std::ostream& os, TimeTicks t);

}  // namespace base

#endif  // PLATFORM_BASE_TIME_H_
