// RecordMetric over D-Bus: --calls blocking calls (10,000 by default, one
// after the other, as the monitor makes them) to the real logcourier, ready
// to queue (a refresh token, network time, a registered device, the cloud's
// HTTP services served by the fakes program), and in the same run to the
// uploader fake of the fakes program, which only records each call. Prints
// calls per second and the serving process's CPU time per call (user and
// system, from /proc), and the ratio. Run by hand:
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DAP_BUILD_BENCH=ON
//   cmake --build build-bench --target logcourier_bench
//   build-bench/bench/logcourier_bench [--calls=10000]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "platform/stavro/dbus/data_serialization.h"
#include "testing/child_process.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace {

constexpr char kService[] = "org.salvetto.ap.Tallyrum";
constexpr char kPath[] = "/org/salvetto/ap/Tallyrum/Manager";
constexpr char kInterface[] = "org.salvetto.ap.Tallyrum.Manager";

// User plus system CPU time of |pid| so far, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)),
                   std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
}

struct Result {
  double calls_per_second = 0;
  double cpu_us_per_call = 0;
};

// |calls| RecordMetric calls, as the monitor makes them (a name, two labels,
// an unsigned 64-bit counter), to the process |pid| serving the uploader.
Result Run(dbus::Bus* bus, pid_t pid, int calls) {
  dbus::ObjectProxy* proxy =
      bus->GetObjectProxy(kService, dbus::ObjectPath(kPath));
  const std::map<std::string, std::string> labels = {
      {"band", "5000"}, {"client_index", "0123456789ABCDEF"}};
  const double cpu_before = CpuSeconds(pid);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    dbus::MethodCall call(*proxy, kInterface, "RecordMetric");
    dbus::MessageWriter writer(&call);
    stavro::dbus_utils::AppendValueToWriter(&writer, std::string("ap/bench"));
    stavro::dbus_utils::AppendValueToWriter(&writer, labels);
    stavro::dbus_utils::AppendValueToWriterAsVariant(&writer,
                                                     static_cast<uint64_t>(i));
    CHECK(proxy->CallMethodAndBlock(&call,
                                    dbus::ObjectProxy::TIMEOUT_USE_DEFAULT))
        << "call " << i << " failed";
  }
  const std::chrono::duration<double> elapsed =
      std::chrono::steady_clock::now() - start;
  Result result;
  result.calls_per_second = calls / elapsed.count();
  result.cpu_us_per_call = (CpuSeconds(pid) - cpu_before) * 1e6 / calls;
  return result;
}

bool WaitForOwner(dbus::Bus* bus, aptest::ChildProcess* process) {
  return aptest::RunLoopUntil([&] {
           return !bus->GetServiceOwnerAndBlock(kService).empty() ||
                  !process->IsRunning();
         }) &&
         process->IsRunning();
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 10000;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--calls=", 0) == 0) {
      calls = std::max(1, std::atoi(arg.c_str() + 8));
    } else {
      std::fprintf(stderr, "usage: %s [--calls=N]\n", argv[0]);
      return 2;
    }
  }
  aptest::PrivateBus bus_daemon;
  CHECK(bus_daemon.Start());
  aptest::TempFilesystemRoot root;
  base::MessageLoop loop;
  dbus::Bus bus;
  CHECK(bus.Connect());

  // The fake alone first.
  Result fake;
  {
    aptest::ChildProcess fakes;
    CHECK(aptest::StartFakes(&fakes, &bus, {"tallyrum"}));
    Run(&bus, fakes.pid(), calls / 10);  // Warm-up.
    fake = Run(&bus, fakes.pid(), calls);
    fakes.Terminate();
  }

  // The real daemon, ready to queue.
  aptest::ChildProcess fakes;
  CHECK(aptest::StartFakes(&fakes, &bus, {"tessaly", "tlsdate", "cloud-http"}));
  // The first fakes program's control service may still have been known.
  CHECK(aptest::RunLoopUntil([&] {
    return !bus.GetServiceOwnerAndBlock("org.quorvane.ap.Testing.Fakes")
                .empty();
  }));
  aptest::FakesClient client(&bus);
  CHECK(client.SetValue("tlsdate", "source", "network"));
  dbus::ObjectProxy* tessaly =
      bus.GetObjectProxy("org.salvetto.Tessaly",
                         dbus::ObjectPath("/org/salvetto/Tessaly/Manager"));
  dbus::MethodCall registration(*tessaly, "org.salvetto.Tessaly.Manager",
                                "RegisterDevice");
  dbus::MessageWriter(&registration).AppendString("bench");
  CHECK(tessaly->CallMethodAndBlock(&registration,
                                    dbus::ObjectProxy::TIMEOUT_USE_DEFAULT));
  std::string cloud;
  CHECK(base::ReadFileToString(root.Resolve("/var/run/fake-cloud-http/url"),
                               &cloud));
  CHECK(root.CreateDirectory("/var/lib/ap/tallyrum"));
  CHECK(root.WriteFile("/var/lib/ap/tallyrum/refresh_token", "bench-token"));
  CHECK(root.WriteFile("/etc/lsb-release", "QUORVANE_RELEASE_VERSION=bench\n"));
  CHECK(root.WriteFile("/etc/ap/oauth2.conf",
                       "OAUTH2_TOKEN_URL=" + cloud + "/o/oauth2/token\n"));
  CHECK(root.WriteFile("/etc/ap/tallyrum.conf",
                       "TALLYRUM_CLIENT_ID=c\nTALLYRUM_CLIENT_SECRET=s\n"
                       "TALLYRUM_SCOPE=x\nTALLYRUM_URL=" +
                           cloud +
                           "/v2/devices/\n"
                           "TALLYRUM_UPLOAD_INTERVAL_IN_SECONDS=1\n"));
  aptest::ChildProcess logcourier;
  CHECK(logcourier.Start({"/bin/sh", "-c",
                          std::string("exec '") + LOGCOURIER_PATH + "' 2>>'" +
                              root.Resolve("/logcourier.log") + "'"}));
  CHECK(WaitForOwner(&bus, &logcourier));
  // Ready once a point reaches the metric service.
  CHECK(aptest::RunLoopUntil([&] {
    Run(&bus, logcourier.pid(), 1);
    for (const std::string& line : client.GetRecord("cloud-http")) {
      if (line.find("metrics:batchCreatePoints") != std::string::npos) {
        return true;
      }
    }
    return false;
  })) << "logcourier never uploaded";
  Run(&bus, logcourier.pid(), calls / 10);  // Warm-up.
  Result real = Run(&bus, logcourier.pid(), calls);
  logcourier.Terminate();
  fakes.Terminate();
  bus.ShutdownAndBlock();

  std::printf("%d RecordMetric calls, blocking, one after the other\n", calls);
  std::printf("%-22s %14s %18s\n", "", "calls/s", "CPU us/call");
  std::printf("%-22s %14.0f %18.1f\n", "logcourier", real.calls_per_second,
              real.cpu_us_per_call);
  std::printf("%-22s %14.0f %18.1f\n", "uploader fake", fake.calls_per_second,
              fake.cpu_us_per_call);
  std::printf("%-22s %14.2f %18.2f\n", "logcourier / fake",
              real.calls_per_second / fake.calls_per_second,
              real.cpu_us_per_call / fake.cpu_us_per_call);
  return 0;
}
