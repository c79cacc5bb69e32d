// Connection tracking: one refresh of the traffic counters (read, parse,
// attribute to stations, save) by table size, with the ARP lookups it
// issues and the process's peak memory; and the parse of flows crafted to
// collide under a plain XOR of ports and addresses, beside ordinary flows.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/monitor/conntrack_metrics_provider.h"
#include "ap-daemons/monitor/fake_network_interfaces.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap-daemons/monitor/parsers/conntrack_parser.h"
#include "ap-daemons/monitor/test_monitor.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

class CountingInterfaces : public FakeNetworkInterfaces {
 public:
  bool GetNeighborMacAddress(const std::string& name,
                             const kestro::IPAddress& address,
                             MacAddress* mac_address) const override {
    ++lookups;
    return FakeNetworkInterfaces::GetNeighborMacAddress(name, address,
                                                        mac_address);
  }
  mutable int64_t lookups = 0;
};

std::string Line(const std::string& source, int source_port,
                 const std::string& destination, int destination_port,
                 uint64_t bytes) {
  return base::StringPrintf(
      "tcp      6 431999 ESTABLISHED src=%s dst=%s sport=%d dport=%d "
      "packets=10 bytes=%llu src=%s dst=203.0.113.5 sport=%d dport=%d "
      "packets=8 bytes=%llu [ASSURED] mark=0 use=2\n",
      source.c_str(), destination.c_str(), source_port, destination_port,
      static_cast<unsigned long long>(bytes), destination.c_str(),
      destination_port, source_port,
      static_cast<unsigned long long>(bytes * 10));
}

// |lines| connections of 250 LAN stations to 1,000 outside servers.
std::string Table(int lines, uint64_t bytes) {
  std::string table;
  for (int i = 0; i < lines; ++i) {
    table += Line(
        base::StringPrintf("192.168.86.%d", 2 + i % 250), 10000 + i / 250,
        base::StringPrintf("198.51.%d.%d", (i / 7) % 4, i % 250), 443, bytes);
  }
  return table;
}

void BM_Refresh(benchmark::State& state) {
  logging::SetMinLogLevel(logging::LOGGING_WARNING);
  const int lines = static_cast<int>(state.range(0));
  base::MessageLoop loop;
  aptest::ScopedTempDir dir("ctbench");
  TestMonitor monitor;
  auto interfaces = std::make_shared<CountingInterfaces>();
  interfaces->AddInterface("br-lan", "192.168.86.1/24");
  interfaces->AddInterface("br-guest", "192.168.87.1/24");
  for (int i = 0; i < 250; ++i) {
    interfaces->AddNeighbor("br-lan",
                            base::StringPrintf("192.168.86.%d", 2 + i),
                            base::StringPrintf("0200000000%02x", i));
  }
  MutableStationMap station_map(
      &monitor, dir.path(), std::make_unique<TimeProvider>(),
      std::make_unique<DiskSynchronizer>(), interfaces);
  station_map.Init();
  monitor.set_station_map(&station_map);
  const std::string table_path = dir.path() + "/ip_conntrack";
  base::WriteFile(base::FilePath(table_path), Table(lines, 1000));
  ConntrackMetricsProvider provider(
      dir.path(), std::make_unique<ConntrackParser>(table_path), interfaces,
      {"br-lan", "br-guest"}, &monitor);
  provider.Start();
  base::WriteFile(base::FilePath(table_path), Table(lines, 2000));

  interfaces->lookups = 0;
  for (auto _ : state) {
    provider.GetStationBytes([](const StationBytesMap&) {});
  }
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  state.counters["arp_lookups_per_refresh"] =
      static_cast<double>(interfaces->lookups) / state.iterations();
  state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
  state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(BM_Refresh)
    ->Arg(1000)
    ->Arg(16000)
    ->Arg(64000)
    ->Unit(benchmark::kMillisecond);

// 16k flows whose (dport << 16 | sport) ^ src ^ dst is one value.
std::string CraftedTable(int lines) {
  std::string table;
  for (int i = 0; i < lines; ++i) {
    const int x = i >> 8, y = i & 0xff;
    // The address's first word read little-endian is 10 | x << 16 | y <<
    // 24; the destination port, shifted up 16, cancels its upper half.
    const std::string source = base::StringPrintf("10.0.%d.%d", x, y);
    table += Line(source, 1234, "1.1.1.1", y << 8 | x, 1);
  }
  return table;
}

void BM_Parse(benchmark::State& state, bool crafted) {
  logging::SetMinLogLevel(logging::LOGGING_WARNING);
  const std::string table = crafted ? CraftedTable(16000) : Table(16000, 1000);
  ConntrackFlowTable flows;
  for (auto _ : state) {
    ConntrackParser::ParseContents(table, &flows);
    benchmark::DoNotOptimize(flows.size());
  }
  state.SetItemsProcessed(state.iterations() * 16000);
}
BENCHMARK_CAPTURE(BM_Parse, ordinary_16k, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Parse, crafted_xor_collisions_16k, true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ap
}  // namespace quorvane
