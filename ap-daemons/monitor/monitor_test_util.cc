#include "ap-daemons/monitor/monitor_test_util.h"

#include "platform/dbus/bus.h"
#include "testing/child_process.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace monitor_test {

bool StartDaemon(aptest::ChildProcess* process, dbus::Bus* bus,
                 const std::string& program, const std::string& arguments,
                 const std::string& service, const std::string& stderr_path) {
  const std::string path = std::string(AP_BUILD_DIR) + "/" + program;
  if (!process->Start({"/bin/sh", "-c",
                       "exec '" + path + "' " + arguments + " 2>>'" +
                           stderr_path + "'"})) {
    return false;
  }
  return aptest::RunLoopUntil([&]() {
           return !bus->GetServiceOwnerAndBlock(service).empty() ||
                  !process->IsRunning();
         }) &&
         process->IsRunning();
}

bool StartHelmsman(aptest::ChildProcess* process, dbus::Bus* bus,
                   const aptest::TempFilesystemRoot& root) {
  if (!root.PrepareDeviceImage(AP_CONTROLLER_DEFAULTS_PBF)) return false;
  return StartDaemon(process, bus, "ap-daemons/controller/helmsman",
                     "--stateful_root=" + root.Resolve("/var/lib/ap/controller") +
                         " --stateless_root=" +
                         root.Resolve("/var/run/ap/controller"),
                     "org.salvetto.ap.Controller",
                     root.Resolve("/helmsman.stderr"));
}

}  // namespace monitor_test
}  // namespace ap
}  // namespace quorvane
