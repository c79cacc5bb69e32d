#include "ap-daemons/monitor/parsers/wlan_interface.h"

#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <net/if.h>

#include <algorithm>

#include "ap-daemons/monitor/parsers/dwell_sequence.h"
#include "platform/base/base64.h"
#include "platform/base/callback.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/sha256.h"
#include "platform/base/string_util.h"
#include "platform/kestro/netlink_attribute.h"
#include "platform/kestro/netlink_message.h"

namespace quorvane {
namespace ap {

namespace {

using kestro::NetlinkManager;
using kestro::Nl80211Message;
using tolvane::ap::logs::Ieee80211Channel;
using tolvane::ap::logs::ObservationTime;
using tolvane::ap::logs::SignalStrength;

base::Time Now() { return base::MessageLoop::current()->clock()->Now(); }

std::vector<uint32_t> AllFrequencies() {
  std::vector<uint32_t> all;
  for (uint32_t f = 2412; f <= 2472; f += 5) all.push_back(f);
  all.push_back(2484);
  for (uint32_t f = 5180; f <= 5320; f += 20) all.push_back(f);
  for (uint32_t f = 5500; f <= 5700; f += 20) all.push_back(f);
  for (uint32_t f = 5745; f <= 5825; f += 20) all.push_back(f);
  return all;
}

std::string IndexToName(uint32_t index) {
  char name[IF_NAMESIZE] = {};
  return if_indextoname(index, name) ? name : "";
}

bool Reported(uint64_t msecs) { return msecs != ChannelSurvey::kNotReported; }

uint64_t Delta(uint64_t now, uint64_t last) {
  return Reported(now) && Reported(last) ? now - last
                                         : ChannelSurvey::kNotReported;
}

}  // namespace

const std::vector<uint32_t> kNoFrequencies;
const std::vector<uint32_t> k2400MhzDwellFrequencies = {2412, 2437, 2462};
const std::vector<uint32_t> k5000MhzDwellFrequencies = {5180, 5745};
const std::vector<uint32_t> kAllFrequencies = AllFrequencies();

WlanInterface::WlanInterface(
    int designation, const std::string& name,
    const std::vector<uint32_t>& off_channel_frequencies,
    base::TimeDelta dwell_time, base::TimeDelta rest_time)
    : name_(name),
      interface_index_(if_nametoindex(name.c_str())),
      off_channel_frequencies_(off_channel_frequencies.begin(),
                               off_channel_frequencies.end()),
      designation_(designation) {
  // Without the interface there is nowhere to dwell: its off-channel load
  // fails at once instead of sending requests for interface 0.
  if (interface_index_ == 0) {
    LOG(WARNING) << "WlanInterface: no interface " << name_;
  } else if (!off_channel_frequencies_.empty()) {
    dwell_sequence_ = std::make_unique<DwellSequence>(
        name_, off_channel_frequencies, dwell_time, rest_time);
  }
  VLOG(1) << "WlanInterface: num frequencies=" << off_channel_frequencies.size()
          << " dwell=" << dwell_time << " rest=" << rest_time;
}

WlanInterface::~WlanInterface() = default;

void WlanInterface::SetNetlinkManager(kestro::NetlinkManager* manager) {
  VLOG(2) << "wlan interface " << name_ << "netlink manager being set";
  netlink_manager_ = manager;
  if (dwell_sequence_) dwell_sequence_->SetNetlinkManager(manager);
}

void WlanInterface::FetchOperatingChannelLoad(const CompletionCallback& done) {
  VLOG(1) << "FetchOperatingChannelLoad (interface info and channel load "
          << "survey) for " << name_;
  FetchInterfaceData(base::BindWeak(weak_factory_.GetWeakPtr(),
                                    &WlanInterface::OnFetchInterfaceDataDone,
                                    done));
}

void WlanInterface::FetchInterfaceData(const CompletionCallback& done) {
  VLOG(1) << "FetchInterfaceData on " << name_;
  if (!netlink_manager_) {
    LOG(WARNING) << "Trying to get interface data without a valid netlink "
                 << "manager on " << name_;
    done(kStatusFailure);
    return;
  }
  Nl80211Message get_interface(NL80211_CMD_GET_INTERFACE);
  CHECK(get_interface.attributes()->SetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                                         interface_index_))
      << "get_interface.attributes()->SetU32AttributeValue( "
         "NL80211_ATTR_IFINDEX, interface_index_): Failed to set interface "
         "index";
  netlink_manager_->SendNl80211Message(
      &get_interface,
      base::BindWeak(weak_factory_.GetWeakPtr(),
                     &WlanInterface::OnGetInterfaceMessage, done),
      &NetlinkManager::OnAckDoNothing,
      base::BindWeak(weak_factory_.GetWeakPtr(),
                     &WlanInterface::OnInterfaceDataError, done));
}

void WlanInterface::OnInterfaceDataError(
    const CompletionCallback& done, NetlinkManager::AuxiliaryMessageType type,
    const kestro::NetlinkMessage* message) {
  if (type == NetlinkManager::kErrorFromKernel && message) {
    LOG(WARNING) << "Netlink error " << message->ToString();
  }
  done(kStatusFailure);
}

void WlanInterface::OnGetInterfaceMessage(const CompletionCallback& done,
                                          const Nl80211Message& message) {
  VLOG(2) << "OnGetInterfaceMessage on " << name_;
  const kestro::AttributeList& attributes = *message.const_attributes();
  uint32_t index = 0;
  if (!attributes.GetU32AttributeValue(NL80211_ATTR_IFINDEX, &index)) {
    LOG(ERROR) << "Message contains no interface index";
    done(kStatusFailure);
    return;
  }
  if (index != interface_index_) {
    LOG(ERROR) << "OnGetInterfaceMessage: Interface index mismatch: (msg) "
               << index << " != " << interface_index_ << " (wlan_interface)";
    done(kStatusFailure);
    return;
  }
  uint32_t wiphy = 0;
  if (attributes.GetU32AttributeValue(NL80211_ATTR_WIPHY, &wiphy)) {
    wiphy_index_ = static_cast<int>(wiphy);
  }
  uint32_t frequency = 0;
  if (!attributes.GetU32AttributeValue(NL80211_ATTR_WIPHY_FREQ, &frequency)) {
    VLOG(1) << name_ << " no operating frequency. Set to "
            << operating_frequency_;
    done(kStatusFailure);
    return;
  }
  VLOG(1) << name_ << " operating frequency reported as " << frequency;
  operating_frequency_ = frequency;
  uint32_t value = 0;
  const int channel_type =
      attributes.GetU32AttributeValue(NL80211_ATTR_WIPHY_CHANNEL_TYPE, &value)
          ? static_cast<int>(value)
          : -1;
  const int channel_width =
      attributes.GetU32AttributeValue(NL80211_ATTR_CHANNEL_WIDTH, &value)
          ? static_cast<int>(value)
          : -1;
  uint32_t center1 = 0, center2 = 0;
  attributes.GetU32AttributeValue(NL80211_ATTR_CENTER_FREQ1, &center1);
  attributes.GetU32AttributeValue(NL80211_ATTR_CENTER_FREQ2, &center2);
  SetOperatingChannel(FrequencyToChannel(frequency), channel_type,
                      channel_width, center1 ? FrequencyToChannel(center1) : 0,
                      center2 ? FrequencyToChannel(center2) : 0);
  kestro::ByteString ssid;
  if (attributes.GetRawAttributeValue(NL80211_ATTR_SSID, &ssid)) {
    kestro::ByteString mac;
    attributes.GetRawAttributeValue(NL80211_ATTR_MAC, &mac);
    network_hash_ = HashSsidAndBssid(
        std::string(reinterpret_cast<const char*>(ssid.GetConstData()),
                    ssid.GetLength()),
        mac);
  }
  done(kStatusSuccess);
}

void WlanInterface::SetOperatingChannel(int channel, int channel_type,
                                        int channel_width, int seg0, int seg1) {
  operating_channel_.set_channel(channel);
  operating_channel_.set_vht_oper_centr_freq_seg0_idx(seg0);
  operating_channel_.set_vht_oper_centr_freq_seg1_idx(seg1);
  switch (channel_type) {
    case NL80211_CHAN_HT20:
      operating_channel_.set_ht_capab(Ieee80211Channel::HT20);
      break;
    case NL80211_CHAN_HT40MINUS:
      operating_channel_.set_ht_capab(Ieee80211Channel::HT40_MINUS);
      break;
    case NL80211_CHAN_HT40PLUS:
      operating_channel_.set_ht_capab(Ieee80211Channel::HT40_PLUS);
      break;
    case -1:
      operating_channel_.set_ht_capab(Ieee80211Channel::HT_CAPAB_UNSPECIFIED);
      break;
    default:
      LOG(ERROR) << "Unexpected channel type " << channel_type << " on "
                 << name_;
      operating_channel_.set_ht_capab(Ieee80211Channel::HT_CAPAB_UNSPECIFIED);
      break;
  }
  switch (channel_width) {
    case NL80211_CHAN_WIDTH_20:
    case NL80211_CHAN_WIDTH_40:
      operating_channel_.set_vht_oper_chwidth(
          Ieee80211Channel::WIDTH_20_OR_40_MHZ);
      break;
    case NL80211_CHAN_WIDTH_80:
      operating_channel_.set_vht_oper_chwidth(Ieee80211Channel::WIDTH_80_MHZ);
      break;
    case NL80211_CHAN_WIDTH_80P80:
      operating_channel_.set_vht_oper_chwidth(
          Ieee80211Channel::WIDTH_80_PLUS_80_MHZ);
      break;
    case NL80211_CHAN_WIDTH_160:
      operating_channel_.set_vht_oper_chwidth(Ieee80211Channel::WIDTH_160_MHZ);
      break;
    case -1:
      operating_channel_.set_vht_oper_chwidth(
          Ieee80211Channel::VHT_OPER_CHWIDTH_UNSPECIFIED);
      break;
    default:
      LOG(ERROR) << "Unexpected channel width " << channel_width << " on "
                 << name_;
      operating_channel_.set_vht_oper_chwidth(
          Ieee80211Channel::VHT_OPER_CHWIDTH_UNSPECIFIED);
      break;
  }
}

void WlanInterface::OnFetchInterfaceDataDone(const CompletionCallback& done,
                                             int /*status*/) {
  VLOG(1) << "OnFetchInterfaceDataDone on " << name_
          << " getting survey data now.";
  GetSurveyData(true, done);
}

void WlanInterface::FetchOffChannelLoad(const CompletionCallback& done) {
  if (!dwell_sequence_) {
    VLOG(1) << "FetchOffChannelLoad for " << name_
            << " which has no dwell sequence.";
    done(kStatusFailure);
    return;
  }
  VLOG(1) << "FetchOffChannelLoad for " << name_;
  dwell_sequence_->Start(
      base::BindWeak(weak_factory_.GetWeakPtr(),
                     &WlanInterface::OnOffChannelDwellDone, done),
      operating_frequency_);
}

void WlanInterface::OnOffChannelDwellDone(const CompletionCallback& done,
                                          int /*status*/) {
  VLOG(1) << "OnOffChannelDwellDone on " << name_
          << ". Getting survey data now.";
  GetSurveyData(false, done);
}

void WlanInterface::GetSurveyData(bool operating_only,
                                  const CompletionCallback& done) {
  VLOG(1) << "GetSurveyData on " << name_;
  if (!netlink_manager_) {
    LOG(WARNING) << "Trying to get survey data without a valid netlink manager "
                 << "on " << name_;
    done(kStatusFailure);
    return;
  }
  Nl80211Message get_survey(NL80211_CMD_GET_SURVEY);
  get_survey.AddFlag(NLM_F_DUMP);
  CHECK(get_survey.attributes()->SetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                                      interface_index_))
      << "get_survey.attributes()->SetU32AttributeValue( "
         "NL80211_ATTR_IFINDEX, interface_index_): GetSurveyData: Failed to "
         "set interface index";
  if (operating_only) {
    if (operating_frequency_ == 0) {
      done(kStatusSuccess);
      return;
    }
    VLOG(1) << name_ << " Request survey data for operating channel only";
  } else {
    VLOG(1) << name_ << " Request survey data for non-operating channels";
  }
  netlink_manager_->SendNl80211Message(
      &get_survey,
      base::BindWeak(weak_factory_.GetWeakPtr(),
                     &WlanInterface::OnGetSurveyMessage, operating_only),
      &NetlinkManager::OnAckDoNothing,
      base::BindWeak(weak_factory_.GetWeakPtr(),
                     &WlanInterface::OnSurveyDataError, done));
}

void WlanInterface::OnSurveyDataError(const CompletionCallback& done,
                                      NetlinkManager::AuxiliaryMessageType type,
                                      const kestro::NetlinkMessage* message) {
  switch (type) {
    case NetlinkManager::kDone:
      VLOG(1) << "Survey gathering complete on " << name_;
      done(kStatusSuccess);
      return;
    case NetlinkManager::kErrorFromKernel:
      LOG(WARNING) << "Netlink error on " << name_ << ": "
                   << (message ? message->ToString() : "null message");
      done(kStatusFailure);
      return;
    default:
      if (!message) {
        LOG(WARNING) << "Netlink error on " << name_ << ": null message";
        done(kStatusFailure);
        return;
      }
      LOG(WARNING) << "Survey gathering. Unknown message on " << name_;
      done(kStatusSuccess);
      return;
  }
}

void WlanInterface::OnGetSurveyMessage(bool get_operating_channel,
                                       const Nl80211Message& message) {
  VLOG(2) << "OnGetSurveyMessage " << name_
          << " get_operating_channel=" << get_operating_channel;
  const kestro::AttributeList& attributes = *message.const_attributes();
  kestro::AttributeListConstRefPtr survey_info;
  if (!attributes.ConstGetNestedAttributeList(NL80211_ATTR_SURVEY_INFO,
                                              &survey_info)) {
    LOG(ERROR) << "Unable to extract survey information";
    return;
  }
  uint32_t index = 0;
  if (!attributes.GetU32AttributeValue(NL80211_ATTR_IFINDEX, &index)) {
    LOG(ERROR) << "Unable to extract interface index";
    return;
  }
  ChannelSurvey survey;
  if (!survey_info->GetU32AttributeValue(NL80211_SURVEY_INFO_FREQUENCY,
                                         &survey.frequency_mhz)) {
    LOG(ERROR) << "Unable to extract frequency information";
    return;
  }
  if (index != interface_index_) {
    LOG(ERROR) << "Unable to find wlan interface with the index " << index;
    return;
  }
  ++surveys_received_;
  survey.timestamp_msecs = Now().ToMillisecondsSinceUnixEpoch();
  const uint32_t frequency = survey.frequency_mhz;
  if (get_operating_channel) {
    if (frequency != operating_frequency_) {
      VLOG(3) << name_ << " (survey frequency) " << frequency
              << " != " << operating_frequency_
              << " (operating frequency) : ignored";
      return;
    }
  } else if (frequency == operating_frequency_) {
    VLOG(3) << name_ << " survey frequency " << frequency
            << " == operating - ignored";
    return;
  } else if (!off_channel_frequencies_.count(frequency)) {
    VLOG(3) << name_ << " survey frequency " << frequency
            << " ignored for this interface";
    return;
  }
  if (!survey_info->GetU64AttributeValue(NL80211_SURVEY_INFO_TIME,
                                         &survey.channel_time_msecs)) {
    LOG(ERROR) << "Unable to extract channel_time_msecs information. "
               << "interface=" << IndexToName(index)
               << " frequency=" << frequency;
    return;
  }
  survey_info->GetU8AttributeValue(NL80211_SURVEY_INFO_NOISE,
                                   &survey.noise_dbm);
  survey_info->GetU64AttributeValue(NL80211_SURVEY_INFO_TIME_RX,
                                    &survey.rx_msecs);
  survey_info->GetU64AttributeValue(NL80211_SURVEY_INFO_TIME_BUSY,
                                    &survey.busy_msecs);
  if (!Reported(survey.rx_msecs) && !Reported(survey.busy_msecs)) {
    LOG(INFO) << IndexToName(index)
              << " rx_msecs and busy_msecs unavailable - ignore survey data."
              << " freq = " << frequency;
    return;
  }
  survey_info->GetU64AttributeValue(NL80211_SURVEY_INFO_TIME_TX,
                                    &survey.tx_msecs);
  survey_info->GetU64AttributeValue(NL80211_SURVEY_INFO_TIME_EXT_BUSY,
                                    &survey.ext_busy_msecs);
  ProcessChannelSurvey(survey);
}

void WlanInterface::ProcessChannelSurvey(const ChannelSurvey& survey) {
  if (survey.frequency_mhz == operating_frequency_) {
    ProcessOperatingChannelSurvey(survey);
  } else {
    AddChannelSurvey(survey);
  }
}

void WlanInterface::ProcessOperatingChannelSurvey(const ChannelSurvey& r) {
  const ChannelSurvey last = last_operating_survey_;
  // Whatever the checks decide, this survey is the base of the next one.
  last_operating_survey_ = r;
  const std::string ifname = IndexToName(interface_index_);
  if (last.frequency_mhz != r.frequency_mhz) {
    LOG(INFO) << ifname << " Channel change detected on " << designation_
              << " from " << last.frequency_mhz << " MHz to " << r.frequency_mhz
              << " MHz";
    return;
  }
  ChannelSurvey d = r;
  d.channel_time_msecs = Delta(r.channel_time_msecs, last.channel_time_msecs);
  d.busy_msecs = Delta(r.busy_msecs, last.busy_msecs);
  d.ext_busy_msecs = Delta(r.ext_busy_msecs, last.ext_busy_msecs);
  d.rx_msecs = Delta(r.rx_msecs, last.rx_msecs);
  d.tx_msecs = Delta(r.tx_msecs, last.tx_msecs);
  VLOG(1) << ifname << " Dwell msecs " << r.frequency_mhz << " MHz "
          << d.channel_time_msecs << " = " << r.channel_time_msecs << " - "
          << last.channel_time_msecs;
  const int64_t elapsed =
      Now().ToMillisecondsSinceUnixEpoch() - last.timestamp_msecs;
  const uint64_t low = static_cast<uint64_t>(std::max(0.0, elapsed * 0.75));
  const uint64_t high = static_cast<uint64_t>(std::max(0.0, elapsed * 1.25));
  if (r.channel_time_msecs < low) {
    LOG(INFO) << ifname << " Ignoring channel load survey on freq "
              << r.frequency_mhz << ". dwell msecs(=" << r.channel_time_msecs
              << ") < elapsed msecs(=" << elapsed << ")";
    return;
  }
  if (d.channel_time_msecs < low || d.channel_time_msecs > high) {
    LOG(INFO) << ifname << " Ignoring channel load survey on freq "
              << r.frequency_mhz
              << ". delta dwell msecs(=" << d.channel_time_msecs
              << ") !~= elapsed msecs(=" << elapsed << ")";
    return;
  }
  for (const auto& [which, s] :
       {std::pair<const char*, const ChannelSurvey*>("Last", &last),
        {"Delta", &d}}) {
    if (!Reported(s->busy_msecs) || !Reported(s->tx_msecs) ||
        !Reported(s->rx_msecs)) {
      LOG(INFO) << ifname << " Ignoring channel load survey on freq "
                << r.frequency_mhz << ". " << which << " tx("
                << Reported(s->tx_msecs) << "), rx(" << Reported(s->rx_msecs)
                << "), and/or busy(" << Reported(s->busy_msecs)
                << ") not valid.";
      return;
    }
  }
  if (d.busy_msecs > d.channel_time_msecs) {
    LOG(WARNING) << ifname << " Channel survey on " << r.frequency_mhz
                 << " has busy_msecs(" << d.busy_msecs << ") > dwell_msecs( "
                 << d.channel_time_msecs << ")";
  }
  if (d.rx_msecs + d.tx_msecs > d.busy_msecs) {
    LOG(WARNING) << ifname << " Channel survey on " << r.frequency_mhz
                 << " has rx_msecs(" << d.rx_msecs << ") + tx_msecs( "
                 << d.tx_msecs << ") > busy_msecs( " << d.busy_msecs << ")";
  }
  AddChannelSurvey(d);
}

void WlanInterface::AddChannelSurvey(const ChannelSurvey& survey) {
  channel_surveys_.push_back(survey);
  ++surveys_used_;
  if (std::find(channel_load_.begin(), channel_load_.end(),
                survey.frequency_mhz) == channel_load_.end()) {
    channel_load_.push_back(survey.frequency_mhz);
  }
}

void WlanInterface::FillChannelSurveyReports() const {
  if (!ap_radio_) {
    LOG(ERROR) << "No ap_radio set up for " << name_;
    return;
  }
  for (const ChannelSurvey& survey : channel_surveys_) {
    auto* report = ap_radio_->add_channel_survey_reports();
    SetObservationTimeToNow(report->mutable_observation_time());
    report->mutable_channel()->set_channel(
        FrequencyToChannel(survey.frequency_mhz));
    if (survey.noise_dbm != ChannelSurvey::kNoNoise) {
      report->mutable_noise_floor()->set_value(
          static_cast<int8_t>(survey.noise_dbm));
      report->mutable_noise_floor()->set_units(
          SignalStrength::DB_UNKNOWN_REFERENCE);
    }
    report->set_measurement_duration_millis(survey.channel_time_msecs);
    if (Reported(survey.busy_msecs)) {
      report->set_channel_busy_duration_millis(survey.busy_msecs);
    }
    if (Reported(survey.rx_msecs)) {
      report->set_channel_rx_duration_millis(survey.rx_msecs);
    }
    if (Reported(survey.tx_msecs)) {
      report->set_channel_tx_duration_millis(survey.tx_msecs);
    }
    if (Reported(survey.ext_busy_msecs)) {
      report->set_ext_channel_busy_duration_millis(survey.ext_busy_msecs);
    }
  }
}

void WlanInterface::FillApRadio() const {
  if (!ap_radio_) {
    LOG(ERROR) << "No ap_radio set up for " << name_;
    return;
  }
  if (!network_hash_.empty()) {
    ap_radio_->add_serviced_networks()->set_ssid_bssid_hash(network_hash_);
  }
  ap_radio_->set_identifier(
      static_cast<tolvane::ap::logs::ApRadio::Designation>(designation_));
  ap_radio_->mutable_radio_id()->set_name(
      base::StringPrintf("phy%d", wiphy_index_));
}

void WlanInterface::FillOperatingNetworkReport(
    tolvane::ap::logs::OperatingNetworkReport* report) const {
  report->mutable_network_id()->set_ssid_bssid_hash(network_hash_);
  SetObservationTimeToNow(report->mutable_observation_time());
  *report->mutable_channel() = operating_channel_;
}

int FrequencyToChannel(uint32_t f) {
  if (f >= 2412 && f <= 2472 && (f - 2407) % 5 == 0) return (f - 2407) / 5;
  if (f == 2484) return 14;
  if (f >= 5000 && f <= 5825 && (f - 5000) % 5 == 0) return (f - 5000) / 5;
  LOG(WARNING) << "Invalid channel frequency: " << f << " MHz";
  return 0;
}

void SetObservationTimeToNow(ObservationTime* time) {
  time->set_observation_time_millis(Now().ToMillisecondsSinceUnixEpoch());
  time->set_time_source_type(ObservationTime::LOCAL_RTC);
}

std::string FormatBssid(const kestro::ByteString& bssid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  const unsigned char* data = bssid.GetConstData();
  for (size_t i = 0; i < bssid.GetLength(); ++i) {
    if (i) text += ':';
    text += kHex[data[i] >> 4];
    text += kHex[data[i] & 0xF];
  }
  return text;
}

std::string HashIdentifier(const std::string& text) {
  return base::Base64UrlEncode(base::SHA256HashString(text),
                               base::Base64UrlPadding::kOmit);
}

std::string HashSsidAndBssid(const std::string& ssid,
                             const kestro::ByteString& bssid) {
  return HashIdentifier(ssid + FormatBssid(bssid));
}

std::string HashBssid(const kestro::ByteString& bssid) {
  return HashIdentifier(FormatBssid(bssid));
}

}  // namespace ap
}  // namespace quorvane
