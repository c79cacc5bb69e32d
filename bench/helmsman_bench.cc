// helmsman with instant fakes: the round-trip latency of Configuration.Set
// (median and 99th percentile over 1,000 calls) and the daemon's idle
// resident memory. Run by hand:
//   cmake -S . -B build-bench -DAP_BUILD_BENCH=ON
//   cmake --build build-bench --target helmsman_bench
//   build-bench/bench/helmsman_bench

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ap/proto/storage.pb.h"
#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "testing/child_process.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace {

constexpr int kCalls = 1000;

std::string ReadFile(const std::string& path) {
  std::string contents;
  base::ReadFileToString(path, &contents);
  return contents;
}

long ResidentKiB(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(fraction * (values.size() - 1) + 0.5);
  return values[index];
}

}  // namespace

int main() {
  aptest::PrivateBus bus_daemon;
  if (!bus_daemon.Start()) return 1;
  aptest::TempFilesystemRoot root;
  if (!root.PrepareDeviceImage(AP_CONTROLLER_DEFAULTS_PBF)) return 1;

  base::MessageLoop loop;
  dbus::Bus bus;
  if (!bus.Connect()) return 1;
  aptest::ChildProcess fakes, helmsman;
  if (!aptest::StartFakes(&fakes, &bus, {"upstart", "tlsdate", "wifi-manager"}))
    return 1;
  helmsman.Start(
      {HELMSMAN_PATH,
       "--stateful_root=" + root.Resolve("/var/lib/ap/controller"),
       "--stateless_root=" + root.Resolve("/var/run/ap/controller")});
  if (!aptest::RunLoopUntil([&]() {
        return !bus.GetServiceOwnerAndBlock("org.salvetto.ap.Controller")
                    .empty();
      })) {
    return 1;
  }
  dbus::ObjectProxy* proxy =
      bus.GetObjectProxy("org.salvetto.ap.Controller",
                         dbus::ObjectPath("/org/salvetto/ap/Controller/"
                                          "Configuration"));

  dbus::MethodCall get("org.salvetto.ap.Controller.Configuration", "Get");
  std::unique_ptr<dbus::Response> response =
      proxy->CallMethodAndBlock(&get, -1);
  std::vector<uint8_t> bytes;
  if (!response ||
      !dbus::MessageReader(response.get()).PopArrayOfBytesAsVector(&bytes)) {
    return 1;
  }
  quorvane::ap::DeviceConfiguration base_configuration;
  base_configuration.ParseFromArray(bytes.data(), bytes.size());

  // Two configurations that differ in one setting, so every Set is a full
  // apply with a restart of the services; and the same bytes again, which
  // stores and publishes nothing new.
  std::vector<std::string> changing(2);
  for (int i = 0; i < 2; ++i) {
    quorvane::ap::DeviceConfiguration c = base_configuration;
    c.mutable_wireless_network()->set_ssid(i ? "Harbor-A" : "Harbor-B");
    c.mutable_wireless_network()->set_primary_psk("harborpassphrase");
    changing[i] = c.SerializeAsString();
  }

  auto measure = [&](const char* label, auto next_bytes) {
    std::vector<double> ms;
    for (int i = 0; i < kCalls; ++i) {
      std::string serialized = next_bytes(i);
      dbus::MethodCall set("org.salvetto.ap.Controller.Configuration", "Set");
      dbus::MessageWriter(&set).AppendArrayOfBytes(
          std::vector<uint8_t>(serialized.begin(), serialized.end()));
      auto start = std::chrono::steady_clock::now();
      std::unique_ptr<dbus::Response> reply =
          proxy->CallMethodAndBlock(&set, -1);
      auto end = std::chrono::steady_clock::now();
      if (!reply) {
        std::fprintf(stderr, "Set failed\n");
        return false;
      }
      ms.push_back(
          std::chrono::duration<double, std::milli>(end - start).count());
      if (i % 100 == 99) loop.RunUntilIdle();  // Drain property signals.
    }
    std::printf("%-34s median %.3f ms   p99 %.3f ms   (%d calls)\n", label,
                Percentile(ms, 0.5), Percentile(ms, 0.99), kCalls);
    return true;
  };
  if (!measure("Set, one setting changed",
               [&](int i) { return changing[i % 2]; }))
    return 1;
  if (!measure("Set, identical configuration",
               [&](int) { return changing[0]; }))
    return 1;

  // Idle: let the daemon settle after the work above.
  for (int i = 0; i < 20; ++i) {
    loop.RunUntilIdle();
    usleep(100 * 1000);
  }
  std::printf("helmsman idle resident memory    %ld KiB\n",
              ResidentKiB(helmsman.pid()));

  helmsman.Terminate();
  fakes.Terminate();
  bus.ShutdownAndBlock();
  return 0;
}
