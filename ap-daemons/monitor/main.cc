// vigilard: watches the access point and its stations and reports what it
// sees.

#include "ap-daemons/monitor/monitor_daemon.h"
#include "ap/common/platform_settings.h"
#include "ap/proto/protobuf_runtime.h"
#include "platform/stavro/flag_helper.h"
#include "platform/stavro/syslog_logging.h"

int main(int argc, char** argv) {
  quorvane::ap::VerifyProtobufRuntime();
  stavro::FlagHelper::Init(argc, argv, argv[0]);
  stavro::InitLog(stavro::kLogToSyslog | stavro::kLogToStderr |
                  stavro::kLogHeader);
  quorvane::ap::PlatformSettings platform_settings;
  quorvane::ap::MonitorDaemon daemon(&platform_settings);
  return daemon.Run();
}
