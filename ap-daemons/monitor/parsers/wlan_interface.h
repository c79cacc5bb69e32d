// One radio of the access point as the scan report sees it: its wiphy,
// operating channel and network (from nl80211 interface data), the channel
// surveys it collects (the operating channel's ever-growing counters turned
// into increases per cycle, after plausibility checks; the off-channel
// frequencies after a dwell sequence), and what it writes into the report.

#ifndef AP_DAEMONS_MONITOR_PARSERS_WLAN_INTERFACE_H_
#define AP_DAEMONS_MONITOR_PARSERS_WLAN_INTERFACE_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ap-daemons/external/report.pb.h"
#include "platform/base/time.h"
#include "platform/base/weak_ptr.h"
#include "platform/kestro/byte_string.h"
#include "platform/kestro/netlink_manager.h"

namespace quorvane {
namespace ap {

class DwellSequence;

// Off-channel frequency lists, in MHz.
extern const std::vector<uint32_t> kNoFrequencies;
extern const std::vector<uint32_t> k2400MhzDwellFrequencies;
extern const std::vector<uint32_t> k5000MhzDwellFrequencies;
extern const std::vector<uint32_t> kAllFrequencies;

// One nl80211 channel survey entry. Times are in milliseconds; kNotReported
// marks a time the driver did not give.
struct ChannelSurvey {
  static constexpr uint64_t kNotReported = ~uint64_t{0};
  static constexpr uint8_t kNoNoise = 0xFF;

  uint32_t frequency_mhz = 0;
  uint64_t channel_time_msecs = 0;
  uint64_t busy_msecs = kNotReported;
  uint64_t ext_busy_msecs = kNotReported;
  uint64_t rx_msecs = kNotReported;
  uint64_t tx_msecs = kNotReported;
  uint8_t noise_dbm = kNoNoise;  // a signed dBm octet
  int64_t timestamp_msecs = 0;
};

class WlanInterface {
 public:
  // Completion statuses.
  static constexpr int kStatusSuccess = 0;
  static constexpr int kStatusFailure = 1;

  using CompletionCallback = std::function<void(int status)>;

  // |designation| is an ApRadio.Designation value. A dwell sequence over
  // |off_channel_frequencies| exists only when the list is not empty.
  WlanInterface(int designation, const std::string& name,
                const std::vector<uint32_t>& off_channel_frequencies,
                base::TimeDelta dwell_time, base::TimeDelta rest_time);
  WlanInterface(const WlanInterface&) = delete;
  WlanInterface& operator=(const WlanInterface&) = delete;
  ~WlanInterface();

  // |manager| must outlive the interface.
  void SetNetlinkManager(kestro::NetlinkManager* manager);

  // Interface data, then the survey of the operating channel. |done| is
  // called exactly once (the status says whether it all went well).
  void FetchOperatingChannelLoad(const CompletionCallback& done);
  // The dwell sequence, then the surveys of the off-channel frequencies.
  // Without a sequence, |done| runs at once with kStatusFailure.
  void FetchOffChannelLoad(const CompletionCallback& done);

  void ClearChannelSurveys() { channel_surveys_.clear(); }
  void FillOperatingNetworkReport(
      tolvane::ap::logs::OperatingNetworkReport* report) const;
  void FillApRadio() const;
  void FillChannelSurveyReports() const;

  const std::string& name() const { return name_; }
  uint32_t surveys_received() const { return surveys_received_; }
  uint32_t surveys_used() const { return surveys_used_; }
  size_t channel_load_count() const { return channel_load_.size(); }
  void ResetSurveyCounters() { surveys_received_ = surveys_used_ = 0; }
  tolvane::ap::logs::ApRadio* ap_radio() const { return ap_radio_; }
  void set_ap_radio(tolvane::ap::logs::ApRadio* radio) { ap_radio_ = radio; }

  uint32_t operating_frequency() const { return operating_frequency_; }
  int wiphy_index() const { return wiphy_index_; }
  const std::vector<ChannelSurvey>& channel_surveys() const {
    return channel_surveys_;
  }

 private:
  void FetchInterfaceData(const CompletionCallback& done);
  void OnGetInterfaceMessage(const CompletionCallback& done,
                             const kestro::Nl80211Message& message);
  void OnInterfaceDataError(const CompletionCallback& done,
                            kestro::NetlinkManager::AuxiliaryMessageType type,
                            const kestro::NetlinkMessage* message);
  void SetOperatingChannel(int channel, int channel_type, int channel_width,
                           int seg0, int seg1);
  void OnFetchInterfaceDataDone(const CompletionCallback& done, int status);
  void OnOffChannelDwellDone(const CompletionCallback& done, int status);
  void GetSurveyData(bool operating_only, const CompletionCallback& done);
  void OnGetSurveyMessage(bool get_operating_channel,
                          const kestro::Nl80211Message& message);
  void OnSurveyDataError(const CompletionCallback& done,
                         kestro::NetlinkManager::AuxiliaryMessageType type,
                         const kestro::NetlinkMessage* message);
  void ProcessChannelSurvey(const ChannelSurvey& survey);
  void ProcessOperatingChannelSurvey(const ChannelSurvey& survey);
  void AddChannelSurvey(const ChannelSurvey& survey);

  const std::string name_;
  int wiphy_index_ = -1;
  std::string network_hash_;
  const uint32_t interface_index_;
  const std::set<uint32_t> off_channel_frequencies_;
  uint32_t operating_frequency_ = 0;
  const int designation_;
  std::unique_ptr<DwellSequence> dwell_sequence_;
  tolvane::ap::logs::ApRadio* ap_radio_ = nullptr;
  kestro::NetlinkManager* netlink_manager_ = nullptr;
  tolvane::ap::logs::Ieee80211Channel operating_channel_;
  std::vector<uint32_t> channel_load_;
  std::vector<ChannelSurvey> channel_surveys_;
  ChannelSurvey last_operating_survey_;
  uint32_t surveys_received_ = 0;
  uint32_t surveys_used_ = 0;

  base::WeakPtrFactory<WlanInterface> weak_factory_{this};
};

// The channel number of a 2.4 or 5 GHz frequency; 0 (with a warning) for
// anything else.
int FrequencyToChannel(uint32_t frequency_mhz);
// Now, in milliseconds since the epoch, from the local clock.
void SetObservationTimeToNow(tolvane::ap::logs::ObservationTime* time);
// "00:1a:2b:..." for the octets of a BSSID or MAC address.
std::string FormatBssid(const kestro::ByteString& bssid);
// SHA-256 of |text| in URL-safe Base64 without padding.
std::string HashIdentifier(const std::string& text);
std::string HashSsidAndBssid(const std::string& ssid,
                             const kestro::ByteString& bssid);
std::string HashBssid(const kestro::ByteString& bssid);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PARSERS_WLAN_INTERFACE_H_
