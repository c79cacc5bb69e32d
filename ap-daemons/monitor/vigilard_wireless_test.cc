// The vigilard program with the radios of the fakes program's nl80211
// kernel, the driver's debugfs under the test's filesystem root, the
// uploader and cloud-registration fakes and the real throughput probe
// airprobe on the fakes program's packet generator, configured by the real
// helmsman: what the station dumps and the rate tables upload, the
// throughput tests, the mesh link tests and the dismissed-event command.
// The radio interfaces exist as veth pairs in a network namespace of the
// test, since nl80211 requests name them by index.

#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <net/if.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/common/configuration_writer.h"
#include "ap-daemons/common/controller_configuration_proxy.h"
#include "ap-daemons/external/wifi_client_stats.pb.h"
#include "ap-daemons/monitor/monitor_daemon.h"
#include "ap-daemons/monitor/monitor_test_util.h"
#include "ap-daemons/monitor/parsers/station_debugfs_fixture.h"
#include "ap-daemons/monitor/plugins/dismiss_event_plugin.h"
#include "ap-daemons/monitor/vigilard_process_test.h"
#include "ap/common/encoding.h"
#include "ap/common/mac_address.h"
#include "ap/common/upload_type_url.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "platform/kestro/fake_netlink_kernel.h"
#include "platform/kestro/netlink_manager.h"
#include "platform/kestro/nl80211_message.h"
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

using harrowgate::proto::WifiClientStats;
using kestro::FakeNetlinkKernel;

const char kPhone[] = "0a1b2c3d4e5f";
const char kTablet[] = "0a1b2c3d4e61";
const char kPeerA[] = "0a0000000001";
const char kPeerB[] = "0a0000000002";

class VigilardWirelessTest : public monitor_test::VigilardProcessTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    namespace_ = std::make_unique<aptest::ScopedNetworkNamespace>();
    if (!namespace_->entered()) {
      AP_SKIP_WITHOUT_PRIVILEGE(
          "No network namespace: " << namespace_->error());
    }
    for (const char* band : {"2400mhz", "5000mhz"}) {
      ASSERT_TRUE(namespace_->Ip({"link", "add", std::string("wlan-") + band,
                                  "type", "veth", "peer", "name",
                                  std::string("guest-") + band}));
      ASSERT_TRUE(namespace_->Ip({"link", "add", std::string("mesh-") + band,
                                  "type", "veth", "peer", "name",
                                  std::string("group-") + band}));
    }
    ASSERT_NO_FATAL_FAILURE(SetUpRootAndBus());
    ASSERT_NO_FATAL_FAILURE(
        StartFakesAndHelmsman({"nl80211", "tallyrum", "pktgen", "tessaly"}));
    aptest::UseFakeNl80211(true);
    ASSERT_TRUE(monitor_test::StartDaemon(
        &airprobe_, bus_.get(), "ap-daemons/airprobe/airprobe", "",
        "org.salvetto.ap.Gustmark", root_->Resolve("/airprobe.stderr")));
  }

  void TearDown() override {
    airprobe_.Terminate();
    StopProcesses();
    namespace_.reset();
    aptest::PrivateBusTest::TearDown();
  }

  // Background collection with the throughput tests every 2 s on average,
  // the guest network, |mesh| as the mesh root, and |mcs| the rate
  // histograms.
  void Configure(bool mesh, bool mcs = false) {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(org::salvetto::ap::Controller::ConfigurationProxy(bus_.get())
                    .Get(&bytes, nullptr));
    DeviceConfiguration configuration;
    ASSERT_TRUE(configuration.ParseFromArray(bytes.data(), bytes.size()));
    configuration.set_enable_background_data_collection(true);
    configuration.mutable_gustmark()->set_enabled(true);
    configuration.mutable_gustmark()->set_interval_seconds(2);
    configuration.mutable_guest_network()->set_enabled(true);
    configuration.set_enable_mcs_metrics(mcs);
    if (mesh) {
      configuration.mutable_mesh_network()->set_enabled(true);
      configuration.mutable_mesh_network()->set_root_node(true);
    }
    ASSERT_TRUE(SetDeviceConfiguration(bus_.get(), configuration));
  }

  static uint32_t Index(const std::string& name) {
    return if_nametoindex(name.c_str());
  }
  static kestro::Nl80211Message Station(const std::string& interface,
                                        const std::string& mac,
                                        int8_t signal_average) {
    FakeNetlinkKernel::StationInfo info;
    info.signal_dbm = signal_average;
    info.signal_avg_dbm = signal_average;
    info.tx_bytes = 4096;
    info.tx_rate.bitrate_100kbps = 1500;
    return FakeNetlinkKernel::MakeStation(Index(interface),
                                          MacAddress(mac).address(), info);
  }
  std::string StationId(const std::string& mac) {
    return Sha256HexString(
        ReadFile(root_->Resolve("/var/lib/ap/monitor/station_id_salt")) + mac);
  }

  // The Wi-Fi client statistics the uploader got, in order.
  std::vector<WifiClientStats> ClientStatsUploads() {
    const std::string prefix =
        "RecordOfflineData " +
        UploadTypeUrl("harrowgate.proto.WifiClientStats") + " ";
    std::vector<WifiClientStats> uploads;
    for (const std::string& line : fakes_client_->GetRecord("tallyrum")) {
      if (line.rfind(prefix, 0) != 0) continue;
      std::string bytes;
      EXPECT_TRUE(base::HexDecode(line.substr(prefix.size()), &bytes));
      WifiClientStats stats;
      EXPECT_TRUE(stats.ParseFromString(bytes));
      uploads.push_back(stats);
    }
    return uploads;
  }
  // The station addresses the throughput probe's tests sent to: "INTERFACE
  // dst_mac MAC" of speed tests, "INTERFACE src_mac MAC" of direct sends.
  std::vector<std::string> ProbeTargets(const std::string& command) {
    std::vector<std::string> targets;
    for (const std::string& line : fakes_client_->GetRecord("pktgen")) {
      if (line.find(" " + command + " ") != std::string::npos) {
        targets.push_back(line);
      }
    }
    return targets;
  }

  std::unique_ptr<aptest::ScopedNetworkNamespace> namespace_;
  aptest::ChildProcess airprobe_;
};

// The first station pass runs as the plugins start; the throughput tests
// follow within seconds at this interval.
TEST_F(VigilardWirelessTest, UploadsClientStatisticsAndThroughputTests) {
  ASSERT_NO_FATAL_FAILURE(Configure(/*mesh=*/false));
  ASSERT_TRUE(fakes_client_->ScriptNl80211Error(NL80211_CMD_GET_STATION, EBUSY,
                                                "", Index("wlan-2400mhz")));
  ASSERT_TRUE(fakes_client_->ScriptNl80211Replies(
      NL80211_CMD_GET_STATION, {Station("wlan-5000mhz", kPhone, -56)},
      Index("wlan-5000mhz")));
  ASSERT_TRUE(fakes_client_->ScriptNl80211Replies(
      NL80211_CMD_GET_STATION, {Station("guest-5000mhz", kTablet, -70)},
      Index("guest-5000mhz")));
  ASSERT_TRUE(fakes_client_->ScriptNl80211Replies(NL80211_CMD_GET_STATION, {},
                                                  Index("guest-2400mhz")));
  ASSERT_TRUE(fakes_client_->SetValue("pktgen", "peer_ps_state", "0"));
  ASSERT_NO_FATAL_FAILURE(StartVigilard());

  std::vector<WifiClientStats> uploads;
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    uploads = ClientStatsUploads();
    return uploads.size() >= 2;
  })) << ReadFile(StderrPath());
  // The dump error on wlan-2400mhz is logged and blocks no other interface.
  EXPECT_NE(ReadFile(StderrPath()).find("Error: "), std::string::npos);
  ASSERT_EQ(uploads[0].client_stats_size(), 1);
  EXPECT_EQ(uploads[0].wlan_interface(), harrowgate::proto::WLAN_5000MHZ);
  EXPECT_EQ(uploads[0].client_stats(0).shmac(), StationId(kPhone));
  EXPECT_EQ(uploads[0].client_stats(0).generic_wifi_stats().tx_bytes(), 4096);
  EXPECT_EQ(uploads[1].wlan_interface(), harrowgate::proto::GUEST_5000MHZ);
  EXPECT_EQ(uploads[1].client_stats(0).shmac(), StationId(kTablet));
  std::vector<std::string> tallyrum = fakes_client_->GetRecord("tallyrum");
  EXPECT_NE(std::find(tallyrum.begin(), tallyrum.end(),
                      "RecordMetric ap/network/signal_strength {\"band\": "
                      "\"5\", \"client_index\": \"" +
                          StationId(kTablet) + "\"} y:186"),
            tallyrum.end())
      << base::JoinString(tallyrum, "\n");

  // A throughput test of one of the two stations the client plugin
  // recorded, run by airprobe, and its result: ten samples of the fake
  // driver's counter, which grows by 1.25 MB/s.
  std::vector<std::string> speeds;
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    speeds = ProbeTargets("dst_mac");
    return !speeds.empty() && ClientStatsUploads().size() >= 3;
  })) << ReadFile(StderrPath())
      << ReadFile(root_->Resolve("/airprobe.stderr"));
  EXPECT_TRUE(speeds[0] == "wlan-5000mhz dst_mac 0a:1b:2c:3d:4e:5f" ||
              speeds[0] == "guest-5000mhz dst_mac 0a:1b:2c:3d:4e:61")
      << speeds[0];
  const WifiClientStats result = ClientStatsUploads()[2];
  ASSERT_EQ(result.client_stats_size(), 1);
  const auto& report = result.client_stats(0).throughput();
  ASSERT_EQ(report.per_sample_throughput_in_bps_size(), 9);
  for (int32_t throughput : report.per_sample_throughput_in_bps()) {
    EXPECT_GT(throughput, 1000000);
  }
  EXPECT_EQ(report.power_save_state_size(), 9);
  EXPECT_GT(report.average_throughput_in_bps_all_samples(), 1000000);
  EXPECT_EQ(report.average_throughput_in_bps_active_samples(),
            report.average_throughput_in_bps_all_samples());
  EXPECT_EQ(report.wifi_stats_over_test_duration()
                .last_tx_packet_datarate()
                .bitrate_kbps(),
            150000);
}

// A station joining the mesh interface starts a cycle 5 s later, which
// tests both peers the dump shows; airprobe runs the two ten-second
// direct sends one after the other.
TEST_F(VigilardWirelessTest, MeshLinkTestsFollowANewMeshStation) {
  ASSERT_NO_FATAL_FAILURE(Configure(/*mesh=*/true));
  ASSERT_TRUE(fakes_client_->ScriptNl80211Replies(
      NL80211_CMD_GET_STATION,
      {Station("mesh-5000mhz", kPeerA, -50),
       Station("mesh-5000mhz", kPeerB, -60)},
      Index("mesh-5000mhz")));
  ASSERT_NO_FATAL_FAILURE(StartVigilard());
  // The plugins started in one task with the station pass that dumps
  // wlan-5000mhz.
  const std::string dump = "NL80211_CMD_GET_STATION ifindex=" +
                           std::to_string(Index("wlan-5000mhz")) + " dump";
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    std::vector<std::string> record = fakes_client_->GetRecord("nl80211");
    return std::find(record.begin(), record.end(), dump) != record.end();
  })) << ReadFile(StderrPath());

  kestro::Nl80211Message event(NL80211_CMD_NEW_STATION);
  event.attributes()->CreateU32Attribute(NL80211_ATTR_IFINDEX, "ifindex");
  event.attributes()->SetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                           Index("mesh-5000mhz"));
  event.attributes()->CreateRawAttribute(NL80211_ATTR_MAC, "mac");
  event.attributes()->SetRawAttributeValue(NL80211_ATTR_MAC,
                                           MacAddress(kPeerB).address());
  const base::TimeTicks sent = base::TimeTicks::Now();
  ASSERT_TRUE(fakes_client_->SendNl80211Broadcast(
      kestro::NetlinkManager::kEventTypeMlme, event));
  std::vector<std::string> sends;
  ASSERT_TRUE(aptest::RunLoopUntil(
      [&] {
        sends = ProbeTargets("src_mac");
        return sends.size() >= 2;
      },
      base::TimeDelta::Seconds(40)))
      << ReadFile(StderrPath());
  EXPECT_GE(base::TimeTicks::Now() - sent, base::TimeDelta::Seconds(15));
  EXPECT_EQ(sends, (std::vector<std::string>{
                       "mesh-5000mhz src_mac 0a:00:00:00:00:01",
                       "mesh-5000mhz src_mac 0a:00:00:00:00:02"}));
  const std::vector<std::string> record = fakes_client_->GetRecord("pktgen");
  EXPECT_NE(std::find(record.begin(), record.end(), "mesh-5000mhz count 100"),
            record.end());
  EXPECT_NE(
      std::find(record.begin(), record.end(), "mesh-5000mhz pkt_size 100"),
      record.end());
}

// The rate tables of the first station of each interface, read from the
// debugfs under the root as the plugins start.
TEST_F(VigilardWirelessTest, UploadsTheRateHistogramsOfTheDebugfsTables) {
  ASSERT_NO_FATAL_FAILURE(Configure(/*mesh=*/false, /*mcs=*/true));
  station_debugfs::RateFiles files;
  files.vht_capa = "VHT supported\n";
  files.SetCell("succ_pkts", 19, 7, 40);
  files.SetCell("rx_succ_bytes", 19, 7, 64000);
  ASSERT_TRUE(files.Write(root_->Resolve(
      "/sys/kernel/debug/ieee80211/phy1/netdev:guest-5000mhz/stations/"
      "0a:1b:2c:3d:4e:61")));
  ASSERT_NO_FATAL_FAILURE(StartVigilard());

  WifiClientStats histograms;
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    for (const WifiClientStats& stats : ClientStatsUploads()) {
      if (stats.client_stats_size() == 1 &&
          stats.client_stats(0).mcs_histogram_stats_size() > 0) {
        histograms = stats;
        return true;
      }
    }
    return false;
  })) << ReadFile(StderrPath());
  EXPECT_EQ(histograms.wlan_interface(), harrowgate::proto::GUEST_5000MHZ);
  EXPECT_EQ(histograms.client_stats(0).shmac(), StationId(kTablet));
  ASSERT_EQ(histograms.client_stats(0).mcs_histogram_stats_size(), 1);
  const auto& cell = histograms.client_stats(0).mcs_histogram_stats(0);
  EXPECT_EQ(cell.tx_success_packets_per_rate(), 40);
  EXPECT_EQ(cell.rx_success_bytes_per_rate(), 64000);
  EXPECT_EQ(cell.mcs_rate().bitrate_kbps(), 1733333);
  EXPECT_EQ(cell.mcs_rate().mcs_index(), 9);
  EXPECT_EQ(cell.mcs_rate().legacy_ht_vht(),
            harrowgate::proto::DataRateReport::VHT);
}

// The dismissed notice's tag reaches the file and the cloud state, and
// comes back with the next start; a tag with a line feed is refused.
TEST_F(VigilardWirelessTest, KeepsTheDismissedNoticeAcrossRestarts) {
  ASSERT_NO_FATAL_FAILURE(StartVigilard());
  auto published = [&](const std::string& tag) {
    for (const stavro::Any& sent :
         fakes_client_->GetRecordedValues("tessaly")) {
      const auto& state = sent.Get<stavro::VariantDictionary>();
      auto it = state.find("_apInsights._newFeatures");
      if (it != state.end() && it->second.Get<stavro::VariantDictionary>().at(
                                   "_dismissTag") == stavro::Any(tag)) {
        return true;
      }
    }
    return false;
  };
  auto run = [&](const std::string& id, const std::string& tag) {
    EXPECT_TRUE(fakes_client_->AddTessalyCommand(
        id, DismissEventPlugin::kCommandName, "queued",
        {{"_eventName", std::string("_newFeatures")}, {"_tag", tag}}));
    std::string ending;
    EXPECT_TRUE(aptest::RunLoopUntil([&] {
      for (const std::string& line : fakes_client_->GetRecord("tessaly")) {
        if (base::StartsWith(line, "Complete " + id) ||
            base::StartsWith(line, "Abort " + id)) {
          ending = line;
          return true;
        }
      }
      return false;
    })) << ReadFile(StderrPath());
    return ending;
  };
  const std::string file =
      root_->Resolve(DismissEventPlugin::kDismissedEventsPath);

  EXPECT_EQ(run("c1", "release-42"), "Complete c1 {}");
  // A command can arrive while the cloud daemon's manager is still being
  // read: the tag then goes with the whole state once the manager is there.
  EXPECT_TRUE(aptest::RunLoopUntil([&] { return published("release-42"); }))
      << ReadFile(StderrPath());
  EXPECT_EQ(ReadFile(file), "_newFeatures=release-42\n");
  EXPECT_EQ(run("c2", "x\n_other=1"), "Abort c2  ");
  EXPECT_EQ(ReadFile(file), "_newFeatures=release-42\n");

  vigilard_.Terminate();
  fakes_client_->ClearRecord("tessaly");
  ASSERT_NO_FATAL_FAILURE(StartVigilard());
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return published("release-42"); }))
      << ReadFile(StderrPath());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
