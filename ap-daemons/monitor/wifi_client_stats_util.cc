#include "ap-daemons/monitor/wifi_client_stats_util.h"

#include "ap-daemons/common/nl80211_station.h"
#include "ap/common/interface_names.h"

namespace quorvane {
namespace ap {

namespace {

using harrowgate::proto::DataRateReport;

struct Rate {
  uint32_t bitrate_kbps;
  uint32_t bandwidth_mhz;
  std::string guard_interval;
  uint8_t mcs;
  uint8_t nss;
  std::string rate_type;
};

void FillDataRate(const Rate& rate, DataRateReport* report) {
  report->set_bitrate_kbps(rate.bitrate_kbps);
  report->set_bandwidth_mhz(static_cast<int32_t>(rate.bandwidth_mhz));
  report->set_is_long_guard_interval(rate.guard_interval == "long");
  report->set_mcs_index(rate.mcs);
  report->set_number_of_spatial_streams(rate.nss);
  FillOperatingMode(rate.rate_type, report);
}

}  // namespace

harrowgate::proto::WifiInterface WifiInterfaceFromName(
    const std::string& interface_name) {
  namespace names = interface_names;
  if (interface_name == names::kWlan2400Mhz) {
    return harrowgate::proto::WLAN_2400MHZ;
  }
  if (interface_name == names::kWlan5000Mhz) {
    return harrowgate::proto::WLAN_5000MHZ;
  }
  if (interface_name == names::kGuest2400Mhz) {
    return harrowgate::proto::GUEST_2400MHZ;
  }
  if (interface_name == names::kGuest5000Mhz) {
    return harrowgate::proto::GUEST_5000MHZ;
  }
  return harrowgate::proto::UNKNOWN;
}

void FillGenericWifiClientStats(
    const Nl80211Station& station,
    harrowgate::proto::GenericWifiClientStats* stats) {
  // The 64-bit counters go into signed fields as the bits stand.
  stats->set_tx_bytes(static_cast<int64_t>(station.GetTxBytes()));
  stats->set_rx_bytes(static_cast<int64_t>(station.GetRxBytes()));
  stats->set_tx_packets(station.GetTxPackets());
  stats->set_rx_packets(station.GetRxPackets());
  stats->set_tx_fails(station.GetTxFailed());
  stats->set_signal_strength_in_dbm(station.GetSignal());
  stats->set_average_signal_strength_in_dbm(station.GetSignalAverage());
  FillDataRate({station.GetTxBitrate(), station.GetTxBandwidth(),
                station.GetTxGuardInterval(), station.GetTxMcs(),
                station.GetTxNss(), station.GetTxRateType()},
               stats->mutable_last_tx_packet_datarate());
  FillDataRate({station.GetRxBitrate(), station.GetRxBandwidth(),
                station.GetRxGuardInterval(), station.GetRxMcs(),
                station.GetRxNss(), station.GetRxRateType()},
               stats->mutable_last_rx_packet_datarate());
  // Both are unsigned in the kernel; the fields are 32-bit signed.
  stats->set_inactive_time_in_milliseconds(
      static_cast<int32_t>(station.GetInactiveTime()));
  stats->set_connected_time_in_seconds(
      static_cast<int32_t>(station.GetConnectedTime()));
  stats->set_is_long_preamble(!station.IsShortPreamble());
  stats->set_is_wmm_wme_capable(station.IsWme());
  stats->set_is_mfp_capable(station.IsMfp());
  stats->set_is_tdls_peer(station.IsTdlsPeer());
}

void FillOperatingMode(const std::string& rate_type, DataRateReport* report) {
  if (rate_type == "LEGACY") {
    report->set_legacy_ht_vht(DataRateReport::LEGACY);
  } else if (rate_type == "HT") {
    report->set_legacy_ht_vht(DataRateReport::HT);
  } else if (rate_type == "VHT") {
    report->set_legacy_ht_vht(DataRateReport::VHT);
  } else {
    report->set_legacy_ht_vht(DataRateReport::UNKNOWN);
  }
}

}  // namespace ap
}  // namespace quorvane
