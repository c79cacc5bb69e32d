#include "ap-daemons/monitor/plugins/mcs_metrics_plugin.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <map>

#include "ap-daemons/external/wifi_client_stats.pb.h"
#include "ap-daemons/monitor/monitor.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap-daemons/monitor/wifi_client_stats_util.h"
#include "ap/common/interface_names.h"
#include "ap/common/mac_address.h"
#include "ap/common/upload_type_url.h"
#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

namespace {

using harrowgate::proto::DataRateReport;
using harrowgate::proto::McsHistogramStats;
using harrowgate::proto::WifiClientStats;

// Rate table -> the McsHistogramStats counter it fills. The duration tables
// are not reported.
const std::map<std::string, std::string>& HistogramFieldNames() {
  static const auto* names = new std::map<std::string, std::string>{
      {"tx_packets_by_mcs_rate", "tx_success_packets_per_rate"},
      {"tx_bytes_by_mcs_rate", "tx_success_bytes_per_rate"},
      {"tx_failed_packets_by_mcs_rate", "tx_failed_packets_per_rate"},
      {"tx_failed_bytes_by_mcs_rate", "tx_failed_bytes_per_rate"},
      {"tx_retries_packets_by_mcs_rate", "tx_retry_packets_per_rate"},
      {"tx_retries_bytes_by_mcs_rate", "tx_retry_bytes_per_rate"},
      {"rx_packets_by_mcs_rate", "rx_success_packets_per_rate"},
      {"rx_bytes_by_mcs_rate", "rx_success_bytes_per_rate"},
  };
  return *names;
}

// 8 x data subcarriers per microsecond of symbol: 20, 40, 80 and 160 MHz,
// each with the 0.8 us and then the 0.4 us guard interval.
constexpr float kStreamRateFactors[] = {104.0f, 115.55556f, 216.0f, 240.0f,
                                        468.0f, 520.0f,     936.0f, 1040.0f};
constexpr float kBitsPerSubcarrier[] = {1, 2, 2, 4, 4, 6, 6, 6, 8, 8};
constexpr float kCodingRates[] = {1.0f / 2, 1.0f / 2, 3.0f / 4, 1.0f / 2,
                                  3.0f / 4, 2.0f / 3, 3.0f / 4, 5.0f / 6,
                                  3.0f / 4, 5.0f / 6};
constexpr int64_t kLegacyRatesKbps[] = {1000,  2000,  5500,  11000,
                                        6000,  9000,  12000, 18000,
                                        24000, 36000, 48000, 54000};

DataRateReport::OperatingMode LegacyRowMode(StationWifiMode mode) {
  switch (mode) {
    case kStationWifiModeHt:
      return DataRateReport::HT;
    case kStationWifiModeVht:
      return DataRateReport::VHT;
    default:
      return DataRateReport::LEGACY;
  }
}

}  // namespace

McsMetricsPlugin::McsMetricsPlugin()
    : McsMetricsPlugin(base::RootedPath(kIeee80211DebugfsPath).string()) {}

McsMetricsPlugin::McsMetricsPlugin(const std::string& debugfs_root)
    : PeriodicPlugin(kInterval), debugfs_root_(debugfs_root) {}

McsMetricsPlugin::~McsMetricsPlugin() = default;

int64_t McsMetricsPlugin::CellBitrateKbps(int row, int column) {
  const int streams = row / 10 + 1;
  const int mcs = row % 10;
  // In single precision, in this order, as the rates were always reported.
  float rate = kStreamRateFactors[column];
  rate *= 1000.0f;
  rate *= static_cast<float>(streams);
  rate *= kCodingRates[mcs];
  rate *= kBitsPerSubcarrier[mcs];
  rate *= 0.125f;
  return static_cast<int64_t>(rate);
}

void McsMetricsPlugin::Run() {
  std::vector<std::string> interfaces;
  interface_names::GetWirelessInterfaces(&interfaces);
  for (const std::string& name : interfaces) {
    const std::string phy =
        interface_names::GetBand(name) == "5" ? "phy1" : "phy0";
    const base::FilePath stations =
        base::FilePath(debugfs_root_) / phy / ("netdev:" + name) / "stations";
    std::vector<base::FilePath> entries;
    if (!base::ListDirectory(stations, &entries, base::kDirectories)) continue;
    // One station per interface and run: the first one that is a station
    // we can name.
    for (const base::FilePath& entry : entries) {
      MacAddress mac;
      std::string station_id;
      if (!MacAddress::ParseFromString(entry.filename().string(), &mac) ||
          !monitor()->station_map()->GetStationId(mac, &station_id)) {
        continue;
      }
      if (!UploadStationStats(name, station_id, entry.string())) {
        LOG(WARNING) << "Failed uploading MCS stats for station " << station_id;
      }
      break;
    }
  }
}

bool McsMetricsPlugin::UploadStationStats(
    const std::string& interface_name, const std::string& station_id,
    const std::string& station_directory) {
  std::vector<RateTable> tables;
  if (!ParseStationRateTables(station_directory, &tables)) return false;
  RecordMcsHistograms(interface_name, station_id,
                      GetStationWifiMode(station_directory), tables);
  return true;
}

void McsMetricsPlugin::RecordMcsHistograms(
    const std::string& interface_name, const std::string& station_id,
    StationWifiMode mode, const std::vector<RateTable>& tables) {
  WifiClientStats stats;
  stats.set_wlan_interface(WifiInterfaceFromName(interface_name));
  WifiClientStats::ClientStats* client = stats.add_client_stats();
  client->set_shmac(station_id);

  for (size_t row = 0; row < RateTable::kRateRows; ++row) {
    for (size_t column = 0; column < RateTable::kRateColumns; ++column) {
      McsHistogramStats histogram;
      if (!SetHistogramFields(tables, row, column, false, &histogram)) {
        continue;
      }
      const int streams = static_cast<int>(row / 10 + 1);
      const int mcs = static_cast<int>(row % 10);
      DataRateReport* rate = histogram.mutable_mcs_rate();
      rate->set_bandwidth_mhz(20 << (column / 2));
      rate->set_is_long_guard_interval(column % 2 == 0);
      rate->set_bitrate_kbps(
          CellBitrateKbps(static_cast<int>(row), static_cast<int>(column)));
      rate->set_number_of_spatial_streams(streams);
      if (mode == kStationWifiModeVht) {
        rate->set_mcs_index(mcs);
        rate->set_legacy_ht_vht(DataRateReport::VHT);
      } else {
        rate->set_mcs_index(mcs + 8 * (streams - 1));
        rate->set_legacy_ht_vht(mode == kStationWifiModeHt
                                    ? DataRateReport::HT
                                    : DataRateReport::LEGACY);
      }
      client->add_mcs_histogram_stats()->Swap(&histogram);
    }
  }
  for (size_t index = 0; index < RateTable::kLegacyRates; ++index) {
    McsHistogramStats histogram;
    if (!SetHistogramFields(tables, index, 0, true, &histogram)) continue;
    DataRateReport* rate = histogram.mutable_mcs_rate();
    rate->set_bitrate_kbps(kLegacyRatesKbps[index]);
    rate->set_bandwidth_mhz(20);
    rate->set_legacy_ht_vht(LegacyRowMode(mode));
    client->add_mcs_histogram_stats()->Swap(&histogram);
  }
  monitor()->RecordOfflineData(
      UploadTypeUrl(stats.GetDescriptor()->full_name()), stats);
}

bool McsMetricsPlugin::SetHistogramFields(const std::vector<RateTable>& tables,
                                          size_t row, size_t column,
                                          bool legacy,
                                          McsHistogramStats* stats) {
  const google::protobuf::Descriptor* descriptor = stats->GetDescriptor();
  const google::protobuf::Reflection* reflection = stats->GetReflection();
  bool set = false;
  for (const RateTable& table : tables) {
    auto name = HistogramFieldNames().find(table.name);
    if (name == HistogramFieldNames().end()) continue;
    const google::protobuf::FieldDescriptor* field =
        descriptor->FindFieldByName(name->second);
    if (!field) continue;
    // A statistic that had only one of its two tables reads 0 in the
    // other.
    const uint64_t value =
        legacy ? table.LegacyRate(row) : table.Rate(row, column);
    if (value == 0) continue;
    reflection->SetInt64(stats, field, static_cast<int64_t>(value));
    set = true;
  }
  return set;
}

}  // namespace ap
}  // namespace quorvane
