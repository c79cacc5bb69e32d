// rebounder: the mDNS and SSDP reflector between the guest network and the
// LAN.

#include "ap-daemons/reflector/reflector_daemon.h"
#include "platform/stavro/flag_helper.h"
#include "platform/stavro/syslog_logging.h"

int main(int argc, char** argv) {
  stavro::FlagHelper::Init(argc, argv, argv[0]);
  stavro::InitLog(stavro::kLogToSyslog | stavro::kLogToStderr |
                  stavro::kLogHeader);
  quorvane::ap::ReflectorDaemon daemon;
  return daemon.Run();
}
