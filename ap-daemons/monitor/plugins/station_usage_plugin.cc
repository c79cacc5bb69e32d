#include "ap-daemons/monitor/plugins/station_usage_plugin.h"

#include "ap-daemons/monitor/monitor.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap/common/interface_names.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"

namespace quorvane {
namespace ap {

namespace {

constexpr const char* kBands[] = {"0", "2", "5"};
constexpr const char* kDirections[] = {"sent", "received"};

// new - old, or 0 when the counter went back: the provider's counters only
// grow, so a smaller one was reset and its wrapped difference is no traffic.
uint64_t Delta(uint64_t old_value, uint64_t new_value) {
  return new_value < old_value ? 0 : new_value - old_value;
}

}  // namespace

StationUsagePlugin::StationUsagePlugin(const std::string& directory)
    : PeriodicPlugin(kInterval) {
  for (const char* band : kBands) {
    for (const char* direction : kDirections) {
      auto metrics = std::make_unique<PersistentMetrics>(
          directory + "/" + CounterFileName(direction, band));
      metrics->Load();
      const bool inserted =
          total_counters_.emplace(std::make_pair(band, direction),
                                  std::move(metrics))
              .second;
      CHECK(inserted);
    }
  }
}

StationUsagePlugin::~StationUsagePlugin() = default;

std::string StationUsagePlugin::CounterFileName(const std::string& direction,
                                                const std::string& band) {
  return "station_monitor_bytes_" + direction + "-" + band;
}

void StationUsagePlugin::OnPeriodicStart() {
  monitor()->metrics_provider()->GetStationBytes(
      [weak = weak_factory_.GetWeakPtr()](const StationBytesMap& bytes) {
        if (weak) weak->OnInitialStationBytes(bytes);
      });
}

void StationUsagePlugin::Run() {
  monitor()->metrics_provider()->GetStationBytes(
      [weak = weak_factory_.GetWeakPtr()](const StationBytesMap& bytes) {
        if (weak) weak->OnStationBytes(bytes);
      });
}

void StationUsagePlugin::OnInitialStationBytes(
    const StationBytesMap& station_bytes) {
  previous_counters_ = station_bytes;
}

void StationUsagePlugin::OnStationBytes(const StationBytesMap& station_bytes) {
  for (const auto& [mac_address, bytes] : station_bytes) {
    const auto [received, sent] = bytes;
    std::pair<uint64_t, uint64_t>& previous = previous_counters_[mac_address];
    if (received < previous.first || sent < previous.second) {
      LOG(INFO) << "Traffic counters of " << mac_address.ToString()
                << " went back; taking them as the new baseline";
    }
    const uint64_t delta_received = Delta(previous.first, received);
    const uint64_t delta_sent = Delta(previous.second, sent);
    previous = bytes;
    const Station* station = monitor()->station_map()->FindStation(mac_address);
    if (!station) continue;
    if (delta_sent != 0) RecordStationBytes(mac_address, *station, "sent", delta_sent);
    if (delta_received != 0) {
      RecordStationBytes(mac_address, *station, "received", delta_received);
    }
  }
  for (auto& [key, metrics] : total_counters_) metrics->Save();
}

void StationUsagePlugin::RecordStationBytes(const MacAddress& mac_address,
                                            const Station& station,
                                            const std::string& direction,
                                            uint64_t delta) {
  std::string band = "0";
  if (station.wireless()) {
    band = interface_names::GetBand(station.wireless_interface());
    if (band.empty()) {
      LOG(WARNING) << "Wireless band unknown ifname = "
                   << station.wireless_interface();
      return;
    }
  }
  std::string station_id;
  CHECK(monitor()->station_map()->GetStationId(mac_address, &station_id))
      << "No station identifier for " << mac_address.ToString();
  const uint64_t total =
      total_counters_.at({band, direction})->AddToTotal(mac_address, delta);
  monitor()->RecordMetric(
      base::StringPrintf("ap/network/%s_bytes_count", direction.c_str()),
      {{"client_index", station_id}, {"band", band}}, total);
}

}  // namespace ap
}  // namespace quorvane
