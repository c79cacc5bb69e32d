// Log initialisation for daemons: where LOG lines go.

#ifndef PLATFORM_STAVRO_SYSLOG_LOGGING_H_
#define PLATFORM_STAVRO_SYSLOG_LOGGING_H_

namespace stavro {

enum InitFlags {
  kLogToSyslog = 1,
  kLogToStderr = 2,
  // Every line starts with the severity and the source file and line. Our
  // logging always writes that header; the flag is accepted for clarity.
  kLogHeader = 4,
  // Standard error only when it is a terminal.
  kLogToStderrIfTty = 8,
};

// |flags| is a combination of InitFlags.
void InitLog(int flags);
int GetLogFlags();

}  // namespace stavro

#endif  // PLATFORM_STAVRO_SYSLOG_LOGGING_H_
