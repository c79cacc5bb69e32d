#include "ap-daemons/monitor/plugins/ssdp_plugin.h"

#include <utility>

#include "ap-daemons/monitor/monitor.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap-daemons/monitor/parsers/device_description.h"
#include "ap-daemons/monitor/parsers/minissdpd_client.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/kestro/ip_address.h"
#include "platform/stavro/error.h"
#include "platform/stavro/http/http_request.h"
#include "platform/stavro/http/http_transport.h"

namespace quorvane {
namespace ap {

namespace {

base::Time Now() { return base::MessageLoop::current()->clock()->Now(); }

constexpr size_t kMaxRefusedLocations = 64;
constexpr size_t kMaxLoggedLocationLength = 200;

// The location as it may appear in the log: printable and not too long.
std::string PrintableLocation(const std::string& location) {
  std::string text = location.substr(0, kMaxLoggedLocationLength);
  for (char& c : text) {
    if (c < ' ' || c >= 0x7f || c == '"') c = '?';
  }
  return text;
}

}  // namespace

SsdpPlugin::SsdpPlugin(std::shared_ptr<stavro::http::Transport> transport,
                       std::unique_ptr<MiniSsdpdClient> client)
    : PeriodicPlugin(kInterval),
      transport_(std::move(transport)),
      client_(std::move(client)) {
  transport_->SetDefaultTimeout(kHttpTimeout);
  transport_->SetDefaultMaxResponseBodySize(kMaxDescriptionSize);
}

SsdpPlugin::~SsdpPlugin() = default;

// static
bool SsdpPlugin::ParseLocation(const std::string& url, Location* location) {
  std::string scheme;
  for (const char* prefix : {"http://", "https://"}) {
    if (url.rfind(prefix, 0) == 0) scheme = prefix;
  }
  if (scheme.empty()) return false;
  for (unsigned char c : url) {
    if (c <= ' ' || c >= 0x7f || c == '\\') return false;
  }
  const size_t authority_end = url.find_first_of("/?#", scheme.size());
  const std::string authority =
      url.substr(scheme.size(), authority_end == std::string::npos
                                    ? std::string::npos
                                    : authority_end - scheme.size());
  const std::string rest =
      authority_end == std::string::npos ? "" : url.substr(authority_end);
  if (authority.find('@') != std::string::npos) return false;

  // The host must be what the station map knows the device by: an IPv4
  // literal, so the address that is matched is the one that is fetched.
  std::string host = authority;
  const size_t colon = authority.find(':');
  if (colon != std::string::npos) {
    host = authority.substr(0, colon);
    const std::string port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) == 0 || std::stoul(port) > 65535) {
      return false;
    }
  }
  const kestro::IPAddress address(host);
  if (!address.IsValid() ||
      address.family() != kestro::IPAddress::kFamilyIPv4) {
    return false;
  }
  location->host = host;
  location->url = scheme + authority + rest;
  return true;
}

void SsdpPlugin::Run() {
  client_->QueryRootDevices([this](const std::vector<SsdpService>& services) {
    OnServicesFound(services);
  });
}

void SsdpPlugin::OnServicesFound(const std::vector<SsdpService>& services) {
  LOG(INFO) << "Found " << services.size() << " SSDP services";
  MutableStationMap* station_map = monitor()->station_map();
  // The table follows the map: a station the map dropped since the last
  // pass is forgotten, and fetched afresh when it is seen again.
  station_map->PruneToStations(&last_fetch_times_, &fetch_removals_seen_);
  int requests = 0;
  for (const SsdpService& service : services) {
    Location location;
    if (!ParseLocation(service.location, &location)) {
      // Bounded: a device announcing ever new locations can't grow it.
      if (refused_locations_.size() >= kMaxRefusedLocations) {
        refused_locations_.clear();
      }
      if (refused_locations_.insert(service.location).second) {
        LOG_LIMITED(WARNING) << "Refusing SSDP location \""
                             << PrintableLocation(service.location) << "\"";
      }
      continue;
    }
    const kestro::IPAddress address(location.host);
    Station* station = station_map->FindOrAddLanStationByIp(address);
    // The map may just have dropped a record to make room.
    station_map->PruneToStations(&last_fetch_times_, &fetch_removals_seen_);
    if (!station) continue;
    MacAddress mac_address;
    if (!MacAddress::ParseFromString(station->mac_address(), &mac_address)) {
      continue;
    }
    auto last = last_fetch_times_.find(mac_address);
    const base::Time now = Now();
    if (last != last_fetch_times_.end() &&
        now - last->second < kRefetchInterval) {
      continue;
    }
    if (++requests > kMaxRequestsPerPass) break;
    last_fetch_times_[mac_address] = now;

    base::WeakPtr<SsdpPlugin> self = weak_factory_.GetWeakPtr();
    stavro::http::Get(
        location.url, {}, transport_,
        [self, mac_address](stavro::http::RequestID,
                            std::unique_ptr<stavro::http::Response> response) {
          if (self)
            self->OnDescriptionReceived(mac_address, std::move(response));
        },
        [self, mac_address](stavro::http::RequestID,
                            const stavro::Error* error) {
          if (self) self->OnDescriptionFailed(mac_address, error);
        });
  }
}

void SsdpPlugin::OnDescriptionReceived(
    const MacAddress& mac_address,
    std::unique_ptr<stavro::http::Response> response) {
  MutableStationMap* station_map = monitor()->station_map();
  Station* station = station_map->FindStation(mac_address);
  if (!station) return;

  const std::map<std::string, std::string> attributes =
      ReadDeviceAttributes(response->GetData());
  if (attributes.empty()) return;

  station->clear_upnp_attribute();
  for (const auto& [key, value] : attributes) {
    Station::UpnpAttribute* attribute = station->add_upnp_attribute();
    attribute->set_key(key);
    attribute->set_value(value);
  }
  station_map->ScheduleSync();
}

void SsdpPlugin::OnDescriptionFailed(const MacAddress& mac_address,
                                     const stavro::Error* error) {
  LOG(WARNING) << "HTTP request to " << mac_address.ToHexString()
               << " failed: " << (error ? error->GetMessage() : "");
}

}  // namespace ap
}  // namespace quorvane
