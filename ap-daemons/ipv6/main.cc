// prefixer: the IPv6 address daemon.

#include "ap-daemons/ipv6/ipv6_daemon.h"
#include "platform/stavro/flag_helper.h"
#include "platform/stavro/syslog_logging.h"

int main(int argc, char** argv) {
  stavro::FlagHelper::Init(argc, argv, argv[0]);
  stavro::InitLog(stavro::kLogToSyslog | stavro::kLogToStderr |
                  stavro::kLogHeader);
  quorvane::ap::Ipv6Daemon daemon;
  return daemon.Run();
}
