// The log of the threaded daemons. Every line is "file.cc:123: message":
// the source file's base name and line, no date (syslog adds its own). Lines
// go to standard error and, once StartSyslog has run, to syslog as well.
//
//   SLOG() << "Failed to unmarshal configuration: " << err;
//   SLOG_FATAL() << "Failed to watch configuration: " << err;  // exits 1

#ifndef AP_SYSLOG_LOG_H_
#define AP_SYSLOG_LOG_H_

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/log_rate_limit.h"

namespace quorvane {
namespace ap {
namespace syslog {

// Where finished lines go besides standard error (the syslog writer). The
// line has no trailing newline.
using LogSink = std::function<void(const std::string& line)>;
void SetLogSink(LogSink sink);

// Collects the lines logged while it lives, for tests.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // True when some line contains |text|.
  bool Contains(const std::string& text) const;
};

class LogLine {
 public:
  LogLine(const char* file, int line, bool fatal);
  // For SLOG_LIMITED: the line ends with the count of lines held back before.
  LogLine(const char* file, int line, uint64_t held_back);
  ~LogLine();
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;
  std::ostream& stream() { return stream_; }

 private:
  bool fatal_;
  uint64_t held_back_ = 0;
  std::ostringstream stream_;
};

}  // namespace syslog
}  // namespace ap
}  // namespace quorvane

#define SLOG() \
  ::quorvane::ap::syslog::LogLine(__FILE__, __LINE__, false).stream()
// SLOG for lines that outside traffic can trigger: at most a burst per minute
// per call site (see platform/base/log_rate_limit.h).
#define SLOG_LIMITED()                                                         \
  for (uint64_t ap_held_back = 0,                                              \
                ap_log_now = AP_LOG_RATE_LIMIT_OF_SITE().Allow(&ap_held_back); \
       ap_log_now; ap_log_now = 0)                                             \
  ::quorvane::ap::syslog::LogLine(__FILE__, __LINE__, ap_held_back).stream()
#define SLOG_FATAL() \
  ::quorvane::ap::syslog::LogLine(__FILE__, __LINE__, true).stream()

#endif  // AP_SYSLOG_LOG_H_
