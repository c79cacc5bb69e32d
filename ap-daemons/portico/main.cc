// portico: the local HTTP API of the access point.

#include "ap-daemons/portico/api_server_daemon.h"
#include "platform/stavro/flag_helper.h"
#include "platform/stavro/syslog_logging.h"

int main(int argc, char** argv) {
  stavro::FlagHelper::Init(argc, argv, argv[0]);
  stavro::InitLog(stavro::kLogToSyslog | stavro::kLogToStderr |
                  stavro::kLogHeader);
  quorvane::ap::ApiServerDaemon daemon;
  daemon.metrics()->Init();
  return daemon.Run();
}
