#include "ap-daemons/common/station_map.h"

#include <utility>

#include "ap/common/encoding.h"
#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

StationMap::StationMap()
    : StationMap(base::RootedPath(kMonitorDirectory).string()) {}

StationMap::StationMap(const std::string& directory)
    : salt_path_((base::FilePath(directory) / kSaltFileName).string()),
      station_map_path_(
          (base::FilePath(directory) / kStationMapFileName).string()) {}

StationMap::~StationMap() = default;

bool StationMap::IsMutable() const { return false; }

bool StationMap::LoadEncryptionSalt() {
  if (!IsMutable()) WatchStationMapFile();
  salt_.clear();
  if (!base::ReadFileToString(salt_path_, &salt_)) {
    salt_.clear();
    return false;
  }
  return !salt_.empty();
}

void StationMap::WatchStationMapFile() {
  if (salt_monitor_) return;
  // The monitor replaces the salt when a node joins a mesh; identifiers
  // computed afterwards must use the new one.
  salt_monitor_ = std::make_unique<FileChangeMonitor>(
      salt_path_, base::BindWeak(weak_factory_.GetWeakPtr(),
                                 &StationMap::LoadEncryptionSalt));
}

bool StationMap::LoadStations(StationList* stations) {
  std::string contents;
  if (!base::ReadFileToString(station_map_path_, &contents)) {
    LOG(INFO) << "No previous station information to load";
    return false;
  }
  if (!stations->ParseFromString(contents)) {
    LOG(WARNING) << "Unable to parse serialized station map";
    return false;
  }
  return true;
}

void StationMap::Reload() {
  StationList list;
  if (!LoadStations(&list)) return;
  stations_.clear();
  for (const Station& station : list.station()) {
    MacAddress mac_address;
    if (!MacAddress::ParseFromString(station.mac_address(), &mac_address)) {
      // The monitor never writes one; a damaged record must not take the
      // reader down.
      LOG(WARNING) << "Skipping station record with invalid MAC address";
      continue;
    }
    Station copy = station;
    copy.set_mac_address(mac_address.ToHexString());
    stations_[mac_address] = std::move(copy);
  }
}

bool StationMap::GetStationId(const MacAddress& mac_address,
                              std::string* station_id) {
  if (salt_.empty() && !LoadEncryptionSalt()) {
    LOG(WARNING) << "Unable to load encryption salt";
    return false;
  }
  *station_id = Sha256HexString(salt_ + mac_address.ToHexString());
  return true;
}

bool StationMap::FindInCache(const std::string& station_id,
                             MacAddress* mac_address) {
  for (const auto& [address, station] : stations_) {
    std::string id;
    if (!GetStationId(address, &id)) continue;
    if (id == station_id) {
      *mac_address = address;
      return true;
    }
  }
  return false;
}

bool StationMap::GetMacAddress(const std::string& station_id,
                               MacAddress* mac_address) {
  if (FindInCache(station_id, mac_address)) return true;
  if (!IsMutable()) {
    // The monitor may have added the station since the last reload.
    LOG(INFO) << "Cache miss on station lookup: " << station_id;
    Reload();
    if (FindInCache(station_id, mac_address)) return true;
  }
  LOG(INFO) << "Unable to find station: " << station_id;
  return false;
}

bool StationMap::GetSalt(std::string* salt) {
  if (salt_.empty() && !LoadEncryptionSalt()) return false;
  *salt = salt_;
  return true;
}

void StationMap::ForEachStation(const StationCallback& callback) const {
  for (const auto& [address, station] : stations_) callback(station);
}

}  // namespace ap
}  // namespace quorvane
