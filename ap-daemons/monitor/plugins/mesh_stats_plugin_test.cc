// The mesh statistics snapshot: sysfs and the driver's debugfs written under
// a temporary filesystem root, the fake nl80211 kernel answering the three
// dumps, the real station map and metrics provider, on virtual time.

#include "ap-daemons/monitor/plugins/mesh_stats_plugin.h"

#include <gtest/gtest.h>
#include <linux/nl80211.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap-daemons/external/mesh_stats.pb.h"
#include "ap-daemons/monitor/conntrack_metrics_provider.h"
#include "ap-daemons/monitor/fake_network_interfaces.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap-daemons/monitor/parsers/conntrack_parser.h"
#include "ap-daemons/monitor/plugins/loopback_nl80211_manager.h"
#include "ap-daemons/monitor/test_monitor.h"
#include "ap/common/mac_address.h"
#include "ap/common/upload_type_url.h"
#include "platform/base/logging.h"
#include "platform/base/test_message_loop.h"
#include "platform/kestro/fake_netlink_kernel.h"
#include "platform/kestro/netlink_manager.h"
#include "platform/kestro/nl80211_message.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using harrowgate::proto::MeshStats;
using kestro::FakeNetlinkKernel;
using kestro::Nl80211Message;

constexpr int kMeshIndex = 52;
constexpr char kDebugfs[] =
    "/sys/kernel/debug/ieee80211/phy1/netdev:mesh-5000mhz";
// Mesh nodes, and stations behind them.
constexpr char kNodeA[] = "02:00:00:00:0d:01";
constexpr char kNodeB[] = "02:00:00:00:0d:02";
constexpr char kNodeC[] = "02:00:00:00:0d:03";
constexpr char kPhone[] = "0a:00:00:00:0e:01";
constexpr char kSelf[] = "02:00:00:00:0d:99";
constexpr char kBridgeMac[] = "02:00:00:00:0b:99";

kestro::ByteString MacBytes(const std::string& mac) {
  return MacAddress(mac).address();
}

std::string ForwardingRecord(const std::string& mac, uint8_t port, bool local) {
  const kestro::ByteString bytes = MacBytes(mac);
  std::string record(reinterpret_cast<const char*>(bytes.GetConstData()), 6);
  record += static_cast<char>(port);
  record += static_cast<char>(local ? 1 : 0);
  record += std::string(8, '\0');
  return record;
}

class MeshStatsPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(netlink_manager_.Init(kernel_.CreateSocket()));
    const uint16_t family = netlink_manager_.GetFamily(
        Nl80211Message::kMessageTypeString, &Nl80211Message::CreateMessage);
    ASSERT_EQ(family, FakeNetlinkKernel::kNl80211FamilyId);
    Nl80211Message::SetMessageType(family);
    netlink_manager_.Start();
    monitor_.set_netlink_manager(&netlink_manager_);
    kernel_.SetResponder(NL80211_CMD_GET_MPATH, [this](const Nl80211Message&) {
      return Answer(NL80211_CMD_GET_MPATH, paths_);
    });
    kernel_.SetResponder(NL80211_CMD_GET_MPP, [this](const Nl80211Message&) {
      return Answer(NL80211_CMD_GET_MPP, proxies_);
    });
    kernel_.SetResponder(NL80211_CMD_GET_STATION,
                         [this](const Nl80211Message&) {
                           return Answer(NL80211_CMD_GET_STATION, stations_);
                         });

    auto interfaces = std::make_shared<FakeNetworkInterfaces>();
    map_ = std::make_unique<MutableStationMap>(
        &monitor_, dir_.path(),
        std::make_unique<TimeProvider>(loop_.test_clock()),
        std::make_unique<NoDiskSync>(), interfaces);
    map_->Init();
    monitor_.set_station_map(map_.get());
    provider_ = std::make_unique<ConntrackMetricsProvider>(
        dir_.path(), std::make_unique<ConntrackParser>(dir_.path() + "/ct"),
        interfaces, std::vector<std::string>{"br-lan"}, &monitor_,
        loop_.test_clock());
    monitor_.set_metrics_provider(provider_.get());
  }
  void TearDown() override {
    if (plugin_) plugin_->Stop();
    plugin_.reset();
    Nl80211Message::SetMessageType(kestro::NetlinkMessage::kIllegalMessageType);
  }

  FakeNetlinkKernel::Response Answer(uint8_t command,
                                     const std::vector<Nl80211Message>& items) {
    if (failing_.count(command)) {
      return FakeNetlinkKernel::Response::Error(EBUSY, "busy");
    }
    return FakeNetlinkKernel::Response::Replies(items);
  }

  void Write(const std::string& path, const std::string& contents) {
    ASSERT_TRUE(root_.WriteFile(path, contents)) << path;
  }
  // A node whose files are all there and readable.
  void WriteTree() {
    const std::string debugfs = kDebugfs;
    Write(debugfs + "/destinations/" + kNodeA + "/path_stats",
          "hop count: 2\navg queue depth: 1\nsample size: 40\n"
          "path change count: 3\n");
    Write(debugfs + "/destinations/" + kNodeC + "/path_stats",
          "hop count: 1\n");
    Write(debugfs + "/destinations/not-a-mac/path_stats", "hop count: 1\n");
    Write(debugfs + "/stations/" + kNodeA + "/mesh_link_metric", "300\n");
    Write(debugfs + "/stations/" + kNodeC + "/mesh_link_metric", "8190\n");
    Write("/sys/class/net/mesh-5000mhz/address", std::string(kSelf) + "\n");
    Write("/sys/class/net/br-lan/address", std::string(kBridgeMac) + "\n");
    Write("/sys/class/net/br-lan/bridge/stp_state", "1\n");
    Write("/sys/class/net/br-lan/bridge/priority", "31744\n");
    Write("/sys/class/net/br-lan/bridge/root_path_cost", "100\n");
    Write("/sys/class/net/br-lan/brforward",
          ForwardingRecord(kBridgeMac, 1, true) +
              ForwardingRecord(kPhone, 2, false) +
              ForwardingRecord(kNodeA, 3, false));
    Write("/sys/class/net/lan0/brport/state", "3\n");
    Write("/sys/class/net/lan0/brport/port_no", "0x2\n");
    Write("/sys/class/net/lan0/statistics/rx_bytes", "1000\n");
    Write("/sys/class/net/lan0/statistics/tx_bytes", "2000\n");
    // wan0 is no bridge port of this node.
    Write("/sys/class/net/wan0/statistics/rx_bytes", "5\n");
    Write("/sys/class/net/wan0/statistics/tx_bytes", "6\n");
  }
  void ScriptDumps() {
    FakeNetlinkKernel::MeshPathInfo direct;
    direct.metric = 300;
    direct.frame_queue_length = 4;
    direct.flags = NL80211_MPATH_FLAG_ACTIVE | NL80211_MPATH_FLAG_RESOLVED |
                   NL80211_MPATH_FLAG_SN_VALID;
    FakeNetlinkKernel::MeshPathInfo fixed;
    fixed.metric = 700;
    fixed.flags = NL80211_MPATH_FLAG_FIXED | NL80211_MPATH_FLAG_RESOLVING;
    paths_ = {FakeNetlinkKernel::MakeMeshPath(kMeshIndex, MacBytes(kNodeA),
                                              MacBytes(kNodeA), direct),
              FakeNetlinkKernel::MakeMeshPath(kMeshIndex, MacBytes(kNodeB),
                                              MacBytes(kNodeA), fixed)};
    proxies_ = {FakeNetlinkKernel::MakeMeshProxyPath(
        kMeshIndex, MacBytes(kPhone), MacBytes(kNodeB))};
    FakeNetlinkKernel::StationInfo peer;
    peer.peer_link_id = 0x1234;
    peer.tx_bytes = 5000;
    peer.signal_dbm = -56;
    FakeNetlinkKernel::StationInfo unauthorized;
    unauthorized.authorized = false;
    stations_ = {
        FakeNetlinkKernel::MakeStation(kMeshIndex, MacBytes(kNodeA), peer),
        FakeNetlinkKernel::MakeStation(kMeshIndex, MacBytes(kNodeB),
                                       unauthorized)};
  }

  void StartPlugin(bool root) {
    plugin_ = std::make_unique<MeshStatsPlugin>(
        std::vector<std::string>{"mesh-5000mhz"}, root, "br-lan",
        std::vector<std::string>{"lan0", "wan0"},
        std::make_unique<LoopbackNl80211Manager>());
    plugin_->Initialize(&monitor_);
    plugin_->Start();
    loop_.RunUntilIdle();
  }
  std::string Id(const std::string& mac) {
    std::string id;
    EXPECT_TRUE(map_->GetStationId(MacAddress(mac), &id));
    return id;
  }
  std::vector<MeshStats> Reports() {
    std::vector<MeshStats> reports;
    for (const auto& upload : monitor_.uploads()) {
      EXPECT_EQ("RecordOfflineData", upload.method);
      EXPECT_EQ(UploadTypeUrl("harrowgate.proto.MeshStats"), upload.type_url);
      MeshStats report;
      EXPECT_TRUE(report.ParseFromString(upload.serialized));
      reports.push_back(report);
    }
    return reports;
  }
  const MeshStats::MeshRoutingTableEntry* Route(const MeshStats& report,
                                                const std::string& mac) {
    for (const auto& entry : report.mesh_routing_table_entry()) {
      if (entry.destination_shmac() == Id(mac)) return &entry;
    }
    return nullptr;
  }
  const MeshStats::MeshPeerStats* Peer(const MeshStats& report,
                                       const std::string& mac) {
    for (const auto& entry : report.mesh_peer_stats()) {
      if (entry.shmac() == Id(mac)) return &entry;
    }
    return nullptr;
  }

  base::TestMessageLoop loop_;
  aptest::TempFilesystemRoot root_;
  aptest::ScopedTempDir dir_{"meshstats"};
  FakeNetlinkKernel kernel_;
  kestro::NetlinkManager netlink_manager_;
  std::vector<Nl80211Message> paths_;
  std::vector<Nl80211Message> proxies_;
  std::vector<Nl80211Message> stations_;
  std::set<uint8_t> failing_;
  std::unique_ptr<MutableStationMap> map_;
  std::unique_ptr<ConntrackMetricsProvider> provider_;
  TestMonitor monitor_;
  std::unique_ptr<MeshStatsPlugin> plugin_;
};

TEST_F(MeshStatsPluginTest, SnapshotMergesTheKernelAndTheDriver) {
  WriteTree();
  ScriptDumps();
  provider_->SetBackhaulState("mesh-5000mhz");
  logging::ScopedLogCapture log;
  StartPlugin(/*root=*/false);

  const std::vector<MeshStats> reports = Reports();
  ASSERT_EQ(1u, reports.size());
  const MeshStats& report = reports[0];
  EXPECT_FALSE(report.has_group_id());
  EXPECT_EQ(harrowgate::proto::MESH_5000MHZ, report.mesh_interface());
  EXPECT_TRUE(report.has_is_groot());
  EXPECT_FALSE(report.is_groot());
  EXPECT_EQ(Id(kSelf), report.self_shmac());

  // One route per destination: A from both sources, B from the kernel
  // only, C from the driver only.
  ASSERT_EQ(3, report.mesh_routing_table_entry_size());
  const auto* a = Route(report, kNodeA);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(2, a->hop_count());
  EXPECT_EQ(1, a->average_queue_depth());
  EXPECT_EQ(40, a->number_of_samples());
  EXPECT_EQ(3, a->path_change_count());
  EXPECT_EQ(Id(kNodeA), a->next_hop_shmac());
  EXPECT_EQ(300, a->overall_path_link_metric());
  EXPECT_EQ(4, a->path_discovery_queue_depth());
  EXPECT_TRUE(a->is_mesh_path_active());
  EXPECT_TRUE(a->is_mesh_path_resolved());
  EXPECT_TRUE(a->is_mesh_path_serialnumber_valid());
  EXPECT_FALSE(a->is_mesh_path_resolving());
  EXPECT_FALSE(a->is_mesh_path_manually_set());
  const auto* b = Route(report, kNodeB);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(700, b->overall_path_link_metric());
  EXPECT_TRUE(b->is_mesh_path_manually_set());
  EXPECT_TRUE(b->is_mesh_path_resolving());
  EXPECT_FALSE(b->has_hop_count());
  const auto* c = Route(report, kNodeC);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(1, c->hop_count());
  EXPECT_FALSE(c->has_next_hop_shmac());
  EXPECT_FALSE(c->has_overall_path_link_metric());

  // Peers: A authorized with its metric, B not authorized (no entry), C
  // known to the driver only.
  ASSERT_EQ(2, report.mesh_peer_stats_size());
  const auto* peer_a = Peer(report, kNodeA);
  ASSERT_NE(nullptr, peer_a);
  EXPECT_EQ(300, peer_a->link_metric());
  EXPECT_EQ(0x1234, peer_a->peer_id());
  EXPECT_EQ(5000u, peer_a->generic_wifi_stats().tx_bytes());
  EXPECT_EQ(200, peer_a->generic_wifi_stats().signal_strength_in_dbm());
  EXPECT_FALSE(peer_a->has_throughput());
  EXPECT_EQ(nullptr, Peer(report, kNodeB));
  const auto* peer_c = Peer(report, kNodeC);
  ASSERT_NE(nullptr, peer_c);
  EXPECT_EQ(8190, peer_c->link_metric());
  EXPECT_FALSE(peer_c->has_generic_wifi_stats());
  EXPECT_FALSE(peer_c->has_peer_id());

  ASSERT_EQ(1, report.mesh_proxy_table_entry_size());
  EXPECT_EQ(Id(kPhone), report.mesh_proxy_table_entry(0).destination_shmac());
  EXPECT_EQ(Id(kNodeB),
            report.mesh_proxy_table_entry(0).proxy_mesh_node_shmac());

  const MeshStats::BridgeStpStats& stp = report.stp_stats();
  EXPECT_EQ(Id(kBridgeMac), stp.bridge_shmac());
  EXPECT_TRUE(stp.is_stp_on());
  EXPECT_EQ(31744, stp.bridge_priority());
  EXPECT_EQ(100, stp.path_cost_to_bridge());
  ASSERT_EQ(1, stp.bridge_port_stats_entry_size());
  const auto& port = stp.bridge_port_stats_entry(0);
  EXPECT_EQ(harrowgate::proto::LAN0_PORT, port.port_name());
  EXPECT_EQ(harrowgate::proto::FORWARDING, port.port_state());
  EXPECT_EQ(2, port.port_id());
  EXPECT_EQ(1000, port.total_bytes_received());
  EXPECT_EQ(2000, port.total_bytes_sent());
  EXPECT_TRUE(
      log.Contains(logging::LOGGING_WARNING,
                   "Error in parsing sysfs bridge port state in file: " +
                       root_.Resolve("/sys/class/net/wan0/brport/state")));
  ASSERT_EQ(2, stp.forwarding_table_entry_size());
  EXPECT_EQ(Id(kPhone), stp.forwarding_table_entry(0).forwarding_shmac());
  EXPECT_EQ(2, stp.forwarding_table_entry(0).forwarding_port_id());
  EXPECT_EQ(Id(kNodeA), stp.forwarding_table_entry(1).forwarding_shmac());
  EXPECT_EQ(harrowgate::proto::MESH_5000MHZ_PORT, stp.backhaul_port());
  EXPECT_EQ(1, stp.total_backhaul_changes());

  // No address in the clear.
  const std::string serialized = monitor_.uploads()[0].serialized;
  for (const char* mac : {kNodeA, kNodeB, kPhone, kSelf, kBridgeMac}) {
    const kestro::ByteString bytes = MacBytes(mac);
    EXPECT_EQ(std::string::npos,
              serialized.find(std::string(
                  reinterpret_cast<const char*>(bytes.GetConstData()), 6)));
    EXPECT_EQ(std::string::npos, serialized.find(mac));
  }

  // Every 5 minutes, afresh.
  loop_.FastForwardBy(MeshStatsPlugin::kPeriod);
  EXPECT_EQ(2u, monitor_.uploads().size());
  EXPECT_EQ(monitor_.uploads()[0].serialized, monitor_.uploads()[1].serialized);
}

TEST_F(MeshStatsPluginTest, MissingFilesLeaveOnlyTheirFields) {
  // Nothing under sysfs or debugfs at all; the dumps are empty.
  logging::ScopedLogCapture log;
  StartPlugin(/*root=*/false);
  const std::vector<MeshStats> reports = Reports();
  ASSERT_EQ(1u, reports.size());
  const MeshStats& report = reports[0];
  EXPECT_FALSE(report.has_self_shmac());
  EXPECT_EQ(0, report.mesh_routing_table_entry_size());
  EXPECT_EQ(0, report.mesh_peer_stats_size());
  ASSERT_TRUE(report.has_stp_stats());
  EXPECT_FALSE(report.stp_stats().has_bridge_shmac());
  EXPECT_FALSE(report.stp_stats().has_is_stp_on());
  EXPECT_EQ(0, report.stp_stats().bridge_port_stats_entry_size());
  EXPECT_TRUE(report.stp_stats().has_backhaul_port());
  EXPECT_EQ(harrowgate::proto::UNKNOWN_PORT,
            report.stp_stats().backhaul_port());
  EXPECT_TRUE(report.stp_stats().has_total_backhaul_changes());
  for (const char* warning :
       {"Error in parsing Mesh node bridge SHMAC in file: ",
        "Error in parsing sysfs bridge stats in file: ",
        "Error in parsing Mesh node bridge fdb in file: "}) {
    EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING, warning)) << warning;
  }

  // Unreadable entries of the driver are reported and skipped.
  log.Clear();
  Write(std::string(kDebugfs) + "/destinations/" + kNodeA + "/path_stats",
        "nothing here\n");
  Write(std::string(kDebugfs) + "/stations/" + kNodeA + "/mesh_link_metric",
        "far\n");
  Write("/sys/class/net/lan0/brport/state", "3\n");
  Write("/sys/class/net/lan0/brport/port_no", "two\n");
  loop_.FastForwardBy(MeshStatsPlugin::kPeriod);
  EXPECT_TRUE(log.Contains("Error in parsing debugfs mesh stats in file: "));
  EXPECT_TRUE(
      log.Contains("Error in parsing debugfs mesh link metric in file: "));
  EXPECT_TRUE(log.Contains("Error in parsing sysfs bridge port id in file: "));
  Write("/sys/class/net/lan0/brport/port_no", "0x2\n");
  loop_.FastForwardBy(MeshStatsPlugin::kPeriod);
  EXPECT_TRUE(log.Contains("Failed to read bridge port metrics for lan0"));
  ASSERT_EQ(3u, Reports().size());
  EXPECT_EQ(0, Reports()[2].stp_stats().bridge_port_stats_entry_size());
}

TEST_F(MeshStatsPluginTest, BackhaulPortByRole) {
  const struct {
    bool root;
    std::string state;
    harrowgate::proto::PortName port;
    int changes;
  } cases[] = {
      {false, "mesh-5000mhz", harrowgate::proto::MESH_5000MHZ_PORT, 1},
      {false, "lan0", harrowgate::proto::LAN0_PORT, 2},
      {false, "wlan-5000mhz", harrowgate::proto::UNKNOWN_PORT, 3},
      {true, "mesh-5000mhz", harrowgate::proto::WAN0_PORT, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    provider_->SetBackhaulState(c.state);
    const size_t before = monitor_.uploads().size();
    StartPlugin(c.root);
    ASSERT_EQ(before + 1, monitor_.uploads().size());
    const MeshStats report = Reports().back();
    EXPECT_EQ(c.root, report.is_groot());
    EXPECT_EQ(c.port, report.stp_stats().backhaul_port());
    EXPECT_EQ(c.changes, report.stp_stats().total_backhaul_changes());
    plugin_->Stop();
    plugin_.reset();
  }
}

TEST_F(MeshStatsPluginTest, AFailedDumpRecordsNothingThatPeriod) {
  ScriptDumps();
  for (uint8_t command :
       {NL80211_CMD_GET_MPATH, NL80211_CMD_GET_MPP, NL80211_CMD_GET_STATION}) {
    SCOPED_TRACE(command);
    failing_ = {command};
    logging::ScopedLogCapture log;
    StartPlugin(/*root=*/false);
    EXPECT_TRUE(monitor_.uploads().empty());
    EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING, "Error: "));
    plugin_->Stop();
    plugin_.reset();
  }
  // The next period records again.
  StartPlugin(/*root=*/false);
  failing_.clear();
  loop_.FastForwardBy(MeshStatsPlugin::kPeriod);
  EXPECT_EQ(1u, monitor_.uploads().size());
}

TEST_F(MeshStatsPluginTest, AnswersOfAnEarlierPeriodAreNotCounted) {
  ScriptDumps();
  StartPlugin(/*root=*/false);
  ASSERT_EQ(1u, monitor_.uploads().size());

  // The next period's dumps go out while the answers to the previous ones
  // are still unread; they name node A as the only peer.
  FakeNetlinkKernel::StationInfo peer;
  stations_ = {
      FakeNetlinkKernel::MakeStation(kMeshIndex, MacBytes(kNodeA), peer)};
  loop_.FastForwardBy(MeshStatsPlugin::kPeriod - base::TimeDelta::Seconds(1));
  plugin_->Start();  // a period of its own, answers not yet read
  stations_ = {
      FakeNetlinkKernel::MakeStation(kMeshIndex, MacBytes(kNodeC), peer)};
  failing_ = {NL80211_CMD_GET_MPP};
  plugin_->Start();  // the current period, whose proxy dump fails
  loop_.RunUntilIdle();
  // Without the failed dump no report of this period; the earlier one's
  // answers neither complete it nor add to it.
  EXPECT_EQ(1u, monitor_.uploads().size());

  failing_.clear();
  plugin_->Start();
  loop_.RunUntilIdle();
  ASSERT_EQ(2u, monitor_.uploads().size());
  const MeshStats report = Reports().back();
  ASSERT_EQ(1, report.mesh_peer_stats_size());
  EXPECT_EQ(Id(kNodeC), report.mesh_peer_stats(0).shmac());
}

TEST_F(MeshStatsPluginTest, BackhaulCommand) {
  EXPECT_EQ(nullptr,
            monitor_.FindZeqCommand(MeshStatsPlugin::kBackhaulCommand));
  StartPlugin(/*root=*/false);
  Monitor::ZeqCommandHandler* handler =
      monitor_.FindZeqCommand(MeshStatsPlugin::kBackhaulCommand);
  ASSERT_NE(nullptr, handler);

  RecordingCommand before(MeshStatsPlugin::kBackhaulCommand);
  (*handler)(&before);
  EXPECT_EQ(std::vector<std::string>{"Complete with results"}, before.endings);
  EXPECT_EQ("", before.results().at("_backhaulType").TryGet<std::string>());

  provider_->SetBackhaulState("lan0");
  RecordingCommand after(MeshStatsPlugin::kBackhaulCommand);
  (*handler)(&after);
  ASSERT_EQ(1u, after.results().size());
  EXPECT_EQ("lan0", after.results().at("_backhaulType").TryGet<std::string>());

  RecordingCommand unanswered(MeshStatsPlugin::kBackhaulCommand);
  unanswered.complete_fails = true;
  (*handler)(&unanswered);
  EXPECT_EQ((std::vector<std::string>{"Complete with results", "Abort(,)"}),
            unanswered.endings);

  // Kept while stopped, gone with the plugin.
  plugin_->Stop();
  EXPECT_NE(nullptr,
            monitor_.FindZeqCommand(MeshStatsPlugin::kBackhaulCommand));
  plugin_.reset();
  EXPECT_EQ(nullptr,
            monitor_.FindZeqCommand(MeshStatsPlugin::kBackhaulCommand));
}

TEST(MeshStatsPluginDeathTest, OnlyTheFiveGigahertzMeshInterface) {
  EXPECT_DEATH(MeshStatsPlugin({"mesh-2400mhz"}, false, "br-lan", {"lan0"}),
               "Mesh stats can not be collected on interface mesh-2400mhz");
  EXPECT_DEATH(MeshStatsPlugin({"mesh-5000mhz", "mesh-5000mhz"}, false,
                               "br-lan", {"lan0"}),
               "mesh_interfaces_.size\\(\\) == expected_interfaces_count");
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
