#include "ap-daemons/monitor/mutable_station_map.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "ap-daemons/monitor/monitor.h"
#include "ap/common/encoding.h"
#include "ap/common/interface_names.h"
#include "ap/common/network_interfaces.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/callback.h"
#include "platform/base/clock.h"
#include "platform/base/file_util.h"
#include "platform/base/log_rate_limit.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/rand_util.h"
#include "platform/base/string_util.h"
#include "platform/kestro/ip_address.h"

namespace quorvane {
namespace ap {

namespace {

// The address of every station the node has seen: root's alone.
constexpr mode_t kStationMapFileMode = 0600;

// What the sanitizer is told a file reader may take from a file's end; the
// sanitizer itself only rewrites the texts it is handed.
constexpr size_t kSanitizerTailLimit = 5 * 1024 * 1024;
// Bad texts remembered so that each is logged once; a device that sends a
// new one all the time only makes the memory start over.
constexpr size_t kMaxReportedTexts = 256;

// The first 64 bits of an identifier (upper-case hexadecimal); false for
// text that can't be one.
bool IdPrefix(const std::string& station_id, uint64_t* prefix) {
  if (station_id.size() != 64) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < 16; ++i) {
    const char c = station_id[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    value = (value << 4) | static_cast<uint64_t>(digit);
  }
  *prefix = value;
  return true;
}

// |text| with every byte outside printable ASCII written as \xNN, so that
// a bad name can be logged without passing the bad bytes on.
std::string Printable(const std::string& text) {
  std::string result;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      result += static_cast<char>(c);
    } else {
      result += base::StringPrintf("\\x%02x", c);
    }
  }
  return result;
}

}  // namespace

void DiskSynchronizer::Sync() { ::sync(); }

TimeProvider::TimeProvider(base::Clock* clock)
    : clock_(clock ? clock : base::DefaultClock()) {}

base::Time TimeProvider::Now() { return clock_->Now(); }

MutableStationMap::MutableStationMap(Monitor* monitor)
    : monitor_(monitor),
      network_interfaces_(std::make_shared<NetworkInterfaces>()),
      disk_synchronizer_(std::make_unique<DiskSynchronizer>()),
      time_provider_(std::make_unique<TimeProvider>()) {}

MutableStationMap::MutableStationMap(
    Monitor* monitor, const std::string& directory,
    std::unique_ptr<TimeProvider> time_provider,
    std::unique_ptr<DiskSynchronizer> disk_synchronizer,
    std::shared_ptr<NetworkInterfaces> network_interfaces)
    : StationMap(directory),
      monitor_(monitor),
      network_interfaces_(std::move(network_interfaces)),
      disk_synchronizer_(std::move(disk_synchronizer)),
      time_provider_(std::move(time_provider)) {}

MutableStationMap::~MutableStationMap() = default;

bool MutableStationMap::IsMutable() const { return true; }

void MutableStationMap::Init() {
  // Temporary files of writes that a crash cut short.
  base::DeleteAtomicWriteLeftovers(base::FilePath(salt_path_));
  base::DeleteAtomicWriteLeftovers(base::FilePath(station_map_path_));

  if (!LoadEncryptionSalt() || salt_.size() != kSaltLength) {
    LOG(INFO) << "Generating new station id salt";
    salt_ = base::RandBytesAsString(kSaltLength);
    CHECK(SaveEncryptionSalt()) << "Unable to write station id salt";
  }
  Reload();
}

void MutableStationMap::Reload() {
  StationMap::Reload();
  DropIdIndex();
  ++removals_;
}

bool MutableStationMap::SaveEncryptionSalt() {
  // Written whole: a cut write must not leave a short salt, which would
  // silently change every station identifier at the next start.
  if (salt_.size() != kSaltLength ||
      !base::WriteFileAtomically(base::FilePath(salt_path_), salt_,
                                 kSaltFileMode)) {
    return false;
  }
  disk_synchronizer_->Sync();
  return true;
}

bool MutableStationMap::SetSalt(const std::vector<uint8_t>& salt) {
  if (salt.size() != kSaltLength) {
    LOG(WARNING) << "Cannot apply new salt value (invalid length)";
    return false;
  }
  // A salt that cannot be stored is refused, and the previous one kept: the
  // identifiers published stay those a restart would give (a full disk
  // must not stop the monitor either).
  std::string previous(salt.begin(), salt.end());
  salt_.swap(previous);
  if (!SaveEncryptionSalt()) {
    salt_.swap(previous);
    LOG(ERROR) << "Unable to write new station id salt";
    return false;
  }
  DropIdIndex();
  LOG(INFO) << "Changed station id salt";
  return true;
}

Station* MutableStationMap::FindStation(const MacAddress& mac_address) {
  auto it = stations_.find(mac_address);
  return it == stations_.end() ? nullptr : &it->second;
}

Station* MutableStationMap::FindOrAddStation(const MacAddress& mac_address) {
  auto [it, inserted] = stations_.try_emplace(mac_address);
  if (inserted) {
    it->second.set_mac_address(mac_address.ToHexString());
    AddToIdIndex(mac_address);
    if (stations_.size() > kMaxStations) DropOldestStation(mac_address);
  }
  return &it->second;
}

void MutableStationMap::DropOldestStation(const MacAddress& keep) {
  // Records come from ARP replies and bridge entries that anyone on the LAN
  // can make up, each of them connected: the one seen longest ago goes,
  // connected or not. Only the stations associated with our radios, which
  // the kernel vouches for and the radios bound, are spared.
  auto oldest = stations_.end();
  for (auto it = stations_.begin(); it != stations_.end(); ++it) {
    if (it->first == keep ||
        (it->second.connected() && it->second.wireless())) {
      continue;
    }
    if (oldest == stations_.end() ||
        it->second.last_seen_seconds_since_epoch() <
            oldest->second.last_seen_seconds_since_epoch()) {
      oldest = it;
    }
  }
  if (oldest == stations_.end()) return;
  const kestro::ByteString& bytes = oldest->first.address();
  id_index_.erase(
      std::remove_if(id_index_.begin(), id_index_.end(),
                     [&bytes](const IdIndexEntry& entry) {
                       return bytes.GetLength() == entry.mac_address.size() &&
                              std::memcmp(entry.mac_address.data(),
                                          bytes.GetConstData(),
                                          entry.mac_address.size()) == 0;
                     }),
      id_index_.end());
  stations_.erase(oldest);
  ++removals_;
}

Station* MutableStationMap::FindOrAddStationByIp(
    const std::string& interface_name, const kestro::IPAddress& address) {
  if (!network_interfaces_->CanReachAddress(interface_name, address)) {
    return nullptr;
  }
  MacAddress mac_address;
  if (!network_interfaces_->GetNeighborMacAddress(interface_name, address,
                                                  &mac_address)) {
    // Any datagram can name an address without a neighbor entry.
    LOG_LIMITED(WARNING) << "MAC address not found for IP: "
                         << address.ToString();
    return nullptr;
  }
  return FindOrAddStation(mac_address);
}

Station* MutableStationMap::FindOrAddLanStationByIp(
    const kestro::IPAddress& address) {
  Station* station = FindOrAddStationByIp(interface_names::kLanBridge, address);
  if (station) return station;
  return FindOrAddStationByIp(interface_names::kGuestBridge, address);
}

void MutableStationMap::ForEachStation(const MutableStationCallback& callback) {
  for (auto& [address, station] : stations_) callback(&station);
}

bool MutableStationMap::IsExpired(const Station& station) const {
  if (!station.has_last_seen_seconds_since_epoch() || station.connected()) {
    return false;
  }
  const int64_t now = time_provider_->Now().ToTimeT();
  return station.last_seen_seconds_since_epoch() < now - kExpirySeconds;
}

void MutableStationMap::ScheduleSync() {
  if (sync_scheduled_) return;
  base::MessageLoop* loop = base::MessageLoop::current();
  CHECK(loop) << "No message loop";
  sync_scheduled_ = true;
  loop->PostDelayedTask(
      base::BindWeak(weak_factory_.GetWeakPtr(), &MutableStationMap::Sync),
      kSyncDelay);
}

void MutableStationMap::SyncIfScheduled() {
  if (sync_scheduled_) Sync();
}

void MutableStationMap::Sync() {
  sync_scheduled_ = false;
  std::vector<stavro::VariantDictionary> entries;
  for (const auto& [address, station] : stations_) {
    if (entries.size() >= kMaxPublishedStations) break;
    if (IsExpired(station)) continue;
    entries.push_back(BuildStationEntry(station));
  }
  Save();
  if (cloud_state_enabled_) {
    monitor_->UpdateZeqState({{kStationsStateKey, std::move(entries)}});
  }
}

bool MutableStationMap::Save() {
  StationList list;
  list.mutable_station()->Reserve(static_cast<int>(stations_.size()));
  for (const auto& [address, station] : stations_) {
    Station* copy = list.add_station();
    *copy = station;
    // Connection state and addresses are only true while the daemon runs.
    copy->clear_connected();
    copy->clear_ip_addresses();
  }
  std::string serialized;
  if (!list.SerializeToString(&serialized) ||
      !base::WriteFileAtomically(base::FilePath(station_map_path_),
                                 serialized, kStationMapFileMode)) {
    LOG(WARNING) << "Unable to write station information to disk";
    return false;
  }
  disk_synchronizer_->Sync();
  return true;
}

std::string MutableStationMap::Sanitize(const std::string& text) {
  if (!text_sanitizer_) {
    text_sanitizer_ = std::make_unique<TextSanitizer>(kSanitizerTailLimit);
  }
  std::string sanitized;
  text_sanitizer_->Sanitize(text, &sanitized);
  return sanitized;
}

bool MutableStationMap::IsPublishable(const std::string& text,
                                      const char* what) {
  // libdbus refuses strings that are not UTF-8, and one bad text would
  // take the whole state update with it.
  if (base::IsStringUTF8(text)) return true;
  if (reported_texts_.size() >= kMaxReportedTexts) reported_texts_.clear();
  if (reported_texts_.insert(text).second) {
    LOG(WARNING) << "Skipping non-UTF8 " << what << ": " << Printable(text);
  }
  return false;
}

stavro::VariantDictionary MutableStationMap::BuildStationEntry(
    const Station& station) {
  const MacAddress mac_address(station.mac_address());
  std::string id;
  CHECK(GetStationId(mac_address, &id)) << "No station id salt";

  std::vector<std::string> mdns_names;
  for (const std::string& name : station.mdns_name()) {
    if (!IsPublishable(name, "name")) continue;
    mdns_names.push_back(Sanitize(name));
  }

  std::string band = "not_applicable";
  const std::string band_digit =
      interface_names::GetBand(station.wireless_interface());
  if (band_digit == "2") {
    band = "2400_mhz";
  } else if (band_digit == "5") {
    band = "5000_mhz";
  }

  std::string dhcp_hostname;
  if (IsPublishable(station.dhcp_hostname(), "DHCP host name")) {
    dhcp_hostname = Sanitize(station.dhcp_hostname());
  }

  std::vector<stavro::VariantDictionary> signals;
  for (const auto& feature : station.dns_sd_features()) {
    if (!IsPublishable(feature.key(), "DNS-SD key") ||
        !IsPublishable(feature.value(), "DNS-SD value")) {
      continue;
    }
    signals.push_back({{"_name", feature.key()}, {"_value", feature.value()}});
  }

  std::vector<stavro::VariantDictionary> upnp_attributes;
  for (const auto& attribute : station.upnp_attribute()) {
    if (!IsPublishable(attribute.key(), "UPnP attribute name") ||
        !IsPublishable(attribute.value(), "UPnP attribute value")) {
      continue;
    }
    upnp_attributes.push_back(
        {{"_name", attribute.key()}, {"_value", Sanitize(attribute.value())}});
  }

  std::vector<std::string> taxonomy_ids;
  if (!station.dhcp_options().empty()) {
    taxonomy_ids.push_back(Sha256HexString(station.dhcp_options()));
  }
  if (!station.hostapd_taxonomy().empty()) {
    taxonomy_ids.push_back(Sha256HexString(station.hostapd_taxonomy()));
  }

  const int32_t last_seen =
      station.connected() ? 0 : station.last_seen_seconds_since_epoch();
  return {
      {"_id", id},
      {"_mdnsNames", std::move(mdns_names)},
      {"_connected", station.connected()},
      {"_ipAddresses", std::vector<std::string>(station.ip_addresses().begin(),
                                                station.ip_addresses().end())},
      {"_oui", station.mac_address().substr(0, 6)},
      {"_wireless", station.wireless()},
      {"_wirelessBand", band},
      {"_dhcpHostname", dhcp_hostname},
      {"_guest",
       interface_names::IsGuestInterface(station.wireless_interface())},
      {"_categorizationSignals", std::move(signals)},
      {"_upnpAttributes", std::move(upnp_attributes)},
      {"_taxonomyIds", std::move(taxonomy_ids)},
      {"_lastSeenSecondsSinceEpoch", last_seen},
  };
}

bool MutableStationMap::GetMacAddress(const std::string& station_id,
                                      MacAddress* mac_address) {
  uint64_t prefix;
  if (IdPrefix(station_id, &prefix)) {
    if (!id_index_built_) BuildIdIndex();
    auto less = [](const IdIndexEntry& entry, uint64_t value) {
      return entry.id_prefix < value;
    };
    for (auto it =
             std::lower_bound(id_index_.begin(), id_index_.end(), prefix, less);
         it != id_index_.end() && it->id_prefix == prefix; ++it) {
      const MacAddress candidate(
          kestro::ByteString(it->mac_address.data(), it->mac_address.size()));
      std::string id;
      if (GetStationId(candidate, &id) && id == station_id) {
        *mac_address = candidate;
        return true;
      }
    }
  }
  LOG(INFO) << "Unable to find station: " << station_id;
  return false;
}

void MutableStationMap::BuildIdIndex() {
  id_index_.clear();
  id_index_built_ = true;
  id_index_.reserve(stations_.size());
  for (const auto& [address, station] : stations_) AddToIdIndex(address);
}

void MutableStationMap::AddToIdIndex(const MacAddress& mac_address) {
  if (!id_index_built_) return;
  std::string id;
  uint64_t prefix;
  if (!GetStationId(mac_address, &id) || !IdPrefix(id, &prefix)) return;
  IdIndexEntry entry{prefix, {}};
  const kestro::ByteString& bytes = mac_address.address();
  std::memcpy(entry.mac_address.data(), bytes.GetConstData(),
              std::min(bytes.GetLength(), entry.mac_address.size()));
  auto it = std::upper_bound(id_index_.begin(), id_index_.end(), prefix,
                             [](uint64_t value, const IdIndexEntry& e) {
                               return value < e.id_prefix;
                             });
  id_index_.insert(it, entry);
}

void MutableStationMap::DropIdIndex() {
  id_index_built_ = false;
  id_index_.clear();
  id_index_.shrink_to_fit();
}

}  // namespace ap
}  // namespace quorvane
