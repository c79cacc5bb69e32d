#include "ap-daemons/monitor/monitor_test_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "ap-daemons/common/configuration_writer.h"
#include "ap-daemons/common/controller_configuration_proxy.h"
#include "ap/common/upload_type_url.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "testing/child_process.h"
#include "testing/fakes_client.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace monitor_test {

bool ServeUntil(base::MessageLoop* loop, const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    loop->RunUntilIdle();
    if (done()) return true;
    usleep(10 * 1000);
  }
  return done();
}

void ServeAWhile(base::MessageLoop* loop) {
  for (int i = 0; i < 30; ++i) {
    loop->RunUntilIdle();
    usleep(10 * 1000);
  }
}

bool StartDaemon(aptest::ChildProcess* process, dbus::Bus* bus,
                 const std::string& program, const std::string& arguments,
                 const std::string& service, const std::string& stderr_path) {
  const std::string path = std::string(AP_BUILD_DIR) + "/" + program;
  if (!process->Start(
          {"/bin/sh", "-c",
           "exec '" + path + "' " + arguments + " 2>>'" + stderr_path + "'"})) {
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
  return StartDaemon(
      process, bus, "ap-daemons/controller/helmsman",
      "--stateful_root=" + root.Resolve("/var/lib/ap/controller") +
          " --stateless_root=" + root.Resolve("/var/run/ap/controller"),
      "org.salvetto.ap.Controller", root.Resolve("/helmsman.stderr"));
}

bool EditConfiguration(dbus::Bus* bus,
                       const std::function<void(DeviceConfiguration*)>& edit) {
  std::vector<uint8_t> bytes;
  DeviceConfiguration configuration;
  if (!org::salvetto::ap::Controller::ConfigurationProxy(bus).Get(&bytes,
                                                                  nullptr) ||
      !configuration.ParseFromArray(bytes.data(), bytes.size())) {
    return false;
  }
  edit(&configuration);
  return SetDeviceConfiguration(bus, configuration);
}

std::vector<std::string> RecordedUploads(aptest::FakesClient* fakes_client,
                                         const std::string& method,
                                         const std::string& full_type_name) {
  const std::string prefix = method + " " + UploadTypeUrl(full_type_name) + " ";
  std::vector<std::string> uploads;
  for (const std::string& line : fakes_client->GetRecord("tallyrum")) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::string bytes;
    EXPECT_TRUE(base::HexDecode(line.substr(prefix.size()), &bytes));
    uploads.push_back(bytes);
  }
  return uploads;
}

}  // namespace monitor_test
}  // namespace ap
}  // namespace quorvane
