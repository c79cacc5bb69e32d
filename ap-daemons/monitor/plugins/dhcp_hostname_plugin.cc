#include "ap-daemons/monitor/plugins/dhcp_hostname_plugin.h"

#include <utility>

#include "ap-daemons/monitor/monitor.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap/common/dhcp_lease_monitor.h"
#include "ap/proto/storage.pb.h"

namespace quorvane {
namespace ap {

DhcpHostnamePlugin::DhcpHostnamePlugin() = default;

DhcpHostnamePlugin::DhcpHostnamePlugin(const std::string& lease_file)
    : lease_file_(lease_file) {}

DhcpHostnamePlugin::~DhcpHostnamePlugin() = default;

void DhcpHostnamePlugin::Start() {
  // The plugin owns the monitor, so its callback can't outlive the plugin.
  auto callback = [this](const std::vector<DhcpLeaseEntry>& leases) {
    OnLeasesChanged(leases);
  };
  std::unique_ptr<DhcpLeaseMonitor> monitor =
      lease_file_.empty()
          ? std::make_unique<DhcpLeaseMonitor>(callback)
          : std::make_unique<DhcpLeaseMonitor>(callback, lease_file_);
  lease_monitor_ = std::move(monitor);
}

void DhcpHostnamePlugin::Stop() { lease_monitor_.reset(); }

void DhcpHostnamePlugin::OnLeasesChanged(
    const std::vector<DhcpLeaseEntry>& leases) {
  MutableStationMap* map = monitor()->station_map();
  for (const DhcpLeaseEntry& lease : leases) {
    Station* station = map->FindOrAddStation(lease.mac_address);
    // A lease without a name keeps the one the client gave before.
    if (!lease.hostname.empty()) {
      station->set_dhcp_hostname(lease.hostname);
      map->ScheduleSync();
    }
    if (!lease.dhcp_options.empty()) {
      station->set_dhcp_options(lease.dhcp_options);
      map->ScheduleSync();
    }
    // The first address is the current one; others the station had are
    // out of date once it leases a new one.
    const std::string address = lease.ip_address.ToString();
    if (station->ip_addresses_size() == 0) {
      station->add_ip_addresses(address);
      map->ScheduleSync();
    } else if (station->ip_addresses(0) != address) {
      station->clear_ip_addresses();
      station->add_ip_addresses(address);
      map->ScheduleSync();
    }
  }
}

}  // namespace ap
}  // namespace quorvane
