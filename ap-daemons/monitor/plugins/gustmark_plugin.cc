#include "ap-daemons/monitor/plugins/gustmark_plugin.h"

#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "ap-daemons/common/nl80211_manager.h"
#include "ap-daemons/common/nl80211_station.h"
#include "ap-daemons/external/wifi_client_stats.pb.h"
#include "ap-daemons/monitor/monitor.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap-daemons/monitor/throughput_probe_client.h"
#include "ap-daemons/monitor/wifi_client_stats_util.h"
#include "ap/common/mac_address.h"
#include "ap/common/upload_type_url.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/logging.h"
#include "platform/base/rand_util.h"

namespace quorvane {
namespace ap {

namespace {

using harrowgate::proto::WifiClientStats;

// The minimal standard generator (Park and Miller).
constexpr uint64_t kModulus = 2147483647;
constexpr uint64_t kMultiplier = 16807;

template <typename T>
std::string Join(const T& values) {
  std::string text;
  for (const auto& value : values) {
    if (!text.empty()) text += ",";
    text += std::to_string(value);
  }
  return text;
}

}  // namespace

GustmarkPlugin::GustmarkPlugin() : GustmarkPlugin(&base::RandUint64) {}

GustmarkPlugin::GustmarkPlugin(RandomSource random)
    : random_(std::move(random)) {}

GustmarkPlugin::~GustmarkPlugin() = default;

void GustmarkPlugin::Start() { ScheduleNextBlast(); }

void GustmarkPlugin::Stop() {
  timer_.Stop();
  // A probe or kernel answer still on its way must not schedule again.
  weak_factory_.InvalidateWeakPtrs();
}

int32_t GustmarkPlugin::DrawDelaySeconds(uint64_t random,
                                         int32_t interval_seconds) {
  uint64_t x = (random & 0xffffffffu) % kModulus;
  if (x == 0) x = 1;
  x = x * kMultiplier % kModulus;
  const uint64_t x1 = x;
  x = x * kMultiplier % kModulus;
  const uint64_t x2 = x;
  // 53 significant bits in [0, 1) from two 31-bit draws.
  const double range = static_cast<double>(kModulus - 1);
  const double u =
      (static_cast<double>(x1 - 1) + static_cast<double>(x2 - 1) * range) /
      (range * range);
  const double delay = -std::log(1.0 - u) / (1.0 / interval_seconds);
  // A draw far in the tail of a huge interval would not fit the result.
  if (delay >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(delay);
}

int32_t GustmarkPlugin::GetIntervalSeconds() const {
  const auto& settings = monitor()->configuration()->gustmark();
  return settings.enabled() ? settings.interval_seconds() : 0;
}

void GustmarkPlugin::ScheduleNextBlast() {
  base::WeakPtr<GustmarkPlugin> weak = weak_factory_.GetWeakPtr();
  const int32_t interval = GetIntervalSeconds();
  if (interval < 1) {
    timer_.Start(kDisabledRecheckDelay, [weak] {
      if (weak) weak->ScheduleNextBlast();
    });
    return;
  }
  const int32_t delay = DrawDelaySeconds(random_(), interval);
  LOG(INFO) << "Next blast scheduled in " << delay << "s";
  timer_.Start(base::TimeDelta::Seconds(delay), [weak] {
    if (weak) weak->StartBlast();
  });
}

void GustmarkPlugin::StartBlast() {
  if (GetIntervalSeconds() < 1) {
    ScheduleNextBlast();
    return;
  }
  std::vector<const Station*> candidates;
  monitor()->station_map()->ForEachStation([&](const Station& station) {
    if (station.connected() && !station.wireless_interface().empty()) {
      candidates.push_back(&station);
    }
  });
  if (candidates.empty()) {
    LOG(INFO) << "No wireless stations connected for gustmark";
    ScheduleNextBlast();
    return;
  }
  const Station* station = candidates[random_() % candidates.size()];
  const std::string interface_name = station->wireless_interface();
  MacAddress mac;
  if (!MacAddress::ParseFromString(station->mac_address(), &mac)) {
    LOG(ERROR) << "Bad station address for gustmark: "
               << station->mac_address();
    ScheduleNextBlast();
    return;
  }
  LOG(INFO) << "Starting packet blast to " << mac.ToString();
  base::WeakPtr<GustmarkPlugin> weak = weak_factory_.GetWeakPtr();
  throughput_probe::GetSpeeds(
      monitor()->bus().get(), interface_name, mac.ToString(), kTestDurationMs,
      kSamples,
      [weak, interface_name, mac](const std::vector<int32_t>& throughput,
                                  const std::vector<int32_t>& power_save) {
        if (weak) {
          weak->OnSpeedsReceived(interface_name, mac, throughput, power_save);
        }
      },
      [weak] {
        if (weak) weak->ScheduleNextBlast();
      });
}

void GustmarkPlugin::OnSpeedsReceived(const std::string& interface_name,
                                      const MacAddress& mac,
                                      const std::vector<int32_t>& throughput,
                                      const std::vector<int32_t>& power_save) {
  base::WeakPtr<GustmarkPlugin> weak = weak_factory_.GetWeakPtr();
  // Whichever outcome comes first schedules the next test; a second one
  // (a reply followed by an error) is dropped.
  auto answered = std::make_shared<bool>(false);
  if (!Nl80211Manager::GetStation(
          interface_name, mac, monitor()->netlink_manager(),
          [weak, answered, interface_name, mac, throughput,
           power_save](const Nl80211Station& station) {
            if (!weak || *answered) return;
            *answered = true;
            weak->OnStationReceived(interface_name, mac, throughput, power_save,
                                    station);
          },
          [weak, answered](const Nl80211Error* error) {
            if (!weak || *answered) return;
            *answered = true;
            weak->OnStationError(error);
          })) {
    LOG(ERROR) << "Unable to get station for gustmark results";
    ScheduleNextBlast();
  }
}

void GustmarkPlugin::OnStationError(const Nl80211Error* error) {
  if (error) {
    LOG(ERROR) << "Netlink error " << error->code << ": " << error->message;
  }
  ScheduleNextBlast();
}

void GustmarkPlugin::OnStationReceived(const std::string& interface_name,
                                       const MacAddress& mac,
                                       const std::vector<int32_t>& throughput,
                                       const std::vector<int32_t>& power_save,
                                       const Nl80211Station& station) {
  std::string station_id;
  const size_t n = throughput.size();
  if (n == 0 || !monitor()->station_map()->GetStationId(mac, &station_id)) {
    LOG(ERROR) << "Unable to generate gustmark results";
    ScheduleNextBlast();
    return;
  }
  WifiClientStats stats;
  stats.set_wlan_interface(WifiInterfaceFromName(interface_name));
  WifiClientStats::ClientStats* client = stats.add_client_stats();
  client->set_shmac(station_id);
  harrowgate::proto::WifiClientThroughputReport* report =
      client->mutable_throughput();
  report->set_duration_in_milliseconds(kTestDurationMs);
  report->set_number_of_packets(0);
  report->set_size_of_packets_in_bytes(kPacketSize);
  report->set_number_of_samples(kSamples);

  const bool states_match = power_save.size() == n;
  double sum = 0;
  double active_sum = 0;
  int active = 0;
  for (size_t i = 0; i < n; ++i) {
    report->add_per_sample_throughput_in_bps(throughput[i]);
    sum += throughput[i];
    if (!states_match) {
      report->add_power_save_state(kUnknownPowerSaveState);
      continue;
    }
    report->add_power_save_state(power_save[i]);
    if (power_save[i] == 0) {
      active_sum += throughput[i];
      ++active;
    }
  }
  report->set_average_throughput_in_bps_all_samples(
      static_cast<int64_t>(sum / n));
  if (states_match && active > 0) {
    report->set_average_throughput_in_bps_active_samples(
        static_cast<int64_t>(active_sum / active));
  }
  harrowgate::proto::GenericWifiClientStats* over_test =
      report->mutable_wifi_stats_over_test_duration();
  over_test->set_tx_bytes(static_cast<int64_t>(sum * kTestDurationMs / 1000.0));
  over_test->set_signal_strength_in_dbm(station.GetSignal());
  over_test->mutable_last_tx_packet_datarate()->set_bitrate_kbps(
      station.GetTxBitrate());
  over_test->mutable_last_rx_packet_datarate()->set_bitrate_kbps(
      station.GetRxBitrate());

  monitor()->RecordOfflineData(
      UploadTypeUrl(stats.GetDescriptor()->full_name()), stats);
  LOG(INFO) << "Gustmark result: version=1 shmac=" << station_id
            << " throughput (all samples)=" << static_cast<int32_t>(sum / n)
            << " sample_speeds=" << Join(throughput)
            << " sample_power_save_states=" << Join(report->power_save_state())
            << " rssi=" << static_cast<unsigned>(station.GetSignal())
            << " inactive_time=" << station.GetInactiveTime()
            << " tx_bitrate=" << station.GetTxBitrate()
            << " rx_bitrate=" << station.GetRxBitrate();
  ScheduleNextBlast();
}

}  // namespace ap
}  // namespace quorvane
