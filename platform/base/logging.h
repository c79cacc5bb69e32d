// Logging and fatal checks.
//
//   LOG(INFO) << "started";            INFO, WARNING, ERROR, FATAL
//   VLOG(2) << "detail";               shown when the verbosity is >= 2
//   PLOG(ERROR) << "open " << path;    appends the text of errno
//   CHECK(ptr) << "no manager";        aborts with the condition text
//   CHECK_EQ(a, b);                    ... and both values
//
// Each line goes to syslog and to standard error with a header naming the
// severity, the source file's base name and the line. LOG(FATAL) and failed
// checks write their line and abort the process. DCHECK and DLOG are compiled
// out in release builds (NDEBUG) but their arguments still have to compile.

#ifndef PLATFORM_BASE_LOGGING_H_
#define PLATFORM_BASE_LOGGING_H_

#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/base/log_rate_limit.h"

namespace logging {

// Severities; verbose levels are negative (-1 for VLOG(1), ...).
using LogSeverity = int;
constexpr LogSeverity LOGGING_VERBOSE = -1;
constexpr LogSeverity LOGGING_INFO = 0;
constexpr LogSeverity LOGGING_WARNING = 1;
constexpr LogSeverity LOGGING_ERROR = 2;
constexpr LogSeverity LOGGING_FATAL = 3;
#ifdef NDEBUG
constexpr LogSeverity LOGGING_DFATAL = LOGGING_ERROR;
#else
constexpr LogSeverity LOGGING_DFATAL = LOGGING_FATAL;
#endif

struct LoggingOptions {
  bool log_to_syslog = true;
  bool log_to_stderr = true;
  // Identity passed to openlog(); empty: the program's name.
  std::string syslog_ident;
  // Lines below this severity are dropped.
  LogSeverity min_severity = LOGGING_INFO;
  // Highest VLOG level shown.
  int verbosity = 0;
};

// Sets where lines go. Daemons call it once at start-up; before that every
// line goes to syslog and standard error.
void Init(const LoggingOptions& options);

void SetMinLogLevel(LogSeverity severity);
LogSeverity GetMinLogLevel();
// Lines below |severity| go to syslog only (a tool's progress notes need
// not reach its user's terminal).
void SetStderrMinLogLevel(LogSeverity severity);
void SetVerbosity(int level);
int GetVerbosity();
bool VlogIsOn(int level);

// "INFO", "WARNING", ..., "VERBOSE2".
std::string SeverityName(LogSeverity severity);

// One emitted line, as handed to handlers.
struct LogRecord {
  LogSeverity severity;
  std::string file;  // Base name of the source file.
  int line;
  std::string message;  // The text after the header.
};

// Sees every line before it is written; returning true swallows it.
using LogMessageHandler = std::function<bool(const LogRecord&)>;
void SetLogMessageHandler(LogMessageHandler handler);

// Collects every line emitted while it lives (lines are still written out),
// for tests that check what was logged.
class LogMessage;

class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  const std::vector<LogRecord>& records() const { return records_; }
  // True if some line's message contains `text`.
  bool Contains(const std::string& text) const;
  // Same, restricted to one severity.
  bool Contains(LogSeverity severity, const std::string& text) const;
  void Clear() { records_.clear(); }

 private:
  friend class LogMessage;
  std::vector<LogRecord> records_;
  ScopedLogCapture* previous_;
};

class LogMessage {
 public:
  LogMessage(const char* file, int line, LogSeverity severity);
  // For failed checks: the message starts with `prefix`.
  LogMessage(const char* file, int line, LogSeverity severity,
             const std::string& prefix);
  // For LOG_LIMITED: the line ends with the count of lines held back before.
  LogMessage(const char* file, int line, LogSeverity severity,
             uint64_t held_back);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return stream_; }

 protected:
  void Flush();

  const char* file_;
  int line_;
  LogSeverity severity_;
  std::ostringstream stream_;
  uint64_t held_back_ = 0;
  bool flushed_ = false;
};

// LOG(FATAL) and failed checks; never returns, which the compiler knows.
class LogMessageFatal : public LogMessage {
 public:
  LogMessageFatal(const char* file, int line);
  LogMessageFatal(const char* file, int line, const std::string& prefix);
  [[noreturn]] ~LogMessageFatal();
};

// PLOG: appends the text of the errno value current at construction.
class ErrnoLogMessage : public LogMessage {
 public:
  ErrnoLogMessage(const char* file, int line, LogSeverity severity);
  ~ErrnoLogMessage();

 private:
  int saved_errno_;
};

class ErrnoLogMessageFatal : public LogMessage {
 public:
  ErrnoLogMessageFatal(const char* file, int line);
  [[noreturn]] ~ErrnoLogMessageFatal();

 private:
  int saved_errno_;
};

// Turns a stream expression into void so it fits a ?: branch; & binds less
// tightly than << and more tightly than ?:.
struct LogMessageVoidify {
  void operator&(std::ostream&) {}
};

// ---- Helpers of CHECK_EQ and friends.

template <typename T, typename = void>
struct IsStreamable : std::false_type {};
template <typename T>
struct IsStreamable<T, std::void_t<decltype(std::declval<std::ostream&>()
                                            << std::declval<const T&>())>>
    : std::true_type {};

template <typename T>
void StreamValue(std::ostream& os, const T& v) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    os << "nullptr";
  } else if constexpr (std::is_enum_v<T>) {
    os << static_cast<std::underlying_type_t<T>>(v);
  } else if constexpr (std::is_same_v<T, signed char> ||
                       std::is_same_v<T, unsigned char>) {
    os << static_cast<int>(v);
  } else if constexpr (IsStreamable<T>::value) {
    os << v;
  } else {
    os << "(value)";
  }
}

template <typename A, typename B>
std::string MakeCheckOpString(const A& a, const B& b, const char* text) {
  std::ostringstream os;
  os << "Check failed: " << text << " (";
  StreamValue(os, a);
  os << " vs. ";
  StreamValue(os, b);
  os << "). ";
  return os.str();
}

// Comparisons that do what the reader expects when a signed and an unsigned
// integer meet (e.g. CHECK_EQ(v.size(), 2)).
template <typename A, typename B>
constexpr bool CheckEq(const A& a, const B& b) {
  if constexpr (std::is_integral_v<A> && std::is_integral_v<B> &&
                std::is_signed_v<A> != std::is_signed_v<B>) {
    if constexpr (std::is_signed_v<A>)
      return a >= 0 && static_cast<std::make_unsigned_t<A>>(a) == b;
    else
      return b >= 0 && a == static_cast<std::make_unsigned_t<B>>(b);
  } else {
    return a == b;
  }
}
template <typename A, typename B>
constexpr bool CheckLt(const A& a, const B& b) {
  if constexpr (std::is_integral_v<A> && std::is_integral_v<B> &&
                std::is_signed_v<A> != std::is_signed_v<B>) {
    if constexpr (std::is_signed_v<A>)
      return a < 0 || static_cast<std::make_unsigned_t<A>>(a) < b;
    else
      return b >= 0 && a < static_cast<std::make_unsigned_t<B>>(b);
  } else {
    return a < b;
  }
}

#define AP_DEFINE_CHECK_OP(name, expr)                                 \
  template <typename A, typename B>                                    \
  std::optional<std::string> Check##name##Impl(const A& a, const B& b, \
                                               const char* text) {     \
    if (expr) return std::nullopt;                                     \
    return MakeCheckOpString(a, b, text);                              \
  }
AP_DEFINE_CHECK_OP(EQ, CheckEq(a, b))
AP_DEFINE_CHECK_OP(NE, !CheckEq(a, b))
AP_DEFINE_CHECK_OP(LT, CheckLt(a, b))
AP_DEFINE_CHECK_OP(LE, !CheckLt(b, a))
AP_DEFINE_CHECK_OP(GT, CheckLt(b, a))
AP_DEFINE_CHECK_OP(GE, !CheckLt(a, b))
#undef AP_DEFINE_CHECK_OP

}  // namespace logging

#define AP_LOG_STREAM_INFO \
  ::logging::LogMessage(__FILE__, __LINE__, ::logging::LOGGING_INFO).stream()
#define AP_LOG_STREAM_WARNING \
  ::logging::LogMessage(__FILE__, __LINE__, ::logging::LOGGING_WARNING).stream()
#define AP_LOG_STREAM_ERROR \
  ::logging::LogMessage(__FILE__, __LINE__, ::logging::LOGGING_ERROR).stream()
#define AP_LOG_STREAM_FATAL \
  ::logging::LogMessageFatal(__FILE__, __LINE__).stream()
#define AP_LOG_STREAM_DFATAL \
  ::logging::LogMessage(__FILE__, __LINE__, ::logging::LOGGING_DFATAL).stream()

#define AP_PLOG_STREAM_INFO                                               \
  ::logging::ErrnoLogMessage(__FILE__, __LINE__, ::logging::LOGGING_INFO) \
      .stream()
#define AP_PLOG_STREAM_WARNING                                               \
  ::logging::ErrnoLogMessage(__FILE__, __LINE__, ::logging::LOGGING_WARNING) \
      .stream()
#define AP_PLOG_STREAM_ERROR                                               \
  ::logging::ErrnoLogMessage(__FILE__, __LINE__, ::logging::LOGGING_ERROR) \
      .stream()
#define AP_PLOG_STREAM_FATAL \
  ::logging::ErrnoLogMessageFatal(__FILE__, __LINE__).stream()

#define LOG_IS_ON(severity) \
  (::logging::LOGGING_##severity >= ::logging::GetMinLogLevel())
#define VLOG_IS_ON(level) (::logging::VlogIsOn(level))

#define LOG(severity)  \
  !LOG_IS_ON(severity) \
      ? (void)0        \
      : ::logging::LogMessageVoidify() & AP_LOG_STREAM_##severity
#define LOG_IF(severity, condition)     \
  !(LOG_IS_ON(severity) && (condition)) \
      ? (void)0                         \
      : ::logging::LogMessageVoidify() & AP_LOG_STREAM_##severity
#define PLOG(severity) \
  !LOG_IS_ON(severity) \
      ? (void)0        \
      : ::logging::LogMessageVoidify() & AP_PLOG_STREAM_##severity
#define PLOG_IF(severity, condition)    \
  !(LOG_IS_ON(severity) && (condition)) \
      ? (void)0                         \
      : ::logging::LogMessageVoidify() & AP_PLOG_STREAM_##severity
// LOG for lines that outside traffic can trigger: at most a burst per minute
// per call site (see log_rate_limit.h).
#define LOG_LIMITED(severity)                                                  \
  for (uint64_t ap_held_back = 0,                                              \
                ap_log_now = LOG_IS_ON(severity) &&                            \
                             AP_LOG_RATE_LIMIT_OF_SITE().Allow(&ap_held_back); \
       ap_log_now; ap_log_now = 0)                                             \
  ::logging::LogMessage(__FILE__, __LINE__, ::logging::LOGGING_##severity,     \
                        ap_held_back)                                          \
      .stream()
#define VLOG(level)                      \
  !VLOG_IS_ON(level)                     \
      ? (void)0                          \
      : ::logging::LogMessageVoidify() & \
            ::logging::LogMessage(__FILE__, __LINE__, -(level)).stream()
#define VLOG_IF(level, condition)        \
  !(VLOG_IS_ON(level) && (condition))    \
      ? (void)0                          \
      : ::logging::LogMessageVoidify() & \
            ::logging::LogMessage(__FILE__, __LINE__, -(level)).stream()

#define CHECK(condition)                                                 \
  __builtin_expect(static_cast<bool>(condition), 1)                      \
      ? (void)0                                                          \
      : ::logging::LogMessageVoidify() &                                 \
            ::logging::LogMessageFatal(__FILE__, __LINE__,               \
                                       "Check failed: " #condition ". ") \
                .stream()
#define PCHECK(condition)                                                \
  __builtin_expect(static_cast<bool>(condition), 1)                      \
      ? (void)0                                                          \
      : ::logging::LogMessageVoidify() &                                 \
            ::logging::ErrnoLogMessageFatal(__FILE__, __LINE__).stream() \
                << "Check failed: " #condition ". "

#define AP_CHECK_OP(name, op, a, b)                                     \
  while (std::optional<std::string> ap_check_result =                   \
             ::logging::Check##name##Impl((a), (b), #a " " #op " " #b)) \
  ::logging::LogMessageFatal(__FILE__, __LINE__, *ap_check_result).stream()

#define CHECK_EQ(a, b) AP_CHECK_OP(EQ, ==, a, b)
#define CHECK_NE(a, b) AP_CHECK_OP(NE, !=, a, b)
#define CHECK_LT(a, b) AP_CHECK_OP(LT, <, a, b)
#define CHECK_LE(a, b) AP_CHECK_OP(LE, <=, a, b)
#define CHECK_GT(a, b) AP_CHECK_OP(GT, >, a, b)
#define CHECK_GE(a, b) AP_CHECK_OP(GE, >=, a, b)

#ifdef NDEBUG
#define DCHECK_IS_ON() false
#else
#define DCHECK_IS_ON() true
#endif

#define AP_EAT_STREAM(statement) \
  while (false) statement

#if DCHECK_IS_ON()
#define DCHECK(condition) CHECK(condition)
#define DPCHECK(condition) PCHECK(condition)
#define DCHECK_EQ(a, b) CHECK_EQ(a, b)
#define DCHECK_NE(a, b) CHECK_NE(a, b)
#define DCHECK_LT(a, b) CHECK_LT(a, b)
#define DCHECK_LE(a, b) CHECK_LE(a, b)
#define DCHECK_GT(a, b) CHECK_GT(a, b)
#define DCHECK_GE(a, b) CHECK_GE(a, b)
#define DLOG(severity) LOG(severity)
#define DLOG_IF(severity, condition) LOG_IF(severity, condition)
#define DVLOG(level) VLOG(level)
#define DPLOG(severity) PLOG(severity)
#else
#define DCHECK(condition) AP_EAT_STREAM(CHECK(condition))
#define DPCHECK(condition) AP_EAT_STREAM(PCHECK(condition))
#define DCHECK_EQ(a, b) AP_EAT_STREAM(CHECK_EQ(a, b))
#define DCHECK_NE(a, b) AP_EAT_STREAM(CHECK_NE(a, b))
#define DCHECK_LT(a, b) AP_EAT_STREAM(CHECK_LT(a, b))
#define DCHECK_LE(a, b) AP_EAT_STREAM(CHECK_LE(a, b))
#define DCHECK_GT(a, b) AP_EAT_STREAM(CHECK_GT(a, b))
#define DCHECK_GE(a, b) AP_EAT_STREAM(CHECK_GE(a, b))
#define DLOG(severity) AP_EAT_STREAM(LOG(severity))
#define DLOG_IF(severity, condition) AP_EAT_STREAM(LOG_IF(severity, condition))
#define DVLOG(level) AP_EAT_STREAM(VLOG(level))
#define DPLOG(severity) AP_EAT_STREAM(PLOG(severity))
#endif

// Marks code that cannot be reached unless the program is wrong: fatal in
// debug builds, an error line in release builds (callers still return a
// sensible value after it).
#define NOTREACHED() LOG(DFATAL) << "NOTREACHED hit. "

#endif  // PLATFORM_BASE_LOGGING_H_
