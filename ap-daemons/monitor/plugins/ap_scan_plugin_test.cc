// Scan cycles of the plugin against the fake kernel, on virtual time, in a
// network namespace whose dummy links carry the radios' names: the phases
// of a cycle, the report it uploads, the metrics, the cycle guard, and the
// completions that must not move a cycle on.

#include "ap-daemons/monitor/plugins/ap_scan_plugin.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <net/if.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/external/report.pb.h"
#include "ap-daemons/monitor/parsers/fake_radios.h"
#include "ap-daemons/monitor/parsers/wlan_interface.h"
#include "ap-daemons/monitor/test_monitor.h"
#include "ap/common/upload_type_url.h"
#include "ap/proto/runtime_state.pb.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/logging.h"
#include "platform/base/test_message_loop.h"
#include "platform/kestro/fake_netlink_kernel.h"
#include "platform/kestro/netlink_manager.h"
#include "testing/privileged.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using base::TimeDelta;
using kestro::ByteString;
using kestro::FakeNetlinkKernel;
using kestro::Nl80211Message;
using tolvane::ap::logs::ApRadio;
using tolvane::ap::logs::Report;
using Survey = FakeRadios::Survey;

constexpr char kAux[] = "aux-radio0";
constexpr char k2400[] = "wlan-2400mhz";
constexpr char k5000[] = "wlan-5000mhz";

ByteString Bytes(std::initializer_list<uint8_t> bytes) {
  std::vector<uint8_t> v(bytes);
  return ByteString(v.data(), v.size());
}
std::string Element(uint8_t id, const std::string& body) {
  return std::string{static_cast<char>(id), static_cast<char>(body.size())} +
         body;
}
template <typename... Parts>
std::string Join(const Parts&... parts) {
  return (std::string() + ... + parts);
}
ByteString Elements(const std::string& elements) {
  return ByteString(elements, false);
}

class ApScanPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace_ = std::make_unique<aptest::ScopedNetworkNamespace>();
    if (!namespace_->entered()) {
      AP_SKIP_WITHOUT_PRIVILEGE(
          "No network namespace: " << namespace_->error());
    }
    int peer = 0;
    for (const char* name : {kAux, k2400, k5000}) {
      ASSERT_TRUE(namespace_->Ip({"link", "add", name, "type", "veth", "peer",
                                  "name", "peer" + std::to_string(peer++)}));
      index_[name] = if_nametoindex(name);
      ASSERT_NE(0u, index_[name]);
    }
    ASSERT_TRUE(root_.WriteFile("/etc/lsb-release",
                                "QUORVANE_RELEASE_VERSION=1.2.3\n"));

    ASSERT_TRUE(netlink_manager_.Init(kernel_.CreateSocket()));
    netlink_manager_.Start();
    Nl80211Message::SetMessageType(netlink_manager_.GetFamily(
        Nl80211Message::kMessageTypeString, &Nl80211Message::CreateMessage));
    ASSERT_TRUE(netlink_manager_.SubscribeToEvents(
        Nl80211Message::kMessageTypeString,
        kestro::NetlinkManager::kEventTypeMlme));
    monitor_.set_netlink_manager(&netlink_manager_);
    monitor_.SetConfiguration(DeviceConfiguration());
    monitor_.SetRuntimeState(RuntimeState());

    SetRadio(k2400, 0, 2437, "home");
    SetRadio(k5000, 1, 5180, "home");
    SetRadio(kAux, 2, 0, "");
    SetOperatingSurveys(0);
  }
  void TearDown() override {
    if (plugin_) plugin_->Stop();
    plugin_.reset();
    Nl80211Message::SetMessageType(kestro::NetlinkMessage::kIllegalMessageType);
  }

  void SetRadio(const std::string& name, uint32_t wiphy, uint32_t frequency,
                const std::string& ssid) {
    FakeRadios::Radio& radio = radios_.radio(index_[name]);
    radio.wiphy = wiphy;
    radio.frequency_mhz = frequency;
    radio.channel_type = frequency ? 1 : -1;
    radio.channel_width = frequency ? 1 : -1;
    radio.ssid = ssid;
    radio.mac = Bytes({0x02, 0, 0, 0, 0, static_cast<uint8_t>(wiphy)});
  }
  // The operating channels' counters after |seconds| of a steady load:
  // busy half the time, receiving a fifth, transmitting a tenth.
  void SetOperatingSurveys(int seconds) {
    for (const char* name : {k2400, k5000}) {
      const uint64_t time = 1000000 + seconds * 1000ull;
      radios_.SetSurvey(
          index_[name],
          FakeRadios::SurveyOf(radios_.radio(index_[name]).frequency_mhz,
                               name == k2400 ? -90 : -95, time, time / 2,
                               time / 5, time / 10));
    }
  }
  void Start(bool aux, bool mesh = false, int interval = 300) {
    plugin_ = std::make_unique<ApScanPlugin>(kAux, 0, interval, aux, mesh);
    plugin_->Initialize(&monitor_);
    plugin_->Start();
  }
  std::vector<Report> Reports() const {
    std::vector<Report> reports;
    for (const auto& upload : monitor_.uploads()) {
      EXPECT_EQ("RecordStructuredData", upload.method);
      EXPECT_EQ(UploadTypeUrl("tolvane.ap.logs.Report"), upload.type_url);
      reports.emplace_back();
      EXPECT_TRUE(reports.back().ParseFromString(upload.serialized));
    }
    return reports;
  }
  // "name{labels}=value" for each metric point.
  std::vector<std::string> Metrics() const {
    std::vector<std::string> metrics;
    for (const auto& point : monitor_.metric_points()) {
      std::string text = point.name + "{";
      for (const auto& [key, value] : point.labels)
        text += key + "=" + value + ",";
      text += "}=" + std::to_string(point.value.TryGet<double>());
      metrics.push_back(text);
    }
    return metrics;
  }

  aptest::TempFilesystemRoot root_;
  std::unique_ptr<aptest::ScopedNetworkNamespace> namespace_;
  std::map<std::string, uint32_t> index_;
  base::TestMessageLoop loop_;
  FakeNetlinkKernel kernel_;
  kestro::NetlinkManager netlink_manager_;
  FakeRadios radios_{&kernel_, &loop_};
  TestMonitor monitor_;
  std::unique_ptr<ApScanPlugin> plugin_;
};

TEST_F(ApScanPluginTest, FullCycleWithAuxiliaryRadio) {
  // The neighbourhood: one network in full, one that opts out of mapping,
  // one hidden.
  const std::string full_elements = Join(
      Element(0, "cafe"), Element(1, "\x82\x0c\xfe\xff"),
      Element(45, std::string(3, '\0') + "\xff" + std::string(22, '\0')),
      Element(61, "\x24\x05" + std::string(20, '\0')),
      Element(191, std::string(4, '\0') + "\xfa\xff" + std::string(6, '\0')),
      Element(192, std::string("\x01\x2a\x00\x00\x00", 5)));
  std::vector<Nl80211Message> results;
  FakeNetlinkKernel::ScanResult bss;
  bss.frequency_mhz = 5180;
  bss.signal_mbm = -6025;
  bss.tsf = 42;
  bss.capability = 0x0411;
  bss.bssid = Bytes({0x0a, 1, 2, 3, 4, 1});
  bss.information_elements = Elements(full_elements);
  results.push_back(FakeNetlinkKernel::MakeScanResult(index_[kAux], bss));
  bss.bssid = Bytes({0x0a, 1, 2, 3, 4, 2});
  bss.information_elements = Elements(Element(0, "Cafe_NoMap"));
  results.push_back(FakeNetlinkKernel::MakeScanResult(index_[kAux], bss));
  bss.bssid = Bytes({0x0a, 1, 2, 3, 4, 3});
  bss.information_elements = Elements(Element(0, ""));
  results.push_back(FakeNetlinkKernel::MakeScanResult(index_[kAux], bss));
  radios_.set_scan_results(results);
  // The auxiliary radio hears some load on every channel.
  for (uint32_t frequency : kAllFrequencies) {
    radios_.SetSurvey(index_[kAux],
                      FakeRadios::SurveyOf(frequency, -100, 1000, 300, 100, 0));
  }

  logging::ScopedLogCapture log;
  Start(/*aux=*/true);
  loop_.FastForwardBy(TimeDelta::Seconds(60));

  // One 1 s dwell on each of the 38 channels, back to back, after the scan.
  EXPECT_EQ(kAllFrequencies, radios_.DwellFrequencies(index_[kAux]));
  EXPECT_EQ(38u, radios_.dwells().size());
  for (const auto& dwell : radios_.dwells())
    EXPECT_EQ(1000u, dwell.duration_ms);
  EXPECT_EQ(1, radios_.scan_triggers());

  std::vector<Report> reports = Reports();
  ASSERT_EQ(1u, reports.size());
  const Report& report = reports[0];
  EXPECT_EQ("1.2.3", report.software_version());
  ASSERT_EQ(3, report.reporting_radios_size());
  EXPECT_EQ(ApRadio::RADIO_AUX, report.reporting_radios(0).identifier());
  EXPECT_EQ(ApRadio::RADIO_2_4GHZ, report.reporting_radios(1).identifier());
  EXPECT_EQ(ApRadio::RADIO_5GHZ, report.reporting_radios(2).identifier());
  EXPECT_EQ("phy2", report.reporting_radios(0).radio_id().name());
  EXPECT_EQ("phy0", report.reporting_radios(1).radio_id().name());
  EXPECT_EQ(0, report.reporting_radios(0).serviced_networks_size());
  EXPECT_EQ(HashSsidAndBssid("home", Bytes({2, 0, 0, 0, 0, 1})),
            report.reporting_radios(2).serviced_networks(0).ssid_bssid_hash());
  ASSERT_EQ(2, report.operating_network_reports_size());
  EXPECT_EQ(6, report.operating_network_reports(0).channel().channel());
  EXPECT_EQ(36, report.operating_network_reports(1).channel().channel());

  const ApRadio& aux = report.reporting_radios(0);
  ASSERT_EQ(1, aux.ap_beacon_and_probe_responses_size());
  const auto& neighbour = aux.ap_beacon_and_probe_responses(0);
  EXPECT_EQ(HashSsidAndBssid("cafe", Bytes({0x0a, 1, 2, 3, 4, 1})),
            neighbour.network_id().ssid_bssid_hash());
  EXPECT_DOUBLE_EQ(-60.25, neighbour.signal_strength().value());
  EXPECT_EQ(2, neighbour.supported_data_rates_size());
  EXPECT_EQ(3, neighbour.ap_capabilities_size());
  EXPECT_EQ(
      8,
      neighbour.high_throughput_capabilities().supported_rx_mcs_indices_size());
  EXPECT_EQ(2, neighbour.very_high_throughput_capabilities()
                   .supported_rx_schemes_size());
  EXPECT_EQ(tolvane::ap::logs::Ieee80211Channel::HT40_PLUS,
            neighbour.channel().ht_capab());
  EXPECT_EQ(tolvane::ap::logs::Ieee80211Channel::WIDTH_80_MHZ,
            neighbour.channel().vht_oper_chwidth());
  ASSERT_EQ(2, aux.no_map_networks_size());
  EXPECT_EQ(HashBssid(Bytes({0x0a, 1, 2, 3, 4, 2})),
            aux.no_map_networks(0).bssid_hash());
  // Every channel surveyed once by the auxiliary radio; the serving radios'
  // first surveys only primed their counters.
  EXPECT_EQ(38, aux.channel_survey_reports_size());
  EXPECT_EQ(0, report.reporting_radios(1).channel_survey_reports_size());
  EXPECT_TRUE(Metrics().empty());
  EXPECT_TRUE(log.Contains("AP scan report queued for upload: 1 observed APs"));
  EXPECT_TRUE(log.Contains(
      "Channel load observations aux-radio0: 38 channels, 38 surveys used, "
      "38 surveys"));

  // The next cycle: the operating channels grew by 300 s of load.
  SetOperatingSurveys(300);
  loop_.FastForwardBy(TimeDelta::Seconds(300));
  reports = Reports();
  ASSERT_EQ(2u, reports.size());
  const ApRadio& radio_2400 = reports[1].reporting_radios(1);
  ASSERT_EQ(1, radio_2400.channel_survey_reports_size());
  EXPECT_EQ(300000,
            radio_2400.channel_survey_reports(0).measurement_duration_millis());
  EXPECT_EQ((std::vector<std::string>{
                "ap/network/noise_floor{band=2,}=-90.000000",
                "ap/network/channel_utilization{band=2,mode=receiving,}="
                "20.000000",
                "ap/network/channel_utilization{band=2,mode=transmitting,}="
                "10.000000",
                "ap/network/channel_utilization{band=2,mode=external,}="
                "20.000000",
                "ap/network/noise_floor{band=5,}=-95.000000",
                "ap/network/channel_utilization{band=5,mode=receiving,}="
                "20.000000",
                "ap/network/channel_utilization{band=5,mode=transmitting,}="
                "10.000000",
                "ap/network/channel_utilization{band=5,mode=external,}="
                "20.000000",
            }),
            Metrics());
}

TEST_F(ApScanPluginTest, WithoutAuxiliaryRadioTheServingRadiosDwell) {
  struct Case {
    bool mesh;
    std::vector<uint32_t> dwells_2400, dwells_5000;
  } cases[] = {
      {false, {2412, 2462}, {5745}},
      {true, {2412, 2462}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mesh);
    radios_.ClearDwells();
    const size_t uploads = monitor_.uploads().size();
    logging::ScopedLogCapture log;
    const base::Time start = loop_.Now();
    Start(/*aux=*/false, c.mesh);
    loop_.FastForwardBy(TimeDelta::Seconds(10));
    plugin_->Stop();

    EXPECT_EQ(0, radios_.scan_triggers());
    EXPECT_EQ(c.dwells_2400, radios_.DwellFrequencies(index_[k2400]));
    EXPECT_EQ(c.dwells_5000, radios_.DwellFrequencies(index_[k5000]));
    for (const auto& dwell : radios_.dwells()) {
      EXPECT_EQ(30u, dwell.duration_ms);
    }
    // 30 ms dwells 100 ms apart, both radios at once.
    const auto& dwells = radios_.dwells();
    ASSERT_GE(dwells.size(), 2u);
    EXPECT_EQ(start, dwells[0].time);
    const std::vector<Report> reports = Reports();
    ASSERT_EQ(uploads + 1, reports.size());
    const Report& report = reports.back();
    ASSERT_EQ(2, report.reporting_radios_size());
    EXPECT_EQ(ApRadio::RADIO_2_4GHZ, report.reporting_radios(0).identifier());
    EXPECT_EQ(2, report.operating_network_reports_size());
    for (const ApRadio& radio : report.reporting_radios()) {
      EXPECT_EQ(0, radio.ap_beacon_and_probe_responses_size());
      EXPECT_EQ(0, radio.no_map_networks_size());
    }
    EXPECT_FALSE(log.Contains("AP scan report queued for upload"));
  }
}

TEST_F(ApScanPluginTest, CycleGuardAndStationMode) {
  // A scan whose results never come keeps the first cycle open.
  radios_.set_scans_end(false);
  Start(/*aux=*/true, false, 300);
  loop_.FastForwardBy(TimeDelta::Seconds(899));
  // Runs at 300 s and at exactly 600 s are skipped silently.
  EXPECT_EQ(1, radios_.scan_triggers());
  EXPECT_TRUE(monitor_.uploads().empty());
  loop_.FastForwardBy(TimeDelta::Seconds(1));
  EXPECT_EQ(2, radios_.scan_triggers());

  // The second cycle closes; the next run starts a new one.
  radios_.AnnounceScan(index_[kAux]);
  loop_.FastForwardBy(TimeDelta::Seconds(60));
  EXPECT_EQ(1u, monitor_.uploads().size());
  radios_.set_scans_end(true);
  loop_.FastForwardBy(TimeDelta::Seconds(300));
  EXPECT_EQ(3, radios_.scan_triggers());
  EXPECT_EQ(2u, monitor_.uploads().size());

  // A station-mode device does not scan.
  RuntimeState station_mode;
  station_mode.set_enable_station_mode(true);
  monitor_.SetRuntimeState(station_mode);
  logging::ScopedLogCapture log;
  const size_t requests = kernel_.requests().size();
  loop_.FastForwardBy(TimeDelta::Seconds(600));
  EXPECT_EQ(requests, kernel_.requests().size());
  EXPECT_TRUE(log.Contains(logging::LOGGING_INFO,
                           "Skipping scan while station mode is enabled"));
}

TEST_F(ApScanPluginTest, CyclesFollowAShortInterval) {
  // 60 s cycles that take about 41 s each: one cycle per run.
  Start(/*aux=*/true, false, 60);
  loop_.FastForwardBy(TimeDelta::Seconds(4 * 60 + 59));
  EXPECT_EQ(5, radios_.scan_triggers());
  EXPECT_EQ(5u, monitor_.uploads().size());
}

TEST_F(ApScanPluginTest, ForeignScansAndLateCompletionsMoveNoCycle) {
  Start(/*aux=*/true);
  loop_.FastForwardBy(TimeDelta::Seconds(60));
  ASSERT_EQ(1u, monitor_.uploads().size());
  radios_.ClearDwells();

  // Another program's scan ends while no cycle is open: nothing happens.
  radios_.AnnounceScan(index_[kAux]);
  loop_.FastForwardBy(TimeDelta::Seconds(60));
  EXPECT_TRUE(radios_.dwells().empty());
  EXPECT_EQ(1u, monitor_.uploads().size());

  // In the next cycle the 5 GHz radio answers late, and a foreign scan ends
  // meanwhile: the cycle still waits for every radio, scans once and
  // uploads one whole report.
  kernel_.SetResponse(NL80211_CMD_GET_INTERFACE,
                      FakeNetlinkKernel::Response::NoReply());
  loop_.FastForwardBy(TimeDelta::Seconds(181));  // the run at 300 s
  radios_.AnnounceScan(index_[kAux]);
  loop_.FastForwardBy(TimeDelta::Seconds(1));
  EXPECT_TRUE(radios_.dwells().empty());
  EXPECT_EQ(1, radios_.scan_triggers());
  loop_.FastForwardBy(TimeDelta::Seconds(60));
  EXPECT_EQ(2, radios_.scan_triggers());
  EXPECT_EQ(38u, radios_.dwells().size());
  const std::vector<Report> reports = Reports();
  ASSERT_EQ(2u, reports.size());
  EXPECT_EQ(3, reports[1].reporting_radios_size());
  EXPECT_EQ(2, reports[1].operating_network_reports_size());
}

TEST_F(ApScanPluginTest, NoUtilisationFromAnEmptyMeasurement) {
  // The first cycle's operating surveys only prime, so the first survey
  // report of the 2.4 GHz radio is an off-channel one that measured
  // nothing.
  radios_.SetSurvey(index_[k2400], FakeRadios::SurveyOf(2412, -97, 0, 0, 0, 0));
  Start(/*aux=*/false);
  loop_.FastForwardBy(TimeDelta::Seconds(10));
  ASSERT_EQ(1u, monitor_.uploads().size());
  EXPECT_EQ(std::vector<std::string>{"ap/network/noise_floor{band=2,}="
                                     "-97.000000"},
            Metrics());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
