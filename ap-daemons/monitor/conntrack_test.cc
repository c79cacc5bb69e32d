// Connection tracking: the table parser, the per-station counter files and
// the provider that attributes tracked connections to stations, on virtual
// time with fixture tables and scripted interfaces.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ap-daemons/monitor/conntrack_metrics_provider.h"
#include "ap-daemons/monitor/fake_network_interfaces.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap-daemons/monitor/parsers/conntrack_parser.h"
#include "ap-daemons/monitor/persistent_metrics.h"
#include "ap-daemons/monitor/test_monitor.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/base/test_message_loop.h"
#include "platform/metrics/metrics_library_mock.h"
#include "testing/privileged.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::NiceMock;
using ::testing::Pair;

struct Tuple {
  std::string source, destination;
  int source_port, destination_port;
  uint64_t bytes;
};

std::string Line(const std::string& protocol, const Tuple& original,
                 const Tuple& reply) {
  return base::StringPrintf(
      "%s      6 431999 ESTABLISHED src=%s dst=%s sport=%d dport=%d "
      "packets=10 bytes=%llu src=%s dst=%s sport=%d dport=%d packets=8 "
      "bytes=%llu [ASSURED] mark=0 use=2",
      protocol.c_str(), original.source.c_str(), original.destination.c_str(),
      original.source_port, original.destination_port,
      static_cast<unsigned long long>(original.bytes), reply.source.c_str(),
      reply.destination.c_str(), reply.source_port, reply.destination_port,
      static_cast<unsigned long long>(reply.bytes));
}

std::string ReadFile(const std::string& path) {
  std::string contents;
  base::ReadFileToString(base::FilePath(path), &contents);
  return contents;
}

TEST(ConntrackParserTest, AcceptsTcpAndUdpAndSkipsMalformedLines) {
  const std::string good =
      Line("tcp", {"192.168.86.20", "93.184.216.34", 51234, 443, 1000},
           {"93.184.216.34", "203.0.113.5", 443, 51234, 5000});
  const struct {
    const char* name;
    std::string line;
    bool error;
  } kCases[] = {
      {"reply tuple cut off", good.substr(0, good.find(" src=93")), true},
      {"dport before sport",
       "udp 17 29 src=10.0.0.2 dst=8.8.8.8 dport=53 sport=4000 bytes=60 "
       "src=8.8.8.8 dst=10.0.0.2 sport=53 dport=4000 bytes=90",
       true},
      {"no byte accounting",
       "tcp 6 100 ESTABLISHED src=10.0.0.2 dst=1.1.1.1 sport=1 dport=2 "
       "packets=1 src=1.1.1.1 dst=10.0.0.2 sport=2 dport=1 packets=1",
       true},
      {"bad address",
       Line("tcp", {"10.0.0.300", "1.1.1.1", 1, 2, 3},
            {"1.1.1.1", "10.0.0.2", 2, 1, 4}),
       true},
      {"bad port",
       Line("udp", {"10.0.0.2", "1.1.1.1", 1, 2, 3},
            {"1.1.1.1", "10.0.0.2", 2, 1, 4})
           .replace(Line("udp", {"10.0.0.2", "1.1.1.1", 1, 2, 3},
                         {"1.1.1.1", "10.0.0.2", 2, 1, 4})
                        .find("sport=1"),
                    7, "sport=x"),
       true},
      {"bad byte count",
       "udp 17 29 src=10.0.0.2 dst=8.8.8.8 sport=4000 dport=53 bytes=6x "
       "src=8.8.8.8 dst=10.0.0.2 sport=53 dport=4000 bytes=90",
       true},
      {"icmp is ignored, not an error",
       "icmp 1 29 src=10.0.0.2 dst=8.8.8.8 type=8 code=0 id=1 bytes=84 "
       "src=8.8.8.8 dst=10.0.0.2 type=0 code=0 id=1 bytes=84",
       false},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    ConntrackFlowTable flows;
    logging::ScopedLogCapture log;
    ConntrackParser::ParseContents(good + "\n" + test.line + "\n", &flows);
    EXPECT_EQ(flows.size(), 1u);
    EXPECT_EQ(log.Contains(logging::LOGGING_WARNING,
                           "1 out of 2 flows skipped due to parse errors"),
              test.error);
  }

  // A port above 65535 keeps its low 16 bits; udplite counts as udp.
  ConntrackFlowTable flows;
  ConntrackParser::ParseContents(
      "udplite 136 29 src=10.0.0.2 dst=8.8.8.8 sport=65537 dport=53 bytes=6 "
      "src=8.8.8.8 dst=10.0.0.2 sport=53 dport=65537 bytes=9\n",
      &flows);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows.begin()->first.protocol, "udp");
  EXPECT_EQ(flows.begin()->first.original.source_port, 1);
  EXPECT_EQ(flows.begin()->second.original_bytes, 6u);
  EXPECT_EQ(flows.begin()->second.reply_bytes, 9u);
}

TEST(ConntrackParserTest, DuplicatesEmptyTablesAndSharedAddresses) {
  const std::string first = Line("tcp", {"10.0.0.2", "1.1.1.1", 1000, 80, 10},
                                 {"1.1.1.1", "10.0.0.2", 80, 1000, 20});
  const std::string again = Line("tcp", {"10.0.0.2", "1.1.1.1", 1000, 80, 99},
                                 {"1.1.1.1", "10.0.0.2", 80, 1000, 99});
  const std::string other = Line("udp", {"10.0.0.2", "1.1.1.1", 1000, 80, 5},
                                 {"1.1.1.1", "10.0.0.2", 80, 1000, 6});
  ConntrackFlowTable flows;
  logging::ScopedLogCapture log;
  ConntrackParser::ParseContents(first + "\n  \n" + again + "\n" + other,
                                 &flows);
  ASSERT_EQ(flows.size(), 2u);
  for (const auto& [flow, bytes] : flows) {
    if (flow.protocol == "tcp") {
      EXPECT_EQ(bytes.original_bytes, 10u);  // the first line wins
    }
  }
  // One address object per distinct text.
  std::set<const kestro::IPAddress*> addresses;
  for (const auto& [flow, bytes] : flows) {
    addresses.insert(flow.original.source.get());
    addresses.insert(flow.original.destination.get());
    addresses.insert(flow.reply.source.get());
    addresses.insert(flow.reply.destination.get());
  }
  EXPECT_EQ(addresses.size(), 2u);
  EXPECT_FALSE(log.Contains("skipped"));

  ConntrackParser::ParseContents("", &flows);
  EXPECT_TRUE(flows.empty());

  aptest::ScopedTempDir dir("ctp");
  ConntrackParser missing(dir.path() + "/none");
  ConntrackParser::ParseContents(first, &flows);
  ASSERT_EQ(flows.size(), 1u);
  missing.Parse(&flows);
  EXPECT_TRUE(flows.empty());
  EXPECT_TRUE(
      log.Contains(logging::LOGGING_WARNING, "Unable to read conntrack file"));
}

// Flows that all share one value of ports XOR source XOR destination, the
// table's old hash, spread over the table like any others.
TEST(ConntrackParserTest, CraftedFlowsDoNotCollide) {
  std::string table;
  for (int i = 0; i < 1000; ++i) {
    // The first word of 10.0.x.y read little-endian is 10 | x << 16 |
    // y << 24; the destination port, shifted up 16, cancels its upper half.
    const int x = i >> 8, y = i & 0xff;
    const int port = y << 8 | x;
    const std::string source = base::StringPrintf("10.0.%d.%d", x, y);
    table += Line("tcp", {source, "1.1.1.1", 1234, port, 1},
                  {"1.1.1.1", source, port, 1234, 1}) +
             "\n";
  }
  ConntrackFlowTable flows;
  ConntrackParser::ParseContents(table, &flows);
  ASSERT_EQ(flows.size(), 1000u);
  std::set<size_t> hashes;
  size_t largest_bucket = 0;
  for (const auto& [flow, bytes] : flows) {
    hashes.insert(flow.hash);
    largest_bucket =
        std::max(largest_bucket, flows.bucket_size(flows.bucket(flow)));
  }
  EXPECT_EQ(hashes.size(), 1000u);
  EXPECT_LE(largest_bucket, 8u);
}

TEST(PersistentMetricsTest, SavesSortedPairsAndLoadsWhatItCan) {
  aptest::ScopedTempDir dir("pm");
  const std::string path = dir.path() + "/counters";
  {
    PersistentMetrics metrics(path);
    metrics.metrics()[MacAddress("0a:1b:2c:3d:4e:5f")] = {5, 7};
    metrics.metrics()[MacAddress("000000000001")] = {0, 0};
    metrics.Save();
  }
  EXPECT_EQ(ReadFile(path), "000000000001=0,0\n0a1b2c3d4e5f=5,7\n");

  ASSERT_TRUE(base::WriteFile(
      base::FilePath(path),
      "0a:1b:2c:3d:4e:5f=3 , 4\n000000000002=12\n000000000003=x,4\n"
      "000000000004=9,\nnot-a-mac=1,2\n"));
  PersistentMetrics metrics(path);
  metrics.metrics()[MacAddress("000000000009")] = {1, 1};
  logging::ScopedLogCapture log;
  metrics.Load();
  EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING, "not-a-mac"));
  EXPECT_THAT(metrics.metrics(),
              ElementsAre(Pair(MacAddress("000000000002"), Pair(0u, 0u)),
                          Pair(MacAddress("000000000003"), Pair(0u, 0u)),
                          Pair(MacAddress("000000000004"), Pair(9u, 0u)),
                          Pair(MacAddress("000000000009"), Pair(1u, 1u)),
                          Pair(MacAddress("0a1b2c3d4e5f"), Pair(3u, 4u))));

  // No file: nothing changes. A missing directory is made (the files live
  // under /tmp, empty after a boot).
  PersistentMetrics absent(dir.path() + "/none");
  absent.Load();
  EXPECT_TRUE(absent.metrics().empty());
  PersistentMetrics fresh(dir.path() + "/after/boot/counters");
  fresh.metrics()[MacAddress("000000000001")] = {1, 1};
  fresh.Save();
  EXPECT_EQ(ReadFile(dir.path() + "/after/boot/counters"),
            "000000000001=1,1\n");
}

// The counter files lie under /tmp/ap/monitor, which another user can make
// first when /tmp/ap is missing (after a factory reset, early at boot).
// Counters are taken only from a directory of the monitor's own; one of its
// own that nobody else could write is only tightened and keeps its files.
TEST(PersistentMetricsTest, TakesCountersOnlyFromADirectoryOfItsOwn) {
  aptest::ScopedTempDir dir("pm");
  // As /tmp is.
  const base::FilePath tmp = base::FilePath(dir.path()) / "tmp";
  const base::FilePath parent = tmp / "ap";
  const base::FilePath directory = parent / "monitor";
  const base::FilePath elsewhere = tmp / "elsewhere";
  const std::string kCounters = "0a1b2c3d4e5f=5,7\n";
  const struct {
    const char* name;
    mode_t parent_mode;
    mode_t mode;
    uid_t owner;  // 0: this user
    bool symlink;
    bool kept;
  } kCases[] = {
      {"its own", 0755, 0700, 0, false, true},
      {"readable by others", 0755, 0755, 0, false, true},
      {"open to all", 0755, 0777, 0, false, false},
      {"writable by its group", 0755, 0770, 0, false, false},
      {"a link to another directory", 0755, 0700, 0, true, false},
      // Others could swap the directory itself: in the sticky /tmp the
      // parent is made again, and nothing of it is kept.
      {"under a parent open to all", 0777, 0700, 0, false, false},
      // Last: without root the test ends here.
      {"someone else's", 0755, 0755, 65534, false, false},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    ASSERT_TRUE(base::DeletePathRecursively(tmp));
    ASSERT_TRUE(base::CreateDirectory(tmp));
    ASSERT_EQ(0, chmod(tmp.c_str(), 01777));
    ASSERT_TRUE(base::CreateDirectory(parent));
    const base::FilePath made = test.symlink ? elsewhere : directory;
    ASSERT_TRUE(base::CreateDirectory(made));
    ASSERT_TRUE(base::WriteFile(made / "sent", kCounters));
    ASSERT_EQ(0, chmod(made.c_str(), test.mode));
    if (test.symlink) {
      ASSERT_EQ(0, symlink(elsewhere.c_str(), directory.c_str()));
    }
    if (test.owner != 0 && chown(made.c_str(), test.owner, test.owner) != 0) {
      AP_SKIP_WITHOUT_PRIVILEGE("needs root to give a directory away");
    }
    ASSERT_EQ(0, chmod(parent.c_str(), test.parent_mode));

    PersistentMetrics metrics((directory / "sent").string());
    metrics.Load();
    if (test.kept) {
      EXPECT_THAT(metrics.metrics(),
                  ElementsAre(Pair(MacAddress("0a1b2c3d4e5f"), Pair(5u, 7u))));
    } else {
      EXPECT_TRUE(metrics.metrics().empty());
    }
    metrics.metrics()[MacAddress("000000000001")] = {1, 1};
    metrics.Save();
    struct stat info;
    // The directory is now the monitor's own, 0700, with what it saved.
    ASSERT_EQ(0, lstat(directory.c_str(), &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(0700u, info.st_mode & 07777);
    EXPECT_EQ(geteuid(), info.st_uid);
    EXPECT_EQ(test.kept ? "000000000001=1,1\n0a1b2c3d4e5f=5,7\n"
                        : "000000000001=1,1\n",
              ReadFile((directory / "sent").string()));
    if (test.symlink) {
      // What the link pointed at is left alone.
      EXPECT_EQ(kCounters, ReadFile((elsewhere / "sent").string()));
    }
  }
}

// Even in the monitor's own directory a link is not followed, a FIFO does
// not hold the monitor, and a file too large to be a counter file is not
// read whole.
TEST(PersistentMetricsTest, ReadsOnlyRegularFilesOfCounterSize) {
  aptest::ScopedTempDir dir("pm");
  const std::string own = dir.path() + "/monitor";
  ASSERT_TRUE(base::CreateDirectory(base::FilePath(own), 0700));
  ASSERT_TRUE(base::WriteFile(base::FilePath(dir.path() + "/elsewhere"),
                              "0a1b2c3d4e5f=5,7\n"));
  ASSERT_EQ(
      0, symlink((dir.path() + "/elsewhere").c_str(), (own + "/link").c_str()));
  ASSERT_EQ(0, mkfifo((own + "/received").c_str(), 0600));
  ASSERT_TRUE(base::WriteFile(base::FilePath(own + "/sent"),
                              std::string(2 * 1024 * 1024, '#')));
  logging::ScopedLogCapture log;
  for (const char* name : {"/link", "/sent", "/received"}) {
    PersistentMetrics metrics(own + name);
    metrics.Load();
    EXPECT_TRUE(metrics.metrics().empty()) << name;
    EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                             "Unable to read counter file " + own + name));
  }
}

constexpr char kStation[] = "aabbccddee01";
constexpr char kGuest[] = "aabbccddee02";

class ConntrackMetricsProviderTest : public ::testing::Test {
 protected:
  ConntrackMetricsProviderTest() : dir_("cmp") {
    interfaces_ = std::make_shared<FakeNetworkInterfaces>();
    interfaces_->AddInterface("br-lan", "192.168.86.1/24");
    interfaces_->AddInterface("br-guest", "192.168.87.1/24");
    interfaces_->AddNeighbor("br-lan", "192.168.86.20", kStation);
    interfaces_->AddNeighbor("br-guest", "192.168.87.5", kGuest);
    station_map_ = std::make_unique<MutableStationMap>(
        &monitor_, dir_.path(), std::make_unique<TimeProvider>(),
        std::make_unique<DiskSynchronizer>(), interfaces_);
    station_map_->Init();
    monitor_.set_station_map(station_map_.get());
    monitor_.set_metrics_library(&metrics_);
    ON_CALL(metrics_, SendSparseToVIX(_, _))
        .WillByDefault([this](const std::string& name, int) {
          reports_.push_back(name);
          return true;
        });
  }

  std::unique_ptr<ConntrackMetricsProvider> MakeProvider() {
    return std::make_unique<ConntrackMetricsProvider>(
        dir_.path(),
        std::make_unique<ConntrackParser>(dir_.path() + "/ip_conntrack"),
        interfaces_, std::vector<std::string>{"br-lan", "br-guest"}, &monitor_,
        loop_.test_clock());
  }
  void SetTable(const std::vector<std::string>& lines) {
    std::string table;
    for (const std::string& line : lines) table += line + "\n";
    ASSERT_TRUE(
        base::WriteFile(base::FilePath(dir_.path() + "/ip_conntrack"), table));
  }
  // (received, sent) of every station of the map.
  StationBytesMap Bytes(MetricsProvider* provider) {
    StationBytesMap result;
    provider->GetStationBytes(
        [&](const StationBytesMap& bytes) { result = bytes; });
    return result;
  }
  std::string SentFile() {
    return ReadFile(dir_.path() + "/conntrack_metrics-sent");
  }

  base::TestMessageLoop loop_;
  aptest::ScopedTempDir dir_;
  TestMonitor monitor_;
  NiceMock<metrics::MetricsLibraryMock> metrics_;
  std::vector<std::string> reports_;
  std::shared_ptr<FakeNetworkInterfaces> interfaces_;
  std::unique_ptr<MutableStationMap> station_map_;
};

// An outbound connection from a LAN station, one forwarded in to a guest
// station, and traffic that is nobody's: LAN to LAN, the access point's own.
std::vector<std::string> Flows(uint64_t scale) {
  return {
      Line("tcp", {"192.168.86.20", "93.184.216.34", 51234, 443, 10 * scale},
           {"93.184.216.34", "203.0.113.5", 443, 51234, 100 * scale}),
      Line("udp", {"198.51.100.7", "203.0.113.5", 4000, 3074, 1 * scale},
           {"192.168.87.5", "198.51.100.7", 3074, 4000, 2 * scale}),
      Line("tcp", {"192.168.86.20", "192.168.86.30", 5000, 22, 1000 * scale},
           {"192.168.86.30", "192.168.86.20", 22, 5000, 1000 * scale}),
      Line("tcp", {"192.168.86.1", "192.168.86.20", 53, 6000, 1000 * scale},
           {"192.168.86.20", "192.168.86.1", 6000, 53, 1000 * scale}),
      Line("tcp", {"203.0.113.5", "8.8.8.8", 7000, 443, 1000 * scale},
           {"8.8.8.8", "203.0.113.5", 443, 7000, 1000 * scale}),
  };
}

TEST_F(ConntrackMetricsProviderTest, AttributesFlowsToTheStationAtTheNearEnd) {
  station_map_->FindOrAddStation(MacAddress(kStation));
  station_map_->FindOrAddStation(MacAddress(kGuest));
  station_map_->FindOrAddStation(MacAddress("aabbccddee03"));
  SetTable(Flows(1));
  auto provider = MakeProvider();
  provider->Start();
  // What flows carried before Start is not counted.
  EXPECT_THAT(Bytes(provider.get()),
              ElementsAre(Pair(MacAddress(kStation), Pair(0u, 0u)),
                          Pair(MacAddress(kGuest), Pair(0u, 0u)),
                          Pair(MacAddress("aabbccddee03"), Pair(0u, 0u))));

  SetTable(Flows(3));
  // Received, sent: the LAN station sent the original direction; the guest
  // station sent the reply direction of the connection made to it.
  EXPECT_THAT(Bytes(provider.get()),
              ElementsAre(Pair(MacAddress(kStation), Pair(200u, 20u)),
                          Pair(MacAddress(kGuest), Pair(2u, 4u)),
                          Pair(MacAddress("aabbccddee03"), Pair(0u, 0u))));
  EXPECT_EQ(provider->GetTotalBytes(), 226u);

  // A counter that went down is a new connection: counted in full. A new
  // flow counts in full too; one without an ARP entry not at all.
  std::vector<std::string> lines = Flows(3);
  lines[0] = Line("tcp", {"192.168.86.20", "93.184.216.34", 51234, 443, 5},
                  {"93.184.216.34", "203.0.113.5", 443, 51234, 500});
  lines.push_back(Line("tcp", {"192.168.86.99", "1.1.1.1", 1, 2, 1000},
                       {"1.1.1.1", "203.0.113.5", 2, 1, 1000}));
  SetTable(lines);
  EXPECT_THAT(Bytes(provider.get()),
              ElementsAre(Pair(MacAddress(kStation), Pair(700u, 25u)),
                          Pair(MacAddress(kGuest), Pair(2u, 4u)),
                          Pair(MacAddress("aabbccddee03"), Pair(0u, 0u))));
  EXPECT_EQ(provider->GetTotalBytes(), 731u);
}

TEST_F(ConntrackMetricsProviderTest, TotalsLiveInFilesAcrossRestarts) {
  station_map_->FindOrAddStation(MacAddress(kStation));
  SetTable({});
  auto provider = MakeProvider();
  provider->Start();
  SetTable(Flows(1));
  loop_.FastForwardBy(base::TimeDelta::Seconds(15));
  EXPECT_EQ(SentFile(), "aabbccddee01=10,10\naabbccddee02=2,2\n");
  SetTable(Flows(2));
  loop_.FastForwardBy(base::TimeDelta::Seconds(15));
  EXPECT_EQ(SentFile(), "aabbccddee01=20,20\naabbccddee02=4,4\n");

  // A new daemon picks the totals up; the flows of now are its baseline.
  provider.reset();
  provider = MakeProvider();
  provider->Start();
  SetTable(Flows(3));
  EXPECT_THAT(Bytes(provider.get()),
              ElementsAre(Pair(MacAddress(kStation), Pair(300u, 30u))));

  provider->Stop();
  EXPECT_EQ(SentFile(), "");
  EXPECT_EQ(ReadFile(dir_.path() + "/conntrack_metrics-received"), "");
  EXPECT_EQ(provider->GetTotalBytes(), 0u);
  // Stopped: no more refreshes.
  SetTable(Flows(9));
  loop_.FastForwardBy(base::TimeDelta::Minutes(5));
  EXPECT_EQ(SentFile(), "");
}

TEST_F(ConntrackMetricsProviderTest, ReportsTheTableReadAtMostOncePerMinute) {
  SetTable(Flows(1));
  auto provider = MakeProvider();
  provider->Start();
  loop_.FastForwardBy(base::TimeDelta::Seconds(15));
  EXPECT_THAT(reports_, ElementsAre("AccessPoint.ConntrackElapsedTimeMs",
                                    "AccessPoint.ConntrackEntries"));
  loop_.FastForwardBy(base::TimeDelta::Seconds(45));
  EXPECT_EQ(reports_.size(), 2u);
  loop_.FastForwardBy(base::TimeDelta::Seconds(15));
  EXPECT_EQ(reports_.size(), 4u);
}

TEST_F(ConntrackMetricsProviderTest, SupportAndBackhaulState) {
  aptest::TempFilesystemRoot root;
  auto provider = MakeProvider();
  EXPECT_FALSE(provider->IsSupported());
  DeviceConfiguration configuration;
  monitor_.SetConfiguration(configuration);
  EXPECT_TRUE(provider->IsSupported());
  configuration.set_enable_bridge_mode(true);
  monitor_.SetConfiguration(configuration);
  EXPECT_FALSE(provider->IsSupported());
  ASSERT_TRUE(
      root.WriteFile("/proc/sys/net/bridge/bridge-nf-call-iptables", "1\n"));
  EXPECT_TRUE(provider->IsSupported());

  std::string state;
  EXPECT_TRUE(provider->SetBackhaulState("wired"));
  EXPECT_TRUE(provider->SetBackhaulState("wired"));
  EXPECT_EQ(provider->GetBackhaulChangeCount(), 1);
  EXPECT_TRUE(provider->SetBackhaulState("wireless"));
  EXPECT_EQ(provider->GetBackhaulChangeCount(), 2);
  EXPECT_TRUE(provider->GetBackhaulState(&state));
  EXPECT_EQ(state, "wireless");
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
