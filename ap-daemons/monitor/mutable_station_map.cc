#include "ap-daemons/monitor/mutable_station_map.h"

#include "ap/proto/storage.pb.h"
#include "platform/base/clock.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

MutableStationMap::MutableStationMap(Monitor* monitor)
    : monitor_(monitor), clock_(base::DefaultClock()) {}

MutableStationMap::MutableStationMap(Monitor* monitor,
                                     const std::string& directory,
                                     base::Clock* clock)
    : StationMap(directory), monitor_(monitor), clock_(clock) {}

MutableStationMap::~MutableStationMap() = default;

bool MutableStationMap::IsMutable() const { return true; }

bool MutableStationMap::SetSalt(const std::vector<uint8_t>& salt) {
  if (salt.size() != kSaltLength) {
    LOG(WARNING) << "Cannot apply new salt value (invalid length)";
    return false;
  }
  salt_.assign(salt.begin(), salt.end());
  // Written whole: a cut write must not leave a short salt behind.
  CHECK(base::WriteFileAtomically(base::FilePath(salt_path_), salt_, 0644))
      << "Unable to write new station id salt";
  LOG(INFO) << "Changed station id salt";
  return true;
}

bool MutableStationMap::IsExpired(const Station& station) const {
  if (!station.has_last_seen_seconds_since_epoch() || station.connected()) {
    return false;
  }
  const int64_t now = clock_->Now().ToTimeT();
  return station.last_seen_seconds_since_epoch() < now - kExpirySeconds;
}

}  // namespace ap
}  // namespace quorvane
