// nearhand: the local actions daemon.

#include "actions/local-actions/quorvane/action_daemon.h"
#include "platform/stavro/flag_helper.h"
#include "platform/stavro/syslog_logging.h"

int main(int argc, char** argv) {
  stavro::FlagHelper::Init(argc, argv, "Local Action Daemon");
  stavro::InitLog(stavro::kLogToSyslog | stavro::kLogToStderr |
                  stavro::kLogHeader);
  quorvane::actions::QuorvaneActionDaemon daemon;
  return daemon.Run();
}
