// flockwarden: the group manager.

#include "ap-daemons/flockwarden/group_manager_daemon.h"
#include "platform/stavro/flag_helper.h"
#include "platform/stavro/syslog_logging.h"

int main(int argc, char** argv) {
  stavro::FlagHelper::Init(argc, argv, "Group Manager Daemon");
  stavro::InitLog(stavro::kLogToSyslog | stavro::kLogToStderr |
                  stavro::kLogHeader);
  quorvane::ap::GroupManagerDaemon daemon;
  return daemon.Run();
}
