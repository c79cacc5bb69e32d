// Blocking method-call round trip through our binding against the same call
// through plain libdbus, in one run, on a private bus. The service is
// dbus_test_peer's Echo, which returns its arguments.

#include <benchmark/benchmark.h>
#include <dbus/dbus.h>

#include <memory>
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

void BM_BindingEchoBytes(benchmark::State& state) {
  World& world = GetWorld();
  std::vector<uint8_t> payload(state.range(0), 0x5a);
  for (auto _ : state) {
    dbus::MethodCall call(dbus_test_peer::kInterface, "Echo");
    dbus::MessageWriter(&call).AppendArrayOfBytes(payload);
    std::unique_ptr<dbus::Response> response = world.proxy->CallMethodAndBlock(
        &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    if (!response ||
        !dbus::MessageReader(response.get()).PopArrayOfBytes(&bytes, &length) ||
        length != payload.size()) {
      state.SkipWithError("bad reply");
      break;
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * payload.size() * 2);
}
BENCHMARK(BM_BindingEchoBytes)->Arg(0)->Arg(64 * 1024);

void BM_LibdbusEchoBytes(benchmark::State& state) {
  World& world = GetWorld();
  std::vector<uint8_t> payload(state.range(0), 0x5a);
  for (auto _ : state) {
    DBusMessage* call = dbus_message_new_method_call(
        dbus_test_peer::kService, dbus_test_peer::kPath,
        dbus_test_peer::kInterface, "Echo");
    const uint8_t* data = payload.data();
    dbus_message_append_args(call, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &data,
                             static_cast<int>(payload.size()),
                             DBUS_TYPE_INVALID);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(
        world.raw, call, DBUS_TIMEOUT_USE_DEFAULT, &error);
    dbus_message_unref(call);
    const uint8_t* bytes = nullptr;
    int length = 0;
    if (!reply ||
        !dbus_message_get_args(reply, &error, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE,
                               &bytes, &length, DBUS_TYPE_INVALID) ||
        static_cast<size_t>(length) != payload.size()) {
      dbus_error_free(&error);
      if (reply) dbus_message_unref(reply);
      state.SkipWithError("bad reply");
      break;
    }
    benchmark::DoNotOptimize(bytes);
    dbus_message_unref(reply);
  }
  state.SetBytesProcessed(state.iterations() * payload.size() * 2);
}
BENCHMARK(BM_LibdbusEchoBytes)->Arg(0)->Arg(64 * 1024);

}  // namespace
