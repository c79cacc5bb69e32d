#include "ap-daemons/monitor/ssdp_plugin.h"

#include <utility>

#include "ap-daemons/monitor/device_description.h"
#include "ap-daemons/monitor/minissdpd_client.h"
#include "ap-daemons/monitor/monitor.h"
#include "ap-daemons/monitor/mutable_station_map.h"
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
std::string SsdpPlugin::GetUrlHost(const std::string& url) {
  size_t start;
  if (url.rfind("http://", 0) == 0) {
    start = 7;
  } else if (url.rfind("https://", 0) == 0) {
    start = 8;
  } else {
    return "";
  }
  const size_t end = url.find_first_of(" :/#?", start);
  return url.substr(start, end == std::string::npos ? end : end - start);
}

void SsdpPlugin::Run() {
  client_->QueryRootDevices(
      [this](const std::vector<SsdpService>& services) {
        OnServicesFound(services);
      });
}

void SsdpPlugin::OnServicesFound(const std::vector<SsdpService>& services) {
  LOG(INFO) << "Found " << services.size() << " SSDP services";
  MutableStationMap* station_map = monitor()->station_map();
  int requests = 0;
  for (const SsdpService& service : services) {
    const kestro::IPAddress address(GetUrlHost(service.location));
    if (!address.IsValid()) continue;
    Station* station = station_map->FindOrAddLanStationByIp(address);
    if (!station) continue;
    MacAddress mac_address;
    if (!MacAddress::ParseFromString(station->mac_address(), &mac_address)) {
      continue;
    }
    auto last = last_fetch_times_.find(mac_address);
    const base::Time now = Now();
    if (last != last_fetch_times_.end() && now - last->second < kRefetchInterval) {
      continue;
    }
    if (++requests > kMaxRequestsPerPass) break;
    last_fetch_times_[mac_address] = now;

    base::WeakPtr<SsdpPlugin> self = weak_factory_.GetWeakPtr();
    stavro::http::Get(
        service.location, {}, transport_,
        [self, mac_address](stavro::http::RequestID,
                            std::unique_ptr<stavro::http::Response> response) {
          if (self) self->OnDescriptionReceived(mac_address, std::move(response));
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
