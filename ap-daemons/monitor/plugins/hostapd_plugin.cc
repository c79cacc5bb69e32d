#include "ap-daemons/monitor/plugins/hostapd_plugin.h"

#include <utility>

#include "ap-daemons/monitor/monitor.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/callback.h"
#include "platform/base/clock.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/metrics/metrics_library.h"

namespace quorvane {
namespace ap {

namespace {

constexpr char kSteeringEvent[] = "AccessPoint.HostapdSteeringEvent";
constexpr char kSteeringSuccessTime[] =
    "AccessPoint.HostapdSteeringSuccessConnectionTime";
constexpr char kSteeringFailureTime[] =
    "AccessPoint.HostapdSteeringFailureConnectionTime";
constexpr char kSteeringRoamingEvent[] =
    "AccessPoint.HostapdSteeringRoamingEvent";
constexpr char kNoSteeringTime[] =
    "AccessPoint.HostapdNoSteeringConnectionTime";
constexpr char kConnectedSeconds[] = "AccessPoint.StationConnectedSeconds";
// Every enumeration here has the samples 0 to 3.
constexpr int kEnumMax = 4;

// Samples of the steering and roaming enumerations.
constexpr int kAttempted = 0;
constexpr int kNotConnected = 1;
constexpr int kSameInterface = 2;
constexpr int kOtherInterface = 3;

// The enumeration of a no-steering reason, or null.
const char* GetNoSteeringMetricName(const std::string& reason) {
  static constexpr struct {
    const char* reason;
    const char* metric;
  } kNames[] = {
      {"non-candidate", "AccessPoint.HostapdNoSteeringNonCandidateEvent"},
      {"target-interface", "AccessPoint.HostapdNoSteeringTargetInterfaceEvent"},
      {"weak-signal", "AccessPoint.HostapdNoSteeringWeakSignalEvent"},
      {"new-station", "AccessPoint.HostapdNoSteeringNewStationEvent"},
      {"reassoc", "AccessPoint.HostapdNoSteeringReassocEvent"},
  };
  for (const auto& name : kNames) {
    if (reason == name.reason) return name.metric;
  }
  LOG(ERROR) << "Unexpected hostapd non steering reason: " << reason;
  return nullptr;
}

std::unique_ptr<HostapdMonitor> CreateHostapdMonitor(
    HostapdEventCallback callback, const std::string& control_directory,
    const std::string& interface_name) {
  return std::make_unique<HostapdMonitorImpl>(
      std::move(callback), control_directory, interface_name);
}

}  // namespace

HostapdPlugin::HostapdPlugin(std::vector<std::string> interfaces)
    : HostapdPlugin(std::move(interfaces), &CreateHostapdMonitor) {}

HostapdPlugin::HostapdPlugin(std::vector<std::string> interfaces,
                             MonitorFactory factory, base::Clock* clock)
    : interfaces_(std::move(interfaces)),
      monitor_factory_(std::move(factory)),
      clock_(clock ? clock : base::DefaultClock()) {}

HostapdPlugin::~HostapdPlugin() = default;

void HostapdPlugin::Start() {
  for (const std::string& interface_name : interfaces_) {
    // The plugin owns its monitors, so their callbacks can't outlive it.
    auto callback = [this, interface_name](
                        HostapdEventType type, const std::string& station,
                        const std::vector<std::string>& arguments) {
      HostapdCallback(interface_name, type, station, arguments);
    };
    monitors_.push_back(
        monitor_factory_(callback, kControlDirectory, interface_name));
    monitors_.back()->Initialize();
  }
}

void HostapdPlugin::Stop() { steering_stations_.clear(); }

void HostapdPlugin::HostapdCallback(const std::string& interface_name,
                                    HostapdEventType type,
                                    const std::string& station,
                                    const std::vector<std::string>& arguments) {
  if (type == HostapdEventType::kAttach) return;
  // The station word comes from outside: an event without a usable address
  // is of no use to any of the measurements.
  MacAddress mac;
  if (!MacAddress::ParseFromString(station, &mac)) {
    LOG_LIMITED(WARNING) << "Dropping hostapd event on " << interface_name
                         << " with invalid station: " << base::Quoted(station);
    return;
  }
  switch (type) {
    case HostapdEventType::kStationConnected:
      OnConnected(interface_name, mac, station);
      break;
    case HostapdEventType::kStationDisconnected:
      OnDisconnected(mac, station);
      break;
    case HostapdEventType::kStationSteering:
      OnSteering(interface_name, mac, station);
      break;
    case HostapdEventType::kStationNoSteering:
      OnNoSteering(interface_name, mac, station,
                   arguments.empty() ? std::string() : arguments[0]);
      break;
    case HostapdEventType::kStationTaxonomy:
      if (arguments.empty()) {
        LOG_LIMITED(WARNING) << "Dropping taxonomy event without signature for "
                             << "station: " << station;
        return;
      }
      OnTaxonomy(mac, arguments[0]);
      break;
    default:
      // kAttach, and the events only the wireless optimizer parses.
      break;
  }
}

void HostapdPlugin::OnConnected(const std::string& interface_name,
                                const MacAddress& mac,
                                const std::string& station) {
  auto it = steering_stations_.find(mac);
  if (it != steering_stations_.end()) {
    const StationSteeringInfo& info = it->second;
    const int seconds = SecondsSince(info.time);
    switch (info.state) {
      case SteeringState::kSteered: {
        const bool same = info.interface_name == interface_name;
        const int result = same ? kSameInterface : kOtherInterface;
        LOG(INFO) << "Steering result: " << result
                  << " for station: " << station
                  << ", connection_time: " << seconds;
        SendEnum(kSteeringEvent, result);
        SendSparse(same ? kSteeringFailureTime : kSteeringSuccessTime, seconds);
        break;
      }
      case SteeringState::kNotSteered: {
        LOG(INFO) << "Non steering station: " << station
                  << ", reason: " << info.reason
                  << ", connection_time: " << seconds;
        if (const char* name = GetNoSteeringMetricName(info.reason)) {
          SendEnum(name, kOtherInterface);
        }
        SendSparse(kNoSteeringTime, seconds);
        break;
      }
      case SteeringState::kConnected:
        LOG(WARNING) << "Connecting already connected station: " << station;
        break;
    }
  }
  steering_stations_[mac] = {interface_name, clock_->Now(),
                             SteeringState::kConnected, std::string()};
}

void HostapdPlugin::OnDisconnected(const MacAddress& mac,
                                   const std::string& station) {
  auto it = steering_stations_.find(mac);
  if (it == steering_stations_.end()) {
    LOG(WARNING) << "Disconnected unconnected station: " << station;
    return;
  }
  switch (it->second.state) {
    case SteeringState::kConnected:
      SendSparse(kConnectedSeconds, SecondsSince(it->second.time));
      steering_stations_.erase(it);
      break;
    case SteeringState::kSteered:
      LOG(WARNING) << "Disconnected steered station: " << station;
      break;
    case SteeringState::kNotSteered:
      LOG(WARNING) << "Disconnected non-steered station: " << station;
      break;
  }
}

void HostapdPlugin::OnSteering(const std::string& interface_name,
                               const MacAddress& mac,
                               const std::string& station) {
  auto it = steering_stations_.find(mac);
  if (it == steering_stations_.end()) {
    LOG(INFO) << "Steering attempted for station: " << station;
    SendEnum(kSteeringEvent, kAttempted);
    steering_stations_[mac] = {interface_name, clock_->Now(),
                               SteeringState::kSteered, std::string()};
    monitor()->PostDelayedTask(
        base::BindWeak(weak_factory_.GetWeakPtr(),
                       &HostapdPlugin::CheckAssociation, mac),
        kAssociationTimeout);
    return;
  }
  switch (it->second.state) {
    case SteeringState::kConnected:
      LOG(INFO) << "Steering roaming station: " << station;
      SendEnum(kSteeringRoamingEvent, kAttempted);
      monitor()->PostDelayedTask(
          base::BindWeak(weak_factory_.GetWeakPtr(),
                         &HostapdPlugin::CheckSteeredRoaming, mac,
                         interface_name),
          kRoamingCheckDelay);
      break;
    case SteeringState::kNotSteered:
      // The check the no-steering event posted still judges this entry.
      LOG(INFO) << "Steering previously non steered station: " << station;
      it->second = {interface_name, clock_->Now(), SteeringState::kSteered,
                    std::string()};
      break;
    case SteeringState::kSteered:
      LOG_LIMITED(INFO) << "Ignoring extra steering event for station: "
                        << mac.ToString();
      break;
  }
}

void HostapdPlugin::OnNoSteering(const std::string& interface_name,
                                 const MacAddress& mac,
                                 const std::string& station,
                                 const std::string& reason) {
  auto it = steering_stations_.find(mac);
  if (it == steering_stations_.end()) {
    LOG(INFO) << "Non steering association for station: " << station
              << ", reason: " << reason;
    steering_stations_[mac] = {interface_name, clock_->Now(),
                               SteeringState::kNotSteered, reason};
    monitor()->PostDelayedTask(
        base::BindWeak(weak_factory_.GetWeakPtr(),
                       &HostapdPlugin::CheckAssociation, mac),
        kAssociationTimeout);
    return;
  }
  if (it->second.state == SteeringState::kConnected) {
    LOG(INFO) << "No steering event for connected station: " << station
              << ", reason: " << reason;
    return;
  }
  it->second.reason = reason;
  LOG(INFO) << "Extra non steering event for station: " << mac.ToString()
            << ", reason: " << reason;
}

void HostapdPlugin::OnTaxonomy(const MacAddress& mac,
                               const std::string& signature) {
  MutableStationMap* map = monitor()->station_map();
  Station* record = map->FindStation(mac);
  if (!record) return;
  // A station the map dropped starts afresh when it comes back, and ever
  // new addresses on an open network leave nothing behind.
  map->PruneToStations(&taxonomy_times_, &taxonomy_removals_seen_);
  const base::Time now = clock_->Now();
  auto it = taxonomy_times_.find(mac);
  if (it != taxonomy_times_.end() && now - it->second < kTaxonomyInterval) {
    return;
  }
  taxonomy_times_[mac] = now;
  if (record->hostapd_taxonomy() == signature) return;
  LOG(INFO) << "New taxonomy for " << mac.ToString() << ": " << signature;
  record->set_hostapd_taxonomy(signature);
  // Saved and published like any other change of a record, so that a
  // restart within the day does not lose it.
  map->ScheduleSync();
}

void HostapdPlugin::CheckAssociation(MacAddress mac) {
  auto it = steering_stations_.find(mac);
  if (it == steering_stations_.end()) {
    LOG_LIMITED(WARNING) << "Non steering callback for unknown station: "
                         << mac.ToString();
    return;
  }
  switch (it->second.state) {
    case SteeringState::kConnected:
      LOG(INFO) << "Associated station is currently connected: "
                << mac.ToString();
      break;
    case SteeringState::kSteered:
      LOG(INFO) << "Steered station no longer connected: " << mac.ToString();
      SendEnum(kSteeringEvent, kNotConnected);
      steering_stations_.erase(it);
      break;
    case SteeringState::kNotSteered: {
      LOG(INFO) << "Non steered station no longer connected: " << mac.ToString()
                << ", reason: " << it->second.reason;
      if (const char* name = GetNoSteeringMetricName(it->second.reason)) {
        SendEnum(name, kNotConnected);
      }
      steering_stations_.erase(it);
      break;
    }
  }
}

void HostapdPlugin::CheckSteeredRoaming(MacAddress mac,
                                        std::string interface_name) {
  auto it = steering_stations_.find(mac);
  int result;
  if (it == steering_stations_.end()) {
    result = kNotConnected;
    LOG(INFO) << "Steered roaming disconnect: " << mac.ToString();
  } else if (it->second.interface_name == interface_name) {
    result = kSameInterface;
    LOG(INFO) << "Steered roaming failure: " << mac.ToString();
  } else {
    result = kOtherInterface;
    LOG(INFO) << "Steered roaming success: " << mac.ToString();
  }
  SendEnum(kSteeringRoamingEvent, result);
}

void HostapdPlugin::SendEnum(const std::string& name, int sample) {
  monitor()->metrics_library()->SendEnumToVIX(name, sample, kEnumMax);
}

void HostapdPlugin::SendSparse(const std::string& name, int sample) {
  monitor()->metrics_library()->SendSparseToVIX(name, sample);
}

int HostapdPlugin::SecondsSince(base::Time time) {
  return static_cast<int>((clock_->Now() - time).InSeconds());
}

}  // namespace ap
}  // namespace quorvane
