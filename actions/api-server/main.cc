// deedgate: the actions API server.

#include "actions/api-server/api_server_daemon.h"
#include "platform/stavro/flag_helper.h"
#include "platform/stavro/syslog_logging.h"

int main(int argc, char** argv) {
  stavro::FlagHelper::Init(argc, argv, "Actions Api Server Daemon");
  stavro::InitLog(stavro::kLogToSyslog | stavro::kLogToStderr |
                  stavro::kLogHeader);
  quorvane::actions::ApiServerDaemon daemon;
  return daemon.Run();
}
