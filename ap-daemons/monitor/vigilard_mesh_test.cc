// The vigilard program on a mesh child configured by the real helmsman, in
// a network namespace whose br-lan has the ports lan0, wan0 and
// mesh-5000mhz (veth pairs), beside the fakes on a private bus: the
// uploader, the cloud-registration daemon and the nl80211 kernel. The driver's
// debugfs is a fixture under the temporary filesystem root, where
// /sys/class/net leads to the namespace's own sysfs.

#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <net/if.h>

#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/common/configuration_writer.h"
#include "ap-daemons/common/controller_configuration_proxy.h"
#include "ap-daemons/external/mesh_stats.pb.h"
#include "ap-daemons/monitor/monitor_daemon.h"
#include "ap-daemons/monitor/monitor_test_util.h"
#include "ap-daemons/monitor/vigilard_process_test.h"
#include "ap/common/mac_address.h"
#include "ap/common/upload_type_url.h"
#include "ap/proto/runtime_state.pb.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "platform/kestro/fake_netlink_kernel.h"
#include "platform/stavro/dbus/data_serialization.h"
#include "platform/stavro/variant_dictionary.h"
#include "testing/child_process.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/privileged.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using harrowgate::proto::MeshStats;
using kestro::FakeNetlinkKernel;

constexpr char kPeer[] = "02:00:00:00:0d:01";
constexpr char kStranger[] = "02:00:00:00:0d:02";
constexpr char kPhone[] = "0a:00:00:00:0e:01";

kestro::ByteString MacBytes(const std::string& mac) {
  return MacAddress(mac).address();
}

class VigilardMeshTest : public monitor_test::VigilardProcessTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    node_ = std::make_unique<aptest::ScopedNetworkNamespace>();
    if (!node_->entered()) {
      AP_SKIP_WITHOUT_PRIVILEGE("No network namespace: " << node_->error());
    }
    far_ = std::make_unique<aptest::ScopedNetworkNamespace>();
    ASSERT_TRUE(far_->entered()) << far_->error();
    ASSERT_TRUE(node_->Enter());
    // Every LAN port down (disabled), the mesh port up (forwarding: the
    // protocol is off).
    ASSERT_TRUE(node_->IpLine("link add br-lan type bridge"));
    for (const char* port : {"lan0", "wan0", "mesh-5000mhz"}) {
      ASSERT_TRUE(node_->IpLine(std::string("link add ") + port +
                                " type veth peer name " + port + "-f netns " +
                                far_->path()));
      ASSERT_TRUE(
          node_->IpLine(std::string("link set ") + port + " master br-lan"));
      ASSERT_TRUE(far_->IpLine(std::string("link set ") + port + "-f up"));
    }
    ASSERT_TRUE(node_->IpLine("link set mesh-5000mhz up"));
    ASSERT_TRUE(node_->IpLine("link set br-lan up"));

    ASSERT_NO_FATAL_FAILURE(SetUpRootAndBus());
    const std::string debugfs =
        "/sys/kernel/debug/ieee80211/phy1/netdev:mesh-5000mhz";
    ASSERT_TRUE(
        root_->WriteFile(debugfs + "/destinations/" + kPeer + "/path_stats",
                         "hop count: 1\navg queue depth: 0\nsample size: 12\n"
                         "path change count: 1\n"));
    ASSERT_TRUE(root_->WriteFile(
        debugfs + "/stations/" + kPeer + "/mesh_link_metric", "273\n"));

    ASSERT_NO_FATAL_FAILURE(
        StartFakesAndHelmsman({"nl80211", "tallyrum", "tessaly"}));
    // The device image's stand-in interface files give way to the
    // namespace's own sysfs.
    ASSERT_TRUE(base::DeletePathRecursively(
        base::FilePath(root_->Resolve("/sys/class/net"))));
    ASSERT_TRUE(base::CreateSymbolicLink(
        base::FilePath("/sys/class/net"),
        base::FilePath(root_->Resolve("/sys/class/net"))));
  }

  void TearDown() override {
    StopProcesses();
    far_.reset();
    node_.reset();
    aptest::PrivateBusTest::TearDown();
  }

  static std::string Sys(const std::string& file) {
    return std::string(
        base::TrimWhitespaceASCII(ReadFile("/sys/class/net/" + file)));
  }

  // A mesh child collecting background data.
  void ConfigureChild() {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(org::salvetto::ap::Controller::ConfigurationProxy(bus_.get())
                    .Get(&bytes, nullptr));
    DeviceConfiguration configuration;
    ASSERT_TRUE(configuration.ParseFromArray(bytes.data(), bytes.size()));
    configuration.set_enable_background_data_collection(true);
    configuration.set_enable_mesh_stats(true);
    configuration.mutable_mesh_network()->set_enabled(true);
    configuration.mutable_mesh_network()->set_root_node(false);
    ASSERT_TRUE(SetDeviceConfiguration(bus_.get(), configuration));
  }
  // Two stations on the mesh interface, one of them authorized; one route
  // and one proxied station.
  void ScriptMesh() {
    const uint32_t mesh = if_nametoindex("mesh-5000mhz");
    FakeNetlinkKernel::StationInfo authorized;
    authorized.peer_link_id = 7;
    FakeNetlinkKernel::StationInfo unauthorized;
    unauthorized.authorized = false;
    ASSERT_TRUE(fakes_client_->ScriptNl80211Replies(
        NL80211_CMD_GET_STATION,
        {FakeNetlinkKernel::MakeStation(mesh, MacBytes(kPeer), authorized),
         FakeNetlinkKernel::MakeStation(mesh, MacBytes(kStranger),
                                        unauthorized)},
        mesh));
    FakeNetlinkKernel::MeshPathInfo path;
    path.metric = 273;
    path.flags = NL80211_MPATH_FLAG_ACTIVE;
    ASSERT_TRUE(fakes_client_->ScriptNl80211Replies(
        NL80211_CMD_GET_MPATH,
        {FakeNetlinkKernel::MakeMeshPath(mesh, MacBytes(kPeer), MacBytes(kPeer),
                                         path)},
        mesh));
    ASSERT_TRUE(fakes_client_->ScriptNl80211Replies(
        NL80211_CMD_GET_MPP,
        {FakeNetlinkKernel::MakeMeshProxyPath(mesh, MacBytes(kPhone),
                                              MacBytes(kPeer))},
        mesh));
  }
  std::vector<MeshStats> MeshUploads() {
    const std::string prefix = "RecordOfflineData " +
                               UploadTypeUrl("harrowgate.proto.MeshStats") +
                               " ";
    std::vector<MeshStats> reports;
    for (const std::string& line : fakes_client_->GetRecord("tallyrum")) {
      if (!base::StartsWith(line, prefix)) continue;
      std::string bytes;
      EXPECT_TRUE(base::HexDecode(line.substr(prefix.size()), &bytes));
      MeshStats report;
      EXPECT_TRUE(report.ParseFromString(bytes));
      reports.push_back(report);
    }
    return reports;
  }
  std::vector<std::string> TessalyLines(const std::string& start) {
    std::vector<std::string> lines;
    for (const std::string& line : fakes_client_->GetRecord("tessaly")) {
      if (base::StartsWith(line, start)) lines.push_back(line);
    }
    return lines;
  }
  void AddCommand(const std::string& id, const std::string& name) {
    dbus::ObjectProxy* control = bus_->GetObjectProxy(
        "org.salvetto.Tessaly",
        dbus::ObjectPath("/org/quorvane/ap/Testing/Tessaly"));
    dbus::MethodCall call(*control, "org.quorvane.ap.Testing.Tessaly",
                          "AddCommand");
    dbus::MessageWriter writer(&call);
    writer.AppendString(id);
    writer.AppendString(name);
    writer.AppendString("queued");
    stavro::dbus_utils::AppendValueToWriter(&writer,
                                            stavro::VariantDictionary());
    ASSERT_TRUE(control->CallMethodAndBlock(
        &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT));
  }

  std::unique_ptr<aptest::ScopedNetworkNamespace> node_;
  std::unique_ptr<aptest::ScopedNetworkNamespace> far_;
};

TEST_F(VigilardMeshTest, ChildRunsTheSpanningTreeAndReportsTheMesh) {
  ASSERT_NO_FATAL_FAILURE(ConfigureChild());
  ASSERT_NO_FATAL_FAILURE(ScriptMesh());
  ASSERT_NO_FATAL_FAILURE(StartVigilard());

  // Two stations on the mesh interface, authorized or not: two peers.
  EXPECT_TRUE(aptest::RunLoopUntil([] {
    return Sys("br-lan/bridge/priority") == "31744";
  })) << ReadFile(StderrPath());
  EXPECT_EQ("0", Sys("br-lan/bridge/stp_state"));

  // The snapshot taken at start.
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return !MeshUploads().empty(); }))
      << ReadFile(StderrPath());
  const MeshStats report = MeshUploads().front();
  EXPECT_FALSE(report.is_groot());
  EXPECT_EQ(harrowgate::proto::MESH_5000MHZ, report.mesh_interface());
  EXPECT_EQ(64u, report.self_shmac().size());
  ASSERT_EQ(1, report.mesh_routing_table_entry_size());
  const auto& route = report.mesh_routing_table_entry(0);
  EXPECT_EQ(1, route.hop_count());
  EXPECT_EQ(12, route.number_of_samples());
  EXPECT_EQ(273, route.overall_path_link_metric());
  EXPECT_TRUE(route.is_mesh_path_active());
  EXPECT_EQ(route.destination_shmac(), route.next_hop_shmac());
  ASSERT_EQ(1, report.mesh_peer_stats_size());
  EXPECT_EQ(route.destination_shmac(), report.mesh_peer_stats(0).shmac());
  EXPECT_EQ(273, report.mesh_peer_stats(0).link_metric());
  EXPECT_EQ(7, report.mesh_peer_stats(0).peer_id());
  ASSERT_EQ(1, report.mesh_proxy_table_entry_size());
  EXPECT_EQ(route.destination_shmac(),
            report.mesh_proxy_table_entry(0).proxy_mesh_node_shmac());
  // The kernel's bridge: its address, its three ports.
  const MeshStats::BridgeStpStats& stp = report.stp_stats();
  EXPECT_EQ(64u, stp.bridge_shmac().size());
  EXPECT_EQ(32768, stp.bridge_priority());
  ASSERT_EQ(3, stp.bridge_port_stats_entry_size());
  EXPECT_EQ(harrowgate::proto::MESH_5000MHZ_PORT,
            stp.bridge_port_stats_entry(0).port_name());
  EXPECT_EQ(harrowgate::proto::FORWARDING,
            stp.bridge_port_stats_entry(0).port_state());
  EXPECT_EQ(harrowgate::proto::LAN0_PORT,
            stp.bridge_port_stats_entry(1).port_name());
  EXPECT_EQ(harrowgate::proto::DISABLED,
            stp.bridge_port_stats_entry(1).port_state());
  EXPECT_EQ(harrowgate::proto::WAN0_PORT,
            stp.bridge_port_stats_entry(2).port_name());
  EXPECT_TRUE(stp.has_backhaul_port());

  // The mesh port alone forwards: it is the backhaul.
  AddCommand("b1", "_apInsights._getBackhaul");
  EXPECT_TRUE(aptest::RunLoopUntil(
      [&] { return !TessalyLines("Complete b1").empty(); }));
  ASSERT_EQ(1u, TessalyLines("Complete b1").size());
  EXPECT_NE(std::string::npos,
            TessalyLines("Complete b1")[0].find("mesh-5000mhz"))
      << TessalyLines("Complete b1")[0];

  // A LAN port comes up: the protocol goes on.
  ASSERT_TRUE(node_->IpLine("link set lan0 up"));
  EXPECT_TRUE(aptest::RunLoopUntil(
      [] { return Sys("br-lan/bridge/stp_state") == "1"; }));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
