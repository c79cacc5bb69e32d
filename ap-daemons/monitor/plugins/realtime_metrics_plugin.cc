#include "ap-daemons/monitor/plugins/realtime_metrics_plugin.h"

#include <string>
#include <vector>

#include "ap-daemons/monitor/monitor.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap/common/interface_names.h"
#include "ap/common/network_interfaces.h"
#include "ap/common/tessaly_command_proxy.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/clock.h"
#include "platform/base/logging.h"
#include "platform/stavro/error.h"

namespace quorvane {
namespace ap {

namespace {

constexpr const char* kCommandNames[] = {
    RealtimeMetricsPlugin::kGetRealtimeMetrics,
    RealtimeMetricsPlugin::kGetInstantaneousPerClientSpeed,
    RealtimeMetricsPlugin::kGetInstantaneousWanSpeed,
};

// The cloud takes the rates as 32-bit integers: the low 32 bits.
int32_t Low32(uint64_t rate) {
  return static_cast<int32_t>(static_cast<uint32_t>(rate));
}

// (current - previous) / seconds; 0 when the counter went back (a reset).
uint64_t Rate(uint64_t previous, uint64_t current, int64_t seconds) {
  if (current < previous) return 0;
  return (current - previous) / static_cast<uint64_t>(seconds);
}

}  // namespace

StationSpeedMonitor::StationSpeedMonitor() = default;
StationSpeedMonitor::~StationSpeedMonitor() = default;

void StationSpeedMonitor::AddSample(base::Time time,
                                    const MacAddress& mac_address,
                                    uint64_t sent, uint64_t received) {
  Entry& entry = entries_[mac_address];
  entry.previous = entry.current;
  entry.current = {time, sent, received};
}

void StationSpeedMonitor::GetStationSpeeds(
    base::Time, const SpeedCallback& callback) const {
  for (const auto& [mac_address, entry] : entries_) {
    if (entry.previous.time.is_null()) continue;
    const int64_t seconds =
        (entry.current.time - entry.previous.time).InSeconds();
    // A pair less than a second apart (the wall clock was set back) has no
    // meaningful rate.
    if (seconds < 1) continue;
    callback(mac_address,
             Rate(entry.previous.sent, entry.current.sent, seconds),
             Rate(entry.previous.received, entry.current.received, seconds));
  }
}

RealtimeMetricsPlugin::RealtimeMetricsPlugin(bool has_wan, base::Clock* clock)
    : PeriodicPlugin(kInterval),
      clock_(clock ? clock : base::DefaultClock()),
      has_wan_(has_wan) {
  if (has_wan_) {
    wan_metrics_ = std::make_unique<InterfaceMetrics>(interface_names::kWan0);
  }
}

RealtimeMetricsPlugin::~RealtimeMetricsPlugin() {
  if (!commands_registered_) return;
  for (const char* name : kCommandNames) monitor()->UnregisterZeqCommand(name);
}

void RealtimeMetricsPlugin::OnPeriodicStart() {
  // Held from the first start until the plugin goes.
  if (commands_registered_) return;
  commands_registered_ = true;
  for (const char* name : kCommandNames) {
    monitor()->RegisterZeqCommand(
        name, [weak = weak_factory_.GetWeakPtr()](
                  org::salvetto::Tessaly::CommandProxyInterface* command) {
          if (weak) weak->HandleCommand(command);
        });
  }
}

void RealtimeMetricsPlugin::Run() {
  monitor()->metrics_provider()->GetStationBytes(
      [weak = weak_factory_.GetWeakPtr()](const StationBytesMap& bytes) {
        if (weak) weak->OnStationBytes(bytes);
      });
  if (has_wan_) UpdateWanSpeed();
}

void RealtimeMetricsPlugin::OnStationBytes(
    const StationBytesMap& station_bytes) {
  for (const auto& [mac_address, bytes] : station_bytes) {
    // (received, sent) as the provider counts them.
    speed_monitor_.AddSample(clock_->Now(), mac_address, bytes.second,
                             bytes.first);
  }
}

void RealtimeMetricsPlugin::UpdateWanSpeed() {
  uint64_t transmitted = 0, received = 0;
  if (!wan_metrics_->GetTxBytes(&transmitted) ||
      !wan_metrics_->GetRxBytes(&received)) {
    LOG(WARNING) << "Failed to read WAN interface metrics";
    return;
  }
  if (previous_wan_tx_bytes_ != 0 && previous_wan_rx_bytes_ != 0) {
    const int64_t seconds = kInterval.InSeconds();
    uplink_rate_ = Rate(previous_wan_tx_bytes_, transmitted, seconds);
    downlink_rate_ = Rate(previous_wan_rx_bytes_, received, seconds);
  }
  previous_wan_tx_bytes_ = transmitted;
  previous_wan_rx_bytes_ = received;
}

void RealtimeMetricsPlugin::AddStationSpeed(std::vector<stavro::VariantDictionary>* stations,
                                            const MacAddress& mac_address,
                                            uint64_t sent_rate,
                                            uint64_t received_rate) {
  const Station* station = monitor()->station_map()->FindStation(mac_address);
  if (!station) return;
  if (!station->connected() && sent_rate == 0 && received_rate == 0) return;
  std::string station_id;
  CHECK(monitor()->station_map()->GetStationId(mac_address, &station_id))
      << "No station identifier for " << mac_address.ToString();
  // Seen from the access point: what the station received was sent to it.
  stavro::VariantDictionary entry;
  entry["_id"] = station_id;
  entry["_sentBytesPerSecond"] = Low32(received_rate);
  entry["_receivedBytesPerSecond"] = Low32(sent_rate);
  stations->push_back(std::move(entry));
}

void RealtimeMetricsPlugin::HandleCommand(
    org::salvetto::Tessaly::CommandProxyInterface* command) {
  std::vector<stavro::VariantDictionary> stations;
  if (monitor()->metrics_provider()->IsSupported()) {
    speed_monitor_.GetStationSpeeds(
        clock_->Now(), [this, &stations](const MacAddress& mac_address,
                                         uint64_t sent, uint64_t received) {
          AddStationSpeed(&stations, mac_address, sent, received);
        });
  }
  stavro::VariantDictionary wan;
  wan["_downlinkBytesPerSecond"] = Low32(downlink_rate_);
  wan["_uplinkBytesPerSecond"] = Low32(uplink_rate_);

  stavro::VariantDictionary results;
  const std::string& name = command->name();
  if (name == kGetRealtimeMetrics) {
    results["_wan"] = wan;
    results["_stations"] = stations;
  } else if (name == kGetInstantaneousPerClientSpeed) {
    results["_clients"] = stations;
  } else {
    results = wan;
  }
  stavro::ErrorPtr error;
  if (!command->Complete(results, &error)) {
    LOG(WARNING) << "SetResults failed: "
                 << (error ? error->GetMessage() : std::string());
    command->Abort("", "", nullptr);
  }
}

}  // namespace ap
}  // namespace quorvane
