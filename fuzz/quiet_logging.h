// The fuzz targets log nowhere: a line per input would bury what the
// fuzzer prints and slow it down.

#ifndef FUZZ_QUIET_LOGGING_H_
#define FUZZ_QUIET_LOGGING_H_

#include "platform/base/logging.h"

namespace fuzzing {

inline void QuietLogging() {
  logging::LoggingOptions options;
  options.log_to_syslog = false;
  options.log_to_stderr = false;
  logging::Init(options);
}

}  // namespace fuzzing

#endif  // FUZZ_QUIET_LOGGING_H_
