// Rate limit of the log lines that outside traffic can trigger, one limit per
// call site: a flood of bad packets or requests must not fill the disk with
// log lines, and a line after a burst says how many were held back.
//
//   LOG_LIMITED(WARNING) << "Refused datagram from " << from;
//   SLOG_LIMITED() << "Failed to forward " << base::Quoted(name);

#ifndef PLATFORM_BASE_LOG_RATE_LIMIT_H_
#define PLATFORM_BASE_LOG_RATE_LIMIT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace logging {

// Bumped by ResetLogRateLimitsForTesting: every site starts afresh.
inline std::atomic<uint64_t> g_log_rate_limit_epoch{0};

// For tests that flood one call site and must not leave it muted for the
// tests that follow in the same process.
inline void ResetLogRateLimitsForTesting() { ++g_log_rate_limit_epoch; }

class LogRateLimit {
 public:
  // Lines one call site may write in one window.
  static constexpr int kBurst = 10;
  static constexpr std::chrono::seconds kWindow{60};

  LogRateLimit() = default;
  LogRateLimit(const LogRateLimit&) = delete;
  LogRateLimit& operator=(const LogRateLimit&) = delete;

  // True when a line may be written at |now|; |*held_back| is then the
  // number of lines refused since the last one written.
  bool Allow(std::chrono::steady_clock::time_point now, uint64_t* held_back) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t epoch = g_log_rate_limit_epoch.load();
    if (epoch != epoch_) {
      epoch_ = epoch;
      written_ = 0;
      held_back_ = 0;
    }
    if (written_ == 0 || now - window_start_ >= kWindow) {
      window_start_ = now;
      written_ = 0;
    }
    if (written_ >= kBurst) {
      ++held_back_;
      return false;
    }
    ++written_;
    *held_back = held_back_;
    held_back_ = 0;
    return true;
  }
  bool Allow(uint64_t* held_back) {
    return Allow(std::chrono::steady_clock::now(), held_back);
  }

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point window_start_;
  uint64_t epoch_ = 0;
  int written_ = 0;
  uint64_t held_back_ = 0;
};

// What a line written after held-back ones ends with.
inline std::string HeldBackNote(uint64_t held_back) {
  return " (" + std::to_string(held_back) + " similar lines held back)";
}

}  // namespace logging

// One LogRateLimit per expansion: each lambda has its own static.
#define AP_LOG_RATE_LIMIT_OF_SITE()                           \
  ([]() -> ::logging::LogRateLimit& {                         \
    static ::logging::LogRateLimit ap_log_rate_limit_of_site; \
    return ap_log_rate_limit_of_site;                         \
  }())

#endif  // PLATFORM_BASE_LOG_RATE_LIMIT_H_
