// logcourier: queues the telemetry of the other daemons and uploads it to
// the cloud's metric and log service.

#include "ap-daemons/logcourier/logcourier_daemon.h"
#include "platform/stavro/flag_helper.h"
#include "platform/stavro/syslog_logging.h"

int main(int argc, char** argv) {
  stavro::FlagHelper::Init(argc, argv, argv[0]);
  stavro::InitLog(stavro::kLogToSyslog | stavro::kLogToStderr |
                  stavro::kLogHeader);
  quorvane::ap::Daemon daemon;
  return daemon.Run();
}
