// glowbox: the device's light, sounds, proximity gesture and touch button.

#include "ap-daemons/glowbox/audio_visual_daemon.h"
#include "platform/stavro/flag_helper.h"
#include "platform/stavro/syslog_logging.h"

int main(int argc, char** argv) {
  stavro::FlagHelper::Init(argc, argv, "AV Daemon");
  stavro::InitLog(stavro::kLogToSyslog | stavro::kLogToStderr |
                  stavro::kLogHeader);
  quorvane::ap::AudioVisualDaemon daemon;
  return daemon.Run();
}
