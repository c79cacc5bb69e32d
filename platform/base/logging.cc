#include "platform/base/logging.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/base/filesystem_root.h"
#include "platform/base/string_util.h"

namespace logging {

namespace {

struct State {
  std::mutex mutex;
  bool log_to_syslog = true;
  bool log_to_stderr = true;
  bool syslog_opened = false;
  std::string syslog_ident;
  // The connected syslog socket, kept across lines; while there is none,
  // a new attempt is made only once |syslog_retry_at| (monotonic seconds)
  // passed, each failure doubling the wait up to a minute.
  int syslog_fd = -1;
  bool syslog_stream = false;
  double syslog_retry_at = 0;
  double syslog_backoff = 0;
  LogMessageHandler handler;
  ScopedLogCapture* capture = nullptr;
};

State& GetState() {
  static State* state = new State();
  return *state;
}

std::atomic<int> g_min_severity{LOGGING_INFO};
std::atomic<int> g_verbosity{0};
std::atomic<int> g_stderr_min_severity{LOGGING_VERBOSE - 100};

const char* BaseName(const char* file) {
  const char* slash = strrchr(file, '/');
  return slash ? slash + 1 : file;
}

int SyslogPriority(LogSeverity severity) {
  if (severity >= LOGGING_FATAL) return LOG_CRIT;
  if (severity == LOGGING_ERROR) return LOG_ERR;
  if (severity == LOGGING_WARNING) return LOG_WARNING;
  if (severity == LOGGING_INFO) return LOG_INFO;
  return LOG_DEBUG;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(err, buf, sizeof(buf));
  return std::string(": ") + text + " (" + std::to_string(err) + ")";
}

double MonotonicSeconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

void CloseSyslog(State* state) {
  if (state->syslog_fd >= 0) close(state->syslog_fd);
  state->syslog_fd = -1;
}

// Connects to the syslog socket unless a recent attempt failed.
bool ConnectSyslog(State* state) {
  if (state->syslog_fd >= 0) return true;
  double now = MonotonicSeconds();
  if (now < state->syslog_retry_at) return false;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::string path = base::RootedPath(_PATH_LOG).string();
  strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // Some syslog daemons listen on a stream socket.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) ==
        0) {
      state->syslog_fd = fd;
      state->syslog_stream = type == SOCK_STREAM;
      state->syslog_backoff = 0;
      return true;
    }
    int error = errno;
    close(fd);
    if (error != EPROTOTYPE) break;
  }
  state->syslog_backoff = state->syslog_backoff == 0
                              ? 1
                              : std::min(state->syslog_backoff * 2, 60.0);
  state->syslog_retry_at = now + state->syslog_backoff;
  return false;
}

// One line to syslog in the form the C library's syslog() sends.
void WriteSyslog(State* state, int priority, const std::string& text) {
  if (!ConnectSyslog(state)) return;
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%h %e %T", &local);
  int facility = state->syslog_opened ? LOG_DAEMON : LOG_USER;
  const char* ident = state->syslog_opened ? state->syslog_ident.c_str()
                                           : program_invocation_short_name;
  std::string line = "<" + std::to_string(facility | priority) + ">" + stamp +
                     " " + ident + "[" + std::to_string(getpid()) +
                     "]: " + text;
  // A stream carries the lines with a NUL after each.
  if (state->syslog_stream) line.push_back('\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Never wait for syslog: a daemon that does not read its socket (or
    // falls behind) loses lines rather than stopping every program that
    // logs.
    ssize_t sent = send(state->syslog_fd, line.data(), line.size(),
                        MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0 || errno == EINTR) return;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return;
    // The daemon restarted: its new socket needs a new connection.
    CloseSyslog(state);
    if (errno != ECONNREFUSED && errno != ENOTCONN) return;
    if (attempt == 0 && !ConnectSyslog(state)) return;
  }
}

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void Init(const LoggingOptions& options) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.log_to_syslog = options.log_to_syslog;
  state.log_to_stderr = options.log_to_stderr;
  state.syslog_ident = options.syslog_ident;
  state.syslog_opened = state.log_to_syslog && !state.syslog_ident.empty();
  CloseSyslog(&state);
  state.syslog_retry_at = 0;
  state.syslog_backoff = 0;
  g_min_severity = options.min_severity;
  g_verbosity = options.verbosity;
}

void SetMinLogLevel(LogSeverity severity) { g_min_severity = severity; }
void SetStderrMinLogLevel(LogSeverity severity) {
  g_stderr_min_severity = severity;
}
LogSeverity GetMinLogLevel() { return g_min_severity; }
void SetVerbosity(int level) { g_verbosity = level; }
int GetVerbosity() { return g_verbosity; }
bool VlogIsOn(int level) { return level <= g_verbosity; }

std::string SeverityName(LogSeverity severity) {
  switch (severity) {
    case LOGGING_INFO:
      return "INFO";
    case LOGGING_WARNING:
      return "WARNING";
    case LOGGING_ERROR:
      return "ERROR";
    case LOGGING_FATAL:
      return "FATAL";
  }
  if (severity < 0) return "VERBOSE" + std::to_string(-severity);
  return "FATAL";
}

void SetLogMessageHandler(LogMessageHandler handler) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.handler = std::move(handler);
}

ScopedLogCapture::ScopedLogCapture() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  previous_ = state.capture;
  state.capture = this;
}

ScopedLogCapture::~ScopedLogCapture() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.capture = previous_;
}

bool ScopedLogCapture::Contains(const std::string& text) const {
  for (const LogRecord& r : records_)
    if (r.message.find(text) != std::string::npos) return true;
  return false;
}

bool ScopedLogCapture::Contains(LogSeverity severity,
                                const std::string& text) const {
  for (const LogRecord& r : records_)
    if (r.severity == severity && r.message.find(text) != std::string::npos)
      return true;
  return false;
}

LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : file_(file), line_(line), severity_(severity) {}

LogMessage::LogMessage(const char* file, int line, LogSeverity severity,
                       const std::string& prefix)
    : file_(file), line_(line), severity_(severity) {
  stream_ << prefix;
}

LogMessage::LogMessage(const char* file, int line, LogSeverity severity,
                       uint64_t held_back)
    : file_(file), line_(line), severity_(severity), held_back_(held_back) {}

LogMessage::~LogMessage() { Flush(); }

void LogMessage::Flush() {
  if (flushed_) return;
  flushed_ = true;

  std::string text = stream_.str();
  // A trailing newline would make an empty line in the output.
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (held_back_ > 0) text += HeldBackNote(held_back_);
  // Outside text may end up in a message: no message can write a line (or a
  // terminal sequence) of its own.
  LogRecord record{severity_, BaseName(file_), line_,
                   base::EscapeControlCharacters(text)};

  State& state = GetState();
  bool to_syslog, to_stderr;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.capture) state.capture->records_.push_back(record);
    if (state.handler && state.handler(record) && severity_ < LOGGING_FATAL) {
      return;
    }
    to_syslog = state.log_to_syslog;
    to_stderr = state.log_to_stderr && severity_ >= g_stderr_min_severity;
  }

  std::string header = "[" + SeverityName(severity_) + ":" + record.file + ":" +
                       std::to_string(line_) + "] ";
  if (to_syslog) {
    std::lock_guard<std::mutex> lock(state.mutex);
    WriteSyslog(&state, SyslogPriority(severity_), header + record.message);
  }
  // A fatal line always reaches standard error, so that the reason of the
  // abort is visible.
  if (to_stderr || severity_ >= LOGGING_FATAL) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    tm local;
    localtime_r(&tv.tv_sec, &local);
    char stamp[32];
    snprintf(stamp, sizeof(stamp),
             "%02d%02d/%02d%02d%02d.%06ld:", local.tm_mon + 1, local.tm_mday,
             local.tm_hour, local.tm_min, local.tm_sec,
             static_cast<long>(tv.tv_usec));
    // One write per line keeps lines of several processes apart.
    WriteAll(STDERR_FILENO, "[" + std::string(stamp) + header.substr(1) +
                                record.message + "\n");
  }
  if (severity_ >= LOGGING_FATAL) abort();
}

LogMessageFatal::LogMessageFatal(const char* file, int line)
    : LogMessage(file, line, LOGGING_FATAL) {}

LogMessageFatal::LogMessageFatal(const char* file, int line,
                                 const std::string& prefix)
    : LogMessage(file, line, LOGGING_FATAL, prefix) {}

LogMessageFatal::~LogMessageFatal() {
  Flush();
  abort();
}

ErrnoLogMessage::ErrnoLogMessage(const char* file, int line,
                                 LogSeverity severity)
    : LogMessage(file, line, severity), saved_errno_(errno) {}

ErrnoLogMessage::~ErrnoLogMessage() {
  stream_ << ErrnoText(saved_errno_);
  Flush();
}

ErrnoLogMessageFatal::ErrnoLogMessageFatal(const char* file, int line)
    : LogMessage(file, line, LOGGING_FATAL), saved_errno_(errno) {}

ErrnoLogMessageFatal::~ErrnoLogMessageFatal() {
  stream_ << ErrnoText(saved_errno_);
  Flush();
  abort();
}

}  // namespace logging
