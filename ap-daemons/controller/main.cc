// helmsman: the access point's configuration hub.

#include <gflags/gflags.h>

#include "ap-daemons/controller/controller_service.h"
#include "ap/proto/protobuf_runtime.h"
#include "platform/base/logging.h"
#include "platform/stavro/flag_helper.h"
#include "platform/stavro/syslog_logging.h"

DEFINE_string(stateful_root, "", "The path to stateful data.");
DEFINE_string(stateless_root, "", "The path to stateless data.");

int main(int argc, char** argv) {
  quorvane::ap::VerifyProtobufRuntime();
  stavro::FlagHelper::Init(argc, argv, "AP Controller");
  stavro::InitLog(stavro::kLogToSyslog | stavro::kLogToStderr |
                  stavro::kLogHeader);
  CHECK(!FLAGS_stateful_root.empty() && !FLAGS_stateless_root.empty())
      << "stateful_root and stateless_root flags must be set";
  quorvane::ap::ControllerService daemon{base::FilePath(FLAGS_stateful_root),
                                         base::FilePath(FLAGS_stateless_root)};
  return daemon.Run();
}
