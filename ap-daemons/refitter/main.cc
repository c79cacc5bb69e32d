// refitter: the update manager of the access point.

#include <gflags/gflags.h>

#include "ap-daemons/refitter/update_manager_daemon.h"
#include "platform/stavro/flag_helper.h"
#include "platform/stavro/syslog_logging.h"

DEFINE_int32(reboot_delay_minutes, 60,
             "The minimum delay (in minutes) before rebooting after an update");

int main(int argc, char** argv) {
  stavro::FlagHelper::Init(argc, argv, argv[0]);
  stavro::InitLog(stavro::kLogToSyslog | stavro::kLogToStderr |
                  stavro::kLogHeader);
  quorvane::ap::UpdateManagerDaemon daemon(
      quorvane::ap::RebootDelayFromMinutes(FLAGS_reboot_delay_minutes));
  return daemon.Run();
}
