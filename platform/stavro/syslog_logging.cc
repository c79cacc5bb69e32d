#include "platform/stavro/syslog_logging.h"

#include <unistd.h>

#include "platform/base/logging.h"

namespace stavro {

namespace {
int g_log_flags = kLogToSyslog | kLogToStderr | kLogHeader;
}  // namespace

void InitLog(int flags) {
  g_log_flags = flags;
  logging::LoggingOptions options;
  options.log_to_syslog = (flags & kLogToSyslog) != 0;
  options.log_to_stderr =
      (flags & kLogToStderr) != 0 ||
      ((flags & kLogToStderrIfTty) && isatty(STDERR_FILENO));
  logging::Init(options);
}

int GetLogFlags() { return g_log_flags; }

}  // namespace stavro
