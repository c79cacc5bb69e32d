// triager: the diagnostics daemon.

#include <signal.h>

#include "ap-daemons/triager/diagnostics_daemon.h"
#include "platform/base/free_memory.h"
#include "platform/metrics/metrics_library.h"
#include "platform/stavro/flag_helper.h"
#include "platform/stavro/syslog_logging.h"

int main(int argc, char** argv) {
  stavro::FlagHelper::Init(argc, argv, argv[0]);
  stavro::InitLog(stavro::kLogToSyslog | stavro::kLogToStderr |
                  stavro::kLogHeader);
  metrics::MetricsLibrary metrics;
  metrics.Init();
  // A caller that closes its end of the pipe early must not end us.
  signal(SIGPIPE, SIG_IGN);
  // A child's report, a tool's output: buffers of megabytes that live for
  // one report go back to the system when freed, not into the heap.
  base::SetLargeBlockThreshold(128 * 1024);
  quorvane::ap::DiagnosticsDaemon daemon(&metrics);
  return daemon.Run();
}
