#include "ap-daemons/monitor/monitor_test_util.h"

#include "platform/base/file_util.h"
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
  std::string defaults;
  if (!base::ReadFileToString(base::FilePath(AP_CONTROLLER_DEFAULTS_PBF),
                              &defaults) ||
      !root.WriteFile("/usr/share/ap/device_configuration_defaults.pbf",
                      defaults) ||
      !root.WriteFile("/var/cache/ap/setup-network",
                      "SSID=Setup-1234\nPSK=setuppassphrase\n") ||
      !root.CreateDirectory("/var/lib/ap/controller") ||
      !root.CreateDirectory("/var/run/ap/controller")) {
    return false;
  }
  int n = 0;
  for (const char* name :
       {"br-lan", "lan0", "wan0", "wlan-2400mhz", "wlan-5000mhz"}) {
    if (!root.WriteFile(std::string("/sys/class/net/") + name + "/address",
                        "02:00:00:00:00:0" + std::to_string(++n) + "\n")) {
      return false;
    }
  }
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
