// skydeed: the cloud actions daemon.

#include "actions/cloud-actions/cloud_action_daemon.h"
#include "platform/stavro/flag_helper.h"
#include "platform/stavro/syslog_logging.h"

int main(int argc, char** argv) {
  stavro::FlagHelper::Init(argc, argv, "Cloud Action Daemon");
  stavro::InitLog(stavro::kLogToSyslog | stavro::kLogToStderr |
                  stavro::kLogHeader);
  quorvane::actions::CloudActionDaemon daemon;
  return daemon.Run();
}
