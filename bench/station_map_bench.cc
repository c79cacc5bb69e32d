// The monitor's station map: one Sync (build the published list, save every
// record) by map size, and reverse lookups of station identifiers, through
// the monitor's index and through the reader's walk over every record.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/common/station_map.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap-daemons/monitor/test_monitor.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

// Publishes nowhere: the cloud-state cache is the daemon's cost, not the
// map's.
class NullMonitor : public TestMonitor {
 public:
  void UpdateZeqState(const stavro::VariantDictionary&) override {}
};

// The file systems are flushed by the atomic write itself; the extra
// sync() of the whole machine is left out of the figures.
class NoDiskSynchronizer : public DiskSynchronizer {
 public:
  void Sync() override {}
};

std::string Mac(int n) {
  return base::StringPrintf("02%02x%08x", (n * 7919) & 0xff, n);
}

struct Fixture {
  explicit Fixture(int records) : dir("smbench") {
    map = std::make_unique<MutableStationMap>(
        &monitor, dir.path(), std::make_unique<TimeProvider>(),
        std::make_unique<NoDiskSynchronizer>(), nullptr);
    map->Init();
    map->SetCloudStateEnabled(true);
    for (int i = 0; i < records; ++i) {
      Station* station = map->FindOrAddStation(MacAddress(Mac(i)));
      station->add_mdns_name(base::StringPrintf("Device-%d", i));
      station->set_dhcp_hostname(base::StringPrintf("host-%d", i));
      station->set_dhcp_options("1,3,6,15,26,28,51,58,59");
      station->set_wireless(i % 2 == 0);
      station->set_wireless_interface(i % 2 ? "" : "wlan-5000mhz");
      station->set_last_seen_seconds_since_epoch(1700000000 + i);
      auto* feature = station->add_dns_sd_features();
      feature->set_key("model");
      feature->set_value("J42AP");
    }
  }

  base::MessageLoop loop;
  aptest::ScopedTempDir dir;
  NullMonitor monitor;
  std::unique_ptr<MutableStationMap> map;
};

void BM_Sync(benchmark::State& state) {
  logging::SetMinLogLevel(logging::LOGGING_WARNING);
  Fixture fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) fixture.map->Sync();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sync)->Arg(200)->Arg(2000)->Arg(20000)->Unit(
    benchmark::kMillisecond);

constexpr int kLookupRecords = 10000;
constexpr int kLookups = 100;

// Identifiers spread over the whole map.
std::vector<std::string> LookupIds(StationMap* map) {
  std::vector<std::string> ids;
  for (int i = 0; i < kLookups; ++i) {
    std::string id;
    map->GetStationId(MacAddress(Mac(i * (kLookupRecords / kLookups))), &id);
    ids.push_back(id);
  }
  return ids;
}

// The monitor's lookup, the index already built.
void BM_GetMacAddress_Monitor(benchmark::State& state) {
  logging::SetMinLogLevel(logging::LOGGING_WARNING);
  Fixture fixture(kLookupRecords);
  const std::vector<std::string> ids = LookupIds(fixture.map.get());
  MacAddress mac;
  for (auto _ : state) {
    for (const std::string& id : ids) {
      benchmark::DoNotOptimize(fixture.map->GetMacAddress(id, &mac));
    }
  }
  state.SetItemsProcessed(state.iterations() * kLookups);
}
BENCHMARK(BM_GetMacAddress_Monitor)->Unit(benchmark::kMillisecond);

// The same with the index built afresh for each round of 100 lookups.
void BM_GetMacAddress_MonitorColdIndex(benchmark::State& state) {
  logging::SetMinLogLevel(logging::LOGGING_WARNING);
  Fixture fixture(kLookupRecords);
  fixture.map->Save();
  const std::vector<std::string> ids = LookupIds(fixture.map.get());
  MacAddress mac;
  for (auto _ : state) {
    state.PauseTiming();
    fixture.map->Reload();  // drops the index
    state.ResumeTiming();
    for (const std::string& id : ids) {
      benchmark::DoNotOptimize(fixture.map->GetMacAddress(id, &mac));
    }
  }
  state.SetItemsProcessed(state.iterations() * kLookups);
}
BENCHMARK(BM_GetMacAddress_MonitorColdIndex)->Unit(benchmark::kMillisecond);

// The reader's lookup over the same files: one digest per record walked.
void BM_GetMacAddress_WalkingReader(benchmark::State& state) {
  logging::SetMinLogLevel(logging::LOGGING_WARNING);
  Fixture fixture(kLookupRecords);
  fixture.map->Save();
  StationMap reader(fixture.dir.path());
  reader.Reload();
  const std::vector<std::string> ids = LookupIds(&reader);
  MacAddress mac;
  for (auto _ : state) {
    for (const std::string& id : ids) {
      benchmark::DoNotOptimize(reader.GetMacAddress(id, &mac));
    }
  }
  state.SetItemsProcessed(state.iterations() * kLookups);
}
BENCHMARK(BM_GetMacAddress_WalkingReader)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ap
}  // namespace quorvane
