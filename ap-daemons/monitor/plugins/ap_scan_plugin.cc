#include "ap-daemons/monitor/plugins/ap_scan_plugin.h"

#include <linux/nl80211.h>

#include <limits>
#include <vector>

#include "ap-daemons/external/report.pb.h"
#include "ap-daemons/monitor/monitor.h"
#include "ap-daemons/monitor/parsers/scan_result.h"
#include "ap-daemons/monitor/parsers/wlan_interface.h"
#include "ap/common/interface_names.h"
#include "ap/common/upload_type_url.h"
#include "ap/common/wireless_network_scanner.h"
#include "ap/proto/runtime_state.pb.h"
#include "platform/base/callback.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/stavro/any.h"
#include "platform/stavro/key_value_store.h"

namespace quorvane {
namespace ap {

namespace {

using tolvane::ap::logs::ApRadio;
using tolvane::ap::logs::ChannelSurveyReport;
using tolvane::ap::logs::Report;

constexpr char kLsbReleasePath[] = "/etc/lsb-release";
constexpr char kReleaseVersionKey[] = "QUORVANE_RELEASE_VERSION";

base::Time Now() { return base::MessageLoop::current()->clock()->Now(); }

int64_t NowMicroseconds() { return Now().SinceUnixEpoch().InMicroseconds(); }

base::TimeDelta ScanInterval(int32_t seconds) {
  // A period of zero or less would run cycles back to back without end.
  if (seconds < 1) {
    LOG(WARNING) << "Invalid AP scan interval " << seconds << " s, using "
                 << ApScanPlugin::kDefaultScanIntervalSeconds << " s";
    seconds = ApScanPlugin::kDefaultScanIntervalSeconds;
  }
  return base::TimeDelta::Seconds(seconds);
}

}  // namespace

ApScanPlugin::ApScanPlugin(const std::string& aux_radio_name,
                           uint32_t scan_frequency_mhz,
                           int32_t scan_interval_seconds,
                           bool aux_radio_present, bool mesh_enabled)
    : PeriodicPlugin(ScanInterval(scan_interval_seconds)),
      aux_radio_name_(aux_radio_name),
      scan_frequency_(scan_frequency_mhz) {
  namespace names = interface_names;
  const base::TimeDelta k30Ms = base::TimeDelta::Milliseconds(30);
  const base::TimeDelta k100Ms = base::TimeDelta::Milliseconds(100);
  const base::TimeDelta kNone;
  auto add = [this](int designation, const std::string& name,
                    const std::vector<uint32_t>& frequencies,
                    base::TimeDelta dwell, base::TimeDelta rest) {
    wlan_interfaces_[name] = std::make_unique<WlanInterface>(
        designation, name, frequencies, dwell, rest);
  };
  if (aux_radio_present) {
    add(ApRadio::RADIO_2_4GHZ, names::kWlan2400Mhz, kNoFrequencies, kNone,
        kNone);
    add(ApRadio::RADIO_5GHZ, names::kWlan5000Mhz, kNoFrequencies, k30Ms, kNone);
    add(ApRadio::RADIO_AUX, aux_radio_name_, kAllFrequencies,
        base::TimeDelta::Seconds(1), kNone);
  } else {
    add(ApRadio::RADIO_2_4GHZ, names::kWlan2400Mhz, k2400MhzDwellFrequencies,
        k30Ms, k100Ms);
    // The mesh backhaul lives on the 5 GHz radio: it never leaves its
    // channel there.
    if (mesh_enabled) {
      add(ApRadio::RADIO_5GHZ, names::kWlan5000Mhz, kNoFrequencies, k30Ms,
          kNone);
    } else {
      add(ApRadio::RADIO_5GHZ, names::kWlan5000Mhz, k5000MhzDwellFrequencies,
          k30Ms, k100Ms);
    }
  }
  LOG(INFO) << "ApScanPlugin: interval=" << interval().InSeconds()
            << " aux present=" << (aux_radio_present ? 1 : 0)
            << " mesh enabled=" << (mesh_enabled ? 1 : 0);
}

ApScanPlugin::~ApScanPlugin() = default;

bool ApScanPlugin::HasAuxRadio() const {
  return wlan_interfaces_.count(aux_radio_name_) != 0;
}

void ApScanPlugin::OnPeriodicStart() {
  if (!HasAuxRadio()) return;
  LOG(INFO) << "ApScanPlugin::OnPeriodicStart: starting AP scan";
  scanner_.reset();
  scanner_ = std::make_unique<WirelessNetworkScanner>(
      aux_radio_name_, scan_frequency_, false,
      base::BindWeak(weak_factory_.GetWeakPtr(), &ApScanPlugin::OnScanResult),
      base::BindWeak(weak_factory_.GetWeakPtr(), &ApScanPlugin::OnScanDone),
      monitor()->netlink_manager());
}

void ApScanPlugin::Run() {
  VLOG(1) << "ApScanPlugin::Run";
  const RuntimeState* runtime_state = monitor()->runtime_state();
  if (runtime_state && runtime_state->enable_station_mode()) {
    LOG(INFO) << "Skipping scan while station mode is enabled";
    return;
  }
  const int64_t now = NowMicroseconds();
  if (next_scan_time_ >= now) return;
  for (auto& [name, interface] : wlan_interfaces_) {
    interface->SetNetlinkManager(monitor()->netlink_manager());
  }
  const int64_t guard = kCycleGuard.InMicroseconds();
  next_scan_time_ = now > std::numeric_limits<int64_t>::max() - guard
                        ? std::numeric_limits<int64_t>::max()
                        : now + guard;
  // A new cycle: whatever an abandoned one still has in flight is ignored.
  ++cycle_;
  CreateReport();
  FetchOperatingChannelLoad();
}

void ApScanPlugin::CreateReport() {
  report_ = std::make_unique<Report>();
  stavro::KeyValueStore release;
  std::string version;
  if (release.Load(base::RootedPath(kLsbReleasePath).string()) &&
      release.GetString(kReleaseVersionKey, &version)) {
    report_->set_software_version(version);
  }
  for (auto& [name, interface] : wlan_interfaces_) {
    interface->ClearChannelSurveys();
    interface->set_ap_radio(report_->add_reporting_radios());
  }
}

void ApScanPlugin::FetchOperatingChannelLoad() {
  phase_ = Phase::kOperatingLoad;
  pending_interfaces_ = static_cast<int>(wlan_interfaces_.size());
  const uint64_t cycle = cycle_;
  for (auto& [name, interface] : wlan_interfaces_) {
    interface->FetchOperatingChannelLoad(
        base::BindWeak(weak_factory_.GetWeakPtr(),
                       &ApScanPlugin::OnFetchOperatingChannelLoadDone, cycle));
  }
}

void ApScanPlugin::OnFetchOperatingChannelLoadDone(uint64_t cycle,
                                                   int /*status*/) {
  if (cycle != cycle_ || phase_ != Phase::kOperatingLoad) {
    VLOG(1) << "Ignoring an operating channel load of an earlier cycle";
    return;
  }
  --pending_interfaces_;
  VLOG(1) << "OnFetchOperatingChannelLoadDone - waiting on "
          << pending_interfaces_ << " interfaces";
  if (pending_interfaces_ >= 1) return;
  phase_ = Phase::kScan;
  if (scanner_) {
    VLOG(1) << "OnFetchOperatingChannelLoadDone: Trigger AP scan";
    scanner_->Scan();
  } else {
    VLOG(1) << "OnFetchOperatingChannelLoadDone: No aux radio, skip AP scan";
    OnScanDone(kestro::NetlinkManager::kDone, nullptr);
  }
}

void ApScanPlugin::OnScanResult(const kestro::Nl80211Message& message) {
  // Only results of the scan this cycle asked for enter its report.
  if (!report_ || phase_ != Phase::kScan) return;
  kestro::AttributeListConstRefPtr bss;
  if (!message.const_attributes()->ConstGetNestedAttributeList(NL80211_ATTR_BSS,
                                                               &bss)) {
    LOG(ERROR) << "Unable to extract BSS information";
    return;
  }
  auto aux = wlan_interfaces_.find(aux_radio_name_);
  if (aux == wlan_interfaces_.end() || !aux->second->ap_radio()) return;
  AddScanResult(*bss, Now().ToMillisecondsSinceUnixEpoch(),
                aux->second->ap_radio());
}

void ApScanPlugin::OnScanDone(kestro::NetlinkManager::AuxiliaryMessageType,
                              const kestro::NetlinkMessage*) {
  // The scanner reports every scan on the auxiliary radio, also those that
  // another program started; only ours moves the cycle on.
  if (!report_ || phase_ != Phase::kScan) {
    VLOG(1) << "Ignoring the end of a scan this plugin did not start";
    return;
  }
  VLOG(1) << "AP Scan collection complete - start dwell sequence";
  FetchOffChannelLoad();
}

void ApScanPlugin::FetchOffChannelLoad() {
  VLOG(1) << "FetchOffChannelLoad";
  phase_ = Phase::kOffChannelLoad;
  pending_interfaces_ = static_cast<int>(wlan_interfaces_.size());
  const uint64_t cycle = cycle_;
  for (auto& [name, interface] : wlan_interfaces_) {
    interface->FetchOffChannelLoad(
        base::BindWeak(weak_factory_.GetWeakPtr(),
                       &ApScanPlugin::OnFetchOffChannelLoadDone, cycle));
  }
}

void ApScanPlugin::OnFetchOffChannelLoadDone(uint64_t cycle, int /*status*/) {
  if (cycle != cycle_ || phase_ != Phase::kOffChannelLoad) {
    VLOG(1) << "Ignoring an off-channel load of an earlier cycle";
    return;
  }
  --pending_interfaces_;
  VLOG(1) << "OnFetchOffChannelLoadDone - waiting on " << pending_interfaces_
          << " interfaces";
  if (pending_interfaces_ > 0) return;
  VLOG(1) << "Fill and upload scan results";
  FillAndUploadScanResults();
}

void ApScanPlugin::FillAndUploadScanResults() {
  FillScanResults();
  UploadReport();
  RecordChannelMetrics();
  ResetSurveyCounters();
  ClearReport();
  phase_ = Phase::kIdle;
  next_scan_time_ = NowMicroseconds();
}

void ApScanPlugin::FillScanResults() {
  if (!report_) return;
  for (auto& [name, interface] : wlan_interfaces_) {
    VLOG(3) << "FillScanResults for " << name;
    if (name != aux_radio_name_) {
      interface->FillOperatingNetworkReport(
          report_->add_operating_network_reports());
    }
    interface->FillApRadio();
    interface->FillChannelSurveyReports();
  }
}

void ApScanPlugin::UploadReport() {
  if (!report_) return;
  monitor()->RecordStructuredData(
      UploadTypeUrl(report_->GetDescriptor()->full_name()), *report_);
  auto aux = wlan_interfaces_.find(aux_radio_name_);
  if (aux != wlan_interfaces_.end() && aux->second->ap_radio()) {
    LOG(INFO) << "AP scan report queued for upload: "
              << aux->second->ap_radio()->ap_beacon_and_probe_responses_size()
              << " observed APs";
  }
  for (auto& [name, interface] : wlan_interfaces_) {
    LOG(INFO) << "Channel load observations " << name << ": "
              << interface->channel_load_count() << " channels, "
              << interface->surveys_used() << " surveys used, "
              << interface->surveys_received() << " surveys";
    interface->ResetSurveyCounters();
  }
}

void ApScanPlugin::RecordChannelMetrics() {
  if (!report_) return;
  for (auto& [name, interface] : wlan_interfaces_) {
    const std::string band = interface_names::GetBand(name);
    const ApRadio* radio = interface->ap_radio();
    if (band.empty() || !radio || radio->channel_survey_reports_size() == 0) {
      continue;
    }
    // The operating channel is surveyed before any dwell, so the first
    // report is the operating channel's whenever the cycle produced one.
    const ChannelSurveyReport& survey = radio->channel_survey_reports(0);
    if (survey.has_noise_floor()) {
      monitor()->RecordMetric("ap/network/noise_floor", {{"band", band}},
                              stavro::Any(survey.noise_floor().value()));
    }
    const double duration =
        static_cast<double>(survey.measurement_duration_millis());
    // Nothing was measured: no percentage can be given.
    if (duration <= 0) continue;
    const double busy =
        static_cast<double>(survey.channel_busy_duration_millis());
    const double rx = static_cast<double>(survey.channel_rx_duration_millis());
    const double tx = static_cast<double>(survey.channel_tx_duration_millis());
    monitor()->RecordMetric("ap/network/channel_utilization",
                            {{"band", band}, {"mode", "receiving"}},
                            stavro::Any(rx / duration * 100));
    monitor()->RecordMetric("ap/network/channel_utilization",
                            {{"band", band}, {"mode", "transmitting"}},
                            stavro::Any(tx / duration * 100));
    monitor()->RecordMetric("ap/network/channel_utilization",
                            {{"band", band}, {"mode", "external"}},
                            stavro::Any((busy - rx - tx) / duration * 100));
  }
}

void ApScanPlugin::ResetSurveyCounters() {
  for (auto& [name, interface] : wlan_interfaces_) {
    interface->ResetSurveyCounters();
  }
}

void ApScanPlugin::ClearReport() {
  for (auto& [name, interface] : wlan_interfaces_) {
    interface->set_ap_radio(nullptr);
  }
  report_.reset();
}

}  // namespace ap
}  // namespace quorvane
