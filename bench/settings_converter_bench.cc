// One full conversion of a large configuration, and the apply pipeline's
// read-compare of the settings file.

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "ap-daemons/controller/settings_converter.h"
#include "ap-daemons/controller/settings_test_support.h"
#include "platform/base/logging.h"
#include "platform/stavro/key_value_store.h"

namespace quorvane {
namespace ap {
namespace {

void QuietLogs() {
  logging::LoggingOptions options;
  options.log_to_syslog = false;
  options.log_to_stderr = false;
  logging::Init(options);
}

void BM_ConvertLargeConfiguration(benchmark::State& bench) {
  QuietLogs();
  SettingsConverter converter(settings_test::MakeSetupNetwork(),
                              settings_test::MakeInterfaceAddresses());
  DeviceConfiguration configuration;
  RuntimeState state;
  settings_test::MakeLargeInput(&configuration, &state);
  for (auto _ : bench) {
    stavro::KeyValueStore settings;
    if (!converter.Convert(configuration, state, &settings))
      bench.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(settings);
  }
}
BENCHMARK(BM_ConvertLargeConfiguration);

// What the apply pipeline does after converting: load the file on disk and
// compare it with the new store.
void BM_ReadCompareSettingsFile(benchmark::State& bench) {
  QuietLogs();
  SettingsConverter converter(settings_test::MakeSetupNetwork(),
                              settings_test::MakeInterfaceAddresses());
  DeviceConfiguration configuration;
  RuntimeState state;
  settings_test::MakeLargeInput(&configuration, &state);
  stavro::KeyValueStore settings;
  converter.Convert(configuration, state, &settings);
  char dir[] = "/tmp/settings_bench.XXXXXX";
  if (!mkdtemp(dir)) {
    bench.SkipWithError("no temporary directory");
    return;
  }
  const std::string path = std::string(dir) + "/settings";
  SaveSettings(settings, path);
  for (auto _ : bench) {
    stavro::KeyValueStore on_disk;
    LoadSettings(&on_disk, path);
    benchmark::DoNotOptimize(on_disk == settings);
  }
  unlink(path.c_str());
  rmdir(dir);
}
BENCHMARK(BM_ReadCompareSettingsFile);

}  // namespace
}  // namespace ap
}  // namespace quorvane
