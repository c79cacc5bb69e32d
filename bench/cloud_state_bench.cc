// The controller's full cloud-state push for a large configuration (300
// port forwards, 200 reservations, 200 blocked stations, 20 shared guest
// stations, with station identifiers): building the dictionary alone, and
// building it and sending it with the blocking UpdateState to the
// cloud-registration fake on a private bus.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "ap-daemons/common/station_map.h"
#include "ap-daemons/controller/cloud_state_publisher.h"
#include "ap-daemons/controller/controller_cloud_state.h"
#include "ap-daemons/controller/settings_test_support.h"
#include "ap/common/cloud_state.h"
#include "ap/common/tessaly_proxy.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_tessaly.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

struct World {
  World() {
    logging::LoggingOptions options;
    options.log_to_syslog = false;
    options.log_to_stderr = false;
    logging::Init(options);

    CHECK(temp_dir.CreateUniqueTempDir());
    CHECK(base::WriteFile(temp_dir.GetPath() / StationMap::kSaltFileName,
                          std::string("0123456789abcdef")));
    station_map = std::make_unique<StationMap>(temp_dir.GetPath().string());
    settings_test::MakeLargeInput(&configuration, &runtime_state);
    addresses = settings_test::MakeInterfaceAddresses();
    sources.station_map = station_map.get();
    sources.interface_addresses = &addresses;
    sources.setup_network_digest = std::string(64, 'A');

    CHECK(bus_daemon.Start());
    CHECK(bus.Connect());
    CHECK(aptest::StartFakes(&fakes, &bus, {aptest::FakeTessaly::kName}));
    object_manager =
        std::make_unique<org::salvetto::Tessaly::ObjectManagerProxy>(&bus);
    publisher =
        std::make_unique<CloudStatePublisher>(&bus, object_manager.get());
  }

  // The full push as the daemon builds it: the command runner's blocked
  // stations first, then the configuration's keys.
  CloudState Build() {
    CloudState state;
    AddBlockedStationsState(runtime_state, station_map.get(), &state);
    AddConfigurationState(configuration, sources, &state);
    return state;
  }

  base::ScopedTempDir temp_dir;
  std::unique_ptr<StationMap> station_map;
  DeviceConfiguration configuration;
  RuntimeState runtime_state;
  SettingsConverter::InterfaceAddressMap addresses;
  ControllerStateSources sources;

  aptest::PrivateBus bus_daemon;
  base::MessageLoop loop;
  dbus::Bus bus;
  aptest::ChildProcess fakes;
  aptest::FakesClient control{&bus};
  std::unique_ptr<org::salvetto::Tessaly::ObjectManagerProxy> object_manager;
  std::unique_ptr<CloudStatePublisher> publisher;
};

World& GetWorld() {
  static World* world = new World();
  return *world;
}

void BM_BuildFullState(benchmark::State& bench) {
  World& world = GetWorld();
  for (auto _ : bench) {
    CloudState state = world.Build();
    benchmark::DoNotOptimize(state);
  }
}
BENCHMARK(BM_BuildFullState)->Unit(benchmark::kMicrosecond);

void BM_FullPushRoundTrip(benchmark::State& bench) {
  World& world = GetWorld();
  world.control.ClearRecord(aptest::FakeTessaly::kName);
  int sent = 0;
  for (auto _ : bench) {
    world.publisher->Publish(world.Build());
    // The fake keeps every dictionary; let it forget them now and then.
    if (++sent % 100 == 0) {
      bench.PauseTiming();
      world.control.ClearRecord(aptest::FakeTessaly::kName);
      bench.ResumeTiming();
    }
  }
  if (world.control.GetRecord(aptest::FakeTessaly::kName).size() !=
      static_cast<size_t>(sent % 100)) {
    bench.SkipWithError("the fake did not get every push");
  }
}
BENCHMARK(BM_FullPushRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ap
}  // namespace quorvane
