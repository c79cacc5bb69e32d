#include "ap-daemons/monitor/plugins/nl80211_station_plugin.h"

#include <memory>
#include <utility>

#include "ap-daemons/common/nl80211_manager.h"
#include "ap-daemons/common/nl80211_station.h"
#include "ap-daemons/external/wifi_client_stats.pb.h"
#include "ap-daemons/monitor/monitor.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap-daemons/monitor/wifi_client_stats_util.h"
#include "ap/common/interface_names.h"
#include "ap/common/upload_type_url.h"
#include "platform/base/logging.h"
#include "platform/stavro/any.h"

namespace quorvane {
namespace ap {

namespace {

using harrowgate::proto::WifiClientStats;

void LogStation(const std::string& mac, const std::string& band,
                const Nl80211Station& station) {
  VLOG(1) << "Wireless Client: " << mac
          << " Bytes (Tx/Rx): " << station.GetTxBytes() << "/"
          << station.GetRxBytes()
          << " Packet (Tx/Rx/Failed): " << station.GetTxPackets() << "/"
          << station.GetRxPackets() << "/" << station.GetTxFailed();
  VLOG(1) << "Band: " << band
          << " MCS (Tx/Rx): " << static_cast<unsigned>(station.GetTxMcs())
          << "/" << static_cast<unsigned>(station.GetRxMcs())
          << " RSSI (Current/Avg): "
          << static_cast<unsigned>(station.GetSignal()) << "/"
          << static_cast<unsigned>(station.GetSignalAverage())
          << " Bw (Tx/Rx): " << station.GetTxBandwidth() << "/"
          << station.GetRxBandwidth();
}

}  // namespace

Nl80211StationPlugin::Nl80211StationPlugin(std::vector<std::string> interfaces)
    : PeriodicPlugin(kInterval),
      interfaces_(std::move(interfaces)),
      nl80211_manager_(std::make_unique<Nl80211Manager>()) {}

Nl80211StationPlugin::~Nl80211StationPlugin() = default;

void Nl80211StationPlugin::Run() {
  base::WeakPtr<Nl80211StationPlugin> weak = weak_factory_.GetWeakPtr();
  for (const std::string& name : interfaces_) {
    // Each dump fills a message of its own, freed with its callbacks, so
    // dumps of several interfaces never mix.
    auto stats = std::make_shared<WifiClientStats>();
    // An interface that does not exist is skipped: nothing is sent and
    // neither callback runs.
    nl80211_manager_->GetStations(
        name, monitor()->netlink_manager(),
        [weak, stats, name](const Nl80211Station& station) {
          if (weak) weak->OnStation(stats.get(), name, station);
        },
        [weak, stats, name](const Nl80211Error* error) {
          if (weak) weak->OnStationsDone(stats.get(), name, error);
        });
  }
}

void Nl80211StationPlugin::OnStation(WifiClientStats* stats,
                                     const std::string& interface_name,
                                     const Nl80211Station& station) {
  if (!station.IsAuthorized()) return;
  const MacAddress mac = station.GetMacAddress();
  std::string station_id;
  CHECK(monitor()->station_map()->GetStationId(mac, &station_id))
      << "No station identifier: the salt is gone";
  const std::string band = interface_names::GetBand(interface_name);
  LogStation(mac.ToHexString(), band, station);
  monitor()->RecordMetric(kSignalStrengthMetric,
                          {{"client_index", station_id}, {"band", band}},
                          stavro::Any(station.GetSignalAverage()));
  WifiClientStats::ClientStats* client = stats->add_client_stats();
  client->set_shmac(station_id);
  FillGenericWifiClientStats(station, client->mutable_generic_wifi_stats());
}

void Nl80211StationPlugin::OnStationsDone(WifiClientStats* stats,
                                          const std::string& interface_name,
                                          const Nl80211Error* error) {
  if (error) {
    LOG(WARNING) << "Error: " << error->message;
    return;
  }
  if (stats->client_stats_size() == 0) return;
  stats->set_wlan_interface(WifiInterfaceFromName(interface_name));
  monitor()->RecordOfflineData(
      UploadTypeUrl(stats->GetDescriptor()->full_name()), *stats);
}

}  // namespace ap
}  // namespace quorvane
