// The vigilard program's scan cycles with the radios of the fakes program's
// nl80211 kernel and the uploader fake, configured by the real helmsman. The
// test plays the kernel's part in time: it announces the end of the scan
// and of each remain-on-channel dwell as the requests arrive. The radio
// interfaces exist as veth pairs in a network namespace of the test, since
// nl80211 requests name them by index.

#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <net/if.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/external/report.pb.h"
#include "ap-daemons/monitor/monitor_daemon.h"
#include "ap-daemons/monitor/monitor_test_util.h"
#include "ap-daemons/monitor/parsers/fake_radios.h"
#include "ap-daemons/monitor/parsers/wlan_interface.h"
#include "ap-daemons/monitor/vigilard_process_test.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "platform/kestro/fake_netlink_kernel.h"
#include "platform/kestro/nl80211_message.h"
#include "testing/child_process.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/privileged.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using kestro::ByteString;
using kestro::FakeNetlinkKernel;
using kestro::Nl80211Message;
using tolvane::ap::logs::ApRadio;
using tolvane::ap::logs::Report;

constexpr char kAux[] = "aux-radio0";
constexpr char k2400[] = "wlan-2400mhz";
constexpr char k5000[] = "wlan-5000mhz";

uint32_t Index(const std::string& name) { return if_nametoindex(name.c_str()); }
std::string Element(uint8_t id, const std::string& body) {
  return std::string{static_cast<char>(id), static_cast<char>(body.size())} +
         body;
}

class VigilardScanTest : public monitor_test::VigilardProcessTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    namespace_ = std::make_unique<aptest::ScopedNetworkNamespace>();
    if (!namespace_->entered()) {
      AP_SKIP_WITHOUT_PRIVILEGE(
          "No network namespace: " << namespace_->error());
    }
    ASSERT_TRUE(namespace_->Ip(
        {"link", "add", k2400, "type", "veth", "peer", "name", k5000}));
    ASSERT_TRUE(namespace_->Ip(
        {"link", "add", kAux, "type", "veth", "peer", "name", "spare0"}));
    ASSERT_NO_FATAL_FAILURE(SetUpRootAndBus());
    ASSERT_TRUE(root_->WriteFile("/etc/lsb-release",
                                 "QUORVANE_RELEASE_VERSION=9.8.7\n"));
    ASSERT_NO_FATAL_FAILURE(StartFakesAndHelmsman({"nl80211", "tallyrum"}));

    ASSERT_TRUE(monitor_test::EditConfiguration(
        bus_.get(), [](DeviceConfiguration* configuration) {
          configuration->set_enable_background_data_collection(true);
        }));

    // The serving radios on channels 6 and 36 with one network each.
    ScriptInterface(k2400, 0, 2437, NL80211_CHAN_HT20, NL80211_CHAN_WIDTH_20);
    ScriptInterface(k5000, 1, 5180, NL80211_CHAN_HT40PLUS,
                    NL80211_CHAN_WIDTH_80);
  }

  void TearDown() override {
    StopProcesses();
    namespace_.reset();
    aptest::PrivateBusTest::TearDown();
  }

  void ScriptInterface(const std::string& name, uint32_t wiphy,
                       uint32_t frequency, int type, int width) {
    FakeNetlinkKernel::Interface interface;
    interface.index = Index(name);
    interface.name = name;
    interface.wiphy = wiphy;
    interface.mac =
        ByteString::CreateFromHexString("02000000000" + std::to_string(wiphy));
    interface.frequency_mhz = frequency;
    interface.channel_type = type;
    interface.channel_width = width;
    if (frequency) interface.ssid = "home";
    ASSERT_TRUE(fakes_client_->ScriptNl80211Replies(
        NL80211_CMD_GET_INTERFACE,
        {FakeNetlinkKernel::MakeInterface(interface)}, interface.index));
  }
  void ScriptSurveys(const std::string& name,
                     const std::vector<FakeNetlinkKernel::Survey>& surveys) {
    std::vector<Nl80211Message> replies;
    for (const auto& survey : surveys) {
      replies.push_back(FakeNetlinkKernel::MakeSurvey(Index(name), survey));
    }
    ASSERT_TRUE(fakes_client_->ScriptNl80211Replies(NL80211_CMD_GET_SURVEY,
                                                    replies, Index(name)));
  }
  // Each remain-on-channel request on |name| gets |cookie|.
  void ScriptDwells(const std::string& name, uint64_t cookie) {
    Nl80211Message reply(NL80211_CMD_REMAIN_ON_CHANNEL);
    reply.attributes()->SetU64AttributeValue(NL80211_ATTR_COOKIE, cookie);
    ASSERT_TRUE(fakes_client_->ScriptNl80211Replies(
        NL80211_CMD_REMAIN_ON_CHANNEL, {reply}, Index(name)));
    cookies_[name] = cookie;
  }

  int CountRequests(uint8_t command, const std::string& name,
                    const std::vector<std::string>& record) {
    const std::string line = std::string(Nl80211Message::CommandName(command)) +
                             " ifindex=" + std::to_string(Index(name));
    return std::count(record.begin(), record.end(), line);
  }
  // Plays the kernel until the monitor uploads a report: announces the
  // results of each scan and ends each dwell once it has begun.
  bool RunCycle(Report* report) {
    std::map<std::string, int> ended;
    int scans = 0;
    bool uploaded = aptest::RunLoopUntil(
        [&] {
          const std::vector<std::string> record =
              fakes_client_->GetRecord("nl80211");
          const int triggers =
              CountRequests(NL80211_CMD_TRIGGER_SCAN, kAux, record);
          for (; scans < triggers; ++scans) {
            Nl80211Message event(NL80211_CMD_NEW_SCAN_RESULTS);
            event.attributes()->SetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                                     Index(kAux));
            fakes_client_->SendNl80211Broadcast("scan", event);
          }
          for (const auto& [name, cookie] : cookies_) {
            const int dwells =
                CountRequests(NL80211_CMD_REMAIN_ON_CHANNEL, name, record);
            for (int& done = ended[name]; done < dwells; ++done) {
              Nl80211Message event(NL80211_CMD_CANCEL_REMAIN_ON_CHANNEL);
              event.attributes()->SetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                                       Index(name));
              event.attributes()->SetU64AttributeValue(NL80211_ATTR_COOKIE,
                                                       cookie);
              fakes_client_->SendNl80211Broadcast("mlme", event);
            }
          }
          return !Reports().empty();
        },
        base::TimeDelta::Seconds(30));
    if (!uploaded) return false;
    *report = Reports()[0];
    return true;
  }
  std::vector<Report> Reports() {
    std::vector<Report> reports;
    for (const std::string& bytes : monitor_test::RecordedUploads(
             fakes_client_.get(), "RecordStructuredData",
             Report::descriptor()->full_name())) {
      reports.emplace_back();
      EXPECT_TRUE(reports.back().ParseFromString(bytes));
    }
    return reports;
  }
  std::vector<std::string> Metrics() {
    std::vector<std::string> metrics;
    for (const std::string& line : fakes_client_->GetRecord("tallyrum")) {
      if (line.rfind("RecordMetric ap/network/noise_floor ", 0) == 0 ||
          line.rfind("RecordMetric ap/network/channel_utilization ", 0) == 0) {
        metrics.push_back(line);
      }
    }
    return metrics;
  }
  // The frequencies of the remain-on-channel requests on |name|, in order.
  std::vector<uint32_t> DwellFrequencies(const std::string& name) {
    std::vector<uint32_t> frequencies;
    for (const Nl80211Message& request : fakes_client_->GetNl80211Requests()) {
      uint32_t index = 0, frequency = 0;
      if (request.command() != NL80211_CMD_REMAIN_ON_CHANNEL ||
          !request.const_attributes()->GetU32AttributeValue(
              NL80211_ATTR_IFINDEX, &index) ||
          index != Index(name)) {
        continue;
      }
      request.const_attributes()->GetU32AttributeValue(NL80211_ATTR_WIPHY_FREQ,
                                                       &frequency);
      frequencies.push_back(frequency);
    }
    return frequencies;
  }

  std::unique_ptr<aptest::ScopedNetworkNamespace> namespace_;
  std::map<std::string, uint64_t> cookies_;
};

// With the auxiliary radio: the serving radios' interface data and
// operating surveys, the auxiliary radio's scan with crafted elements, its
// 38 dwells, and one report with the radios in name order.
TEST_F(VigilardScanTest, FullCycleWithAuxiliaryRadio) {
  ASSERT_TRUE(root_->WriteFile("/usr/share/ap/platform-settings.sh",
                               "PLATFORM_HAS_AUXILIARY_RADIO=1\n"));
  ScriptInterface(kAux, 2, 0, -1, -1);
  ScriptSurveys(k2400,
                {FakeRadios::SurveyOf(2437, -90, 100000, 50000, 20000, 10000)});
  ScriptSurveys(k5000,
                {FakeRadios::SurveyOf(5180, -95, 100000, 50000, 20000, 10000)});
  std::vector<FakeNetlinkKernel::Survey> heard;
  for (uint32_t frequency : kAllFrequencies) {
    heard.push_back(FakeRadios::SurveyOf(frequency, -100, 1000, 300, 100, 0));
  }
  ScriptSurveys(kAux, heard);
  ScriptDwells(kAux, 77);
  ASSERT_TRUE(fakes_client_->ScriptNl80211Replies(NL80211_CMD_TRIGGER_SCAN, {},
                                                  Index(kAux)));
  std::vector<Nl80211Message> results;
  FakeNetlinkKernel::ScanResult bss;
  bss.frequency_mhz = 5180;
  bss.signal_mbm = -6025;
  bss.capability = 0x0411;
  const std::pair<std::string, std::string> neighbours[] = {
      {"0a0102030401",
       Element(0, "cafe") + Element(1, "\x82\x0c\xfe\xff") +
           Element(45, std::string(3, '\0') + "\xff" + std::string(22, '\0')) +
           Element(61, "\x24\x05" + std::string(20, '\0')) +
           Element(191,
                   std::string(4, '\0') + "\xfa\xff" + std::string(6, '\0')) +
           Element(192, std::string("\x01\x2a\x00\x00\x00", 5))},
      {"0a0102030402", Element(0, "Cafe_NOMAP")},
      {"0a0102030403", Element(0, "")},
  };
  for (const auto& [bssid, elements] : neighbours) {
    bss.bssid = ByteString::CreateFromHexString(bssid);
    bss.information_elements = ByteString(elements, false);
    results.push_back(FakeNetlinkKernel::MakeScanResult(Index(kAux), bss));
  }
  ASSERT_TRUE(fakes_client_->ScriptNl80211Replies(NL80211_CMD_GET_SCAN, results,
                                                  Index(kAux)));
  ASSERT_NO_FATAL_FAILURE(StartVigilard());

  Report report;
  ASSERT_TRUE(RunCycle(&report)) << ReadFile(StderrPath());
  EXPECT_EQ(kAllFrequencies, DwellFrequencies(kAux));
  EXPECT_EQ("9.8.7", report.software_version());
  ASSERT_EQ(3, report.reporting_radios_size());
  EXPECT_EQ(ApRadio::RADIO_AUX, report.reporting_radios(0).identifier());
  EXPECT_EQ(ApRadio::RADIO_2_4GHZ, report.reporting_radios(1).identifier());
  EXPECT_EQ(ApRadio::RADIO_5GHZ, report.reporting_radios(2).identifier());
  EXPECT_EQ("phy1", report.reporting_radios(2).radio_id().name());
  ASSERT_EQ(2, report.operating_network_reports_size());
  EXPECT_EQ(
      HashSsidAndBssid("home", ByteString::CreateFromHexString("020000000000")),
      report.operating_network_reports(0).network_id().ssid_bssid_hash());
  EXPECT_EQ(36, report.operating_network_reports(1).channel().channel());
  EXPECT_EQ(tolvane::ap::logs::Ieee80211Channel::HT40_PLUS,
            report.operating_network_reports(1).channel().ht_capab());

  const ApRadio& aux = report.reporting_radios(0);
  ASSERT_EQ(1, aux.ap_beacon_and_probe_responses_size());
  const auto& neighbour = aux.ap_beacon_and_probe_responses(0);
  EXPECT_DOUBLE_EQ(-60.25, neighbour.signal_strength().value());
  ASSERT_EQ(2, neighbour.supported_data_rates_size());
  EXPECT_TRUE(neighbour.supported_data_rates(0).required_for_association());
  EXPECT_EQ(3, neighbour.ap_capabilities_size());
  EXPECT_EQ(
      8,
      neighbour.high_throughput_capabilities().supported_rx_mcs_indices_size());
  EXPECT_EQ(2, neighbour.very_high_throughput_capabilities()
                   .supported_rx_schemes_size());
  EXPECT_EQ(2, aux.no_map_networks_size());
  EXPECT_EQ(38, aux.channel_survey_reports_size());
  // The serving radios' first surveys only primed their counters, so the
  // first cycle has no per-band metrics.
  EXPECT_TRUE(Metrics().empty());
  EXPECT_NE(ReadFile(StderrPath())
                .find("AP scan report queued for upload: 1 observed APs"),
            std::string::npos);
}

// Without the auxiliary radio the serving radios dwell on their own lists;
// their first survey reports, the off-channel ones here, give the metrics.
TEST_F(VigilardScanTest, ServingRadiosDwellWithoutAuxiliaryRadio) {
  ScriptSurveys(k2400,
                {FakeRadios::SurveyOf(2437, -90, 100000, 50000, 20000, 10000),
                 FakeRadios::SurveyOf(2412, -91, 30, 15, 6, 3),
                 FakeRadios::SurveyOf(2462, -92, 30, 30, 0, 0)});
  ScriptSurveys(k5000,
                {FakeRadios::SurveyOf(5180, -95, 100000, 50000, 20000, 10000),
                 FakeRadios::SurveyOf(5745, -96, 30, 12, 3, 3)});
  ScriptDwells(k2400, 5);
  ScriptDwells(k5000, 6);
  ASSERT_NO_FATAL_FAILURE(StartVigilard());

  Report report;
  ASSERT_TRUE(RunCycle(&report)) << ReadFile(StderrPath());
  // The metrics follow the upload.
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return Metrics().size() >= 8; }));
  EXPECT_EQ((std::vector<uint32_t>{2412, 2462}), DwellFrequencies(k2400));
  EXPECT_EQ(std::vector<uint32_t>{5745}, DwellFrequencies(k5000));
  ASSERT_EQ(2, report.reporting_radios_size());
  EXPECT_EQ(2, report.reporting_radios(0).channel_survey_reports_size());
  EXPECT_EQ(1, report.reporting_radios(1).channel_survey_reports_size());
  EXPECT_EQ((std::vector<std::string>{
                "RecordMetric ap/network/noise_floor {\"band\": \"2\"} "
                "d:-91.000000",
                "RecordMetric ap/network/channel_utilization {\"band\": \"2\", "
                "\"mode\": \"receiving\"} d:20.000000",
                "RecordMetric ap/network/channel_utilization {\"band\": \"2\", "
                "\"mode\": \"transmitting\"} d:10.000000",
                "RecordMetric ap/network/channel_utilization {\"band\": \"2\", "
                "\"mode\": \"external\"} d:20.000000",
                "RecordMetric ap/network/noise_floor {\"band\": \"5\"} "
                "d:-96.000000",
                "RecordMetric ap/network/channel_utilization {\"band\": \"5\", "
                "\"mode\": \"receiving\"} d:10.000000",
                "RecordMetric ap/network/channel_utilization {\"band\": \"5\", "
                "\"mode\": \"transmitting\"} d:10.000000",
                "RecordMetric ap/network/channel_utilization {\"band\": \"5\", "
                "\"mode\": \"external\"} d:20.000000",
            }),
            Metrics());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
