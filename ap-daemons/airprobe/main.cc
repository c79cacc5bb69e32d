// airprobe: the throughput probe.

#include "ap-daemons/airprobe/gustmark_daemon.h"
#include "platform/stavro/flag_helper.h"
#include "platform/stavro/syslog_logging.h"

int main(int argc, char** argv) {
  stavro::FlagHelper::Init(argc, argv, argv[0]);
  stavro::InitLog(stavro::kLogToSyslog | stavro::kLogToStderr |
                  stavro::kLogHeader);
  quorvane::ap::GustmarkDaemon daemon;
  return daemon.Run();
}
