// Blocking method-call round trip through our binding against the same call
// through plain libdbus, in one run, on a private bus. The service is
// dbus_test_peer's Echo, which returns its arguments.
//
// After the benchmarks, the client's CPU time per call (user and system, of
// this thread, from getrusage) in interleaved rounds of both sides: CPU time
// holds up on a loaded machine where wall time does not. Pin it, e.g.
//   taskset -c 2 dbus_call_bench --cpu_rounds=21 --cpu_calls=2000
// --cpu_only=binding|addressed|libdbus runs one side alone (for a profiler) and
// skips the benchmarks; --cpu_size=0|65536 keeps one payload size.

#include <benchmark/benchmark.h>
#include <dbus/dbus.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/object_proxy.h"
#include "platform/dbus/test_peer.h"
#include "testing/child_process.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"

namespace {

struct World {
  World() {
    CHECK(bus_daemon.Start());
    CHECK(peer.Start({DBUS_TEST_PEER_PATH}));
    CHECK(bus.Connect());
    CHECK(aptest::RunLoopUntil([this]() {
      return !bus.GetServiceOwnerAndBlock(dbus_test_peer::kService).empty();
    }));
    proxy = bus.GetObjectProxy(dbus_test_peer::kService,
                               dbus::ObjectPath(dbus_test_peer::kPath));
    DBusError error;
    dbus_error_init(&error);
    raw = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    CHECK(raw) << error.message;
    dbus_connection_set_exit_on_disconnect(raw, FALSE);
  }
  ~World() {
    dbus_connection_close(raw);
    dbus_connection_unref(raw);
    bus.ShutdownAndBlock();
    peer.Terminate();
    bus_daemon.Stop();
  }

  aptest::PrivateBus bus_daemon;
  aptest::ChildProcess peer;
  base::MessageLoop loop;
  dbus::Bus bus;
  dbus::ObjectProxy* proxy = nullptr;
  DBusConnection* raw = nullptr;
};

World& GetWorld() {
  static World* world = new World();
  return *world;
}

// One Echo of `payload` through each side; false on a bad reply. The
// binding's call is built as most callers build theirs (the proxy adds the
// destination and path) or addressed from the start, as the binding's own
// helpers do.
bool BindingEchoCall(World& world, dbus::MethodCall* call,
                     const std::vector<uint8_t>& payload) {
  dbus::MessageWriter(call).AppendArrayOfBytes(payload);
  std::unique_ptr<dbus::Response> response = world.proxy->CallMethodAndBlock(
      call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  if (!response ||
      !dbus::MessageReader(response.get()).PopArrayOfBytes(&bytes, &length) ||
      length != payload.size()) {
    return false;
  }
  benchmark::DoNotOptimize(bytes);
  return true;
}

bool BindingEcho(World& world, const std::vector<uint8_t>& payload) {
  dbus::MethodCall call(dbus_test_peer::kInterface, "Echo");
  return BindingEchoCall(world, &call, payload);
}

bool AddressedEcho(World& world, const std::vector<uint8_t>& payload) {
  dbus::MethodCall call(*world.proxy, dbus_test_peer::kInterface, "Echo");
  return BindingEchoCall(world, &call, payload);
}

bool LibdbusEcho(World& world, const std::vector<uint8_t>& payload) {
  DBusMessage* call = dbus_message_new_method_call(
      dbus_test_peer::kService, dbus_test_peer::kPath,
      dbus_test_peer::kInterface, "Echo");
  const uint8_t* data = payload.data();
  dbus_message_append_args(call, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &data,
                           static_cast<int>(payload.size()), DBUS_TYPE_INVALID);
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(
      world.raw, call, DBUS_TIMEOUT_USE_DEFAULT, &error);
  dbus_message_unref(call);
  const uint8_t* bytes = nullptr;
  int length = 0;
  bool ok =
      reply &&
      dbus_message_get_args(reply, &error, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE,
                            &bytes, &length, DBUS_TYPE_INVALID) &&
      static_cast<size_t>(length) == payload.size();
  dbus_error_free(&error);
  benchmark::DoNotOptimize(bytes);
  if (reply) dbus_message_unref(reply);
  return ok;
}

using EchoFunction = bool (*)(World&, const std::vector<uint8_t>&);

void EchoBytes(benchmark::State& state, EchoFunction echo) {
  World& world = GetWorld();
  std::vector<uint8_t> payload(state.range(0), 0x5a);
  for (auto _ : state) {
    if (!echo(world, payload)) {
      state.SkipWithError("bad reply");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * payload.size() * 2);
}

void BM_BindingEchoBytes(benchmark::State& state) {
  EchoBytes(state, &BindingEcho);
}
BENCHMARK(BM_BindingEchoBytes)->Arg(0)->Arg(64 * 1024);

void BM_AddressedEchoBytes(benchmark::State& state) {
  EchoBytes(state, &AddressedEcho);
}
BENCHMARK(BM_AddressedEchoBytes)->Arg(0)->Arg(64 * 1024);

void BM_LibdbusEchoBytes(benchmark::State& state) {
  EchoBytes(state, &LibdbusEcho);
}
BENCHMARK(BM_LibdbusEchoBytes)->Arg(0)->Arg(64 * 1024);

// This thread's user and system CPU time, in microseconds.
double ThreadCpuMicros() {
  rusage usage;
  getrusage(RUSAGE_THREAD, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

// CPU microseconds per call over `calls` calls; negative on a bad reply.
double CpuPerCall(World& world, EchoFunction echo,
                  const std::vector<uint8_t>& payload, int calls) {
  const double start = ThreadCpuMicros();
  for (int i = 0; i < calls; ++i) {
    if (!echo(world, payload)) return -1;
  }
  return (ThreadCpuMicros() - start) / calls;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Rounds of `calls` calls per side and size, the sides' order rotating
// from round to round; prints the median and range of each side's CPU per
// call and of its per-round ratio to plain libdbus.
bool CompareCpu(int rounds, int calls, const std::string& only,
                long only_size) {
  struct Side {
    const char* name;
    EchoFunction echo;
  };
  const Side sides[] = {{"libdbus", &LibdbusEcho},
                        {"binding", &BindingEcho},
                        {"addressed", &AddressedEcho}};
  constexpr int kSides = 3;
  World& world = GetWorld();
  for (size_t size : {size_t{0}, size_t{64 * 1024}}) {
    if (only_size >= 0 && size != static_cast<size_t>(only_size)) continue;
    std::vector<uint8_t> payload(size, 0x5a);
    // 64 KiB calls cost far more: fewer of them take as long.
    const int n = size ? std::max(1, calls / 20) : calls;
    std::vector<double> cpu[kSides], ratio[kSides];
    for (int round = 0; round < rounds; ++round) {
      double us[kSides] = {};
      for (int i = 0; i < kSides; ++i) {
        const int side = (i + round) % kSides;
        if (!only.empty() && only != sides[side].name) continue;
        us[side] = CpuPerCall(world, sides[side].echo, payload, n);
        if (us[side] < 0) return false;
      }
      for (int side = 0; side < kSides; ++side) {
        cpu[side].push_back(us[side]);
        if (us[0] > 0 && us[side] > 0) ratio[side].push_back(us[side] / us[0]);
      }
    }
    auto range = [](const std::vector<double>& v) {
      auto [lo, hi] = std::minmax_element(v.begin(), v.end());
      char text[64];
      std::snprintf(text, sizeof(text), "%.2f-%.2f", *lo, *hi);
      return std::string(text);
    };
    for (int side = 0; side < kSides; ++side) {
      if (!only.empty() && only != sides[side].name) continue;
      std::printf(
          "CPU per call, %6zu bytes (%d rounds of %d): %-9s %7.2f us "
          "(%s)",
          size, rounds, n, sides[side].name, Median(cpu[side]),
          range(cpu[side]).c_str());
      if (side > 0 && !ratio[side].empty()) {
        std::printf(", to libdbus %.3f (%s)", Median(ratio[side]),
                    range(ratio[side]).c_str());
      }
      std::printf("\n");
    }
    std::fflush(stdout);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 21;
  int calls = 2000;
  std::string only;
  long only_size = -1;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strncmp(arg, "--cpu_rounds=", 13) == 0) {
      rounds = std::max(1, std::atoi(arg + 13));
    } else if (std::strncmp(arg, "--cpu_calls=", 12) == 0) {
      calls = std::max(1, std::atoi(arg + 12));
    } else if (std::strncmp(arg, "--cpu_only=", 11) == 0) {
      only = arg + 11;
    } else if (std::strncmp(arg, "--cpu_size=", 11) == 0) {
      only_size = std::atol(arg + 11);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_count = static_cast<int>(rest.size());
  if (only.empty()) {
    benchmark::Initialize(&rest_count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  return CompareCpu(rounds, calls, only, only_size) ? 0 : 1;
}
