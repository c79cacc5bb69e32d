#include "ap-daemons/reflector/reflector_daemon.h"

#include <map>

#include "ap/common/interface_names.h"
#include "ap/common/mac_address.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

ReflectorDaemon::ReflectorDaemon() = default;

ReflectorDaemon::~ReflectorDaemon() = default;

int ReflectorDaemon::OnInit() {
  int result = DBusDaemon::OnInit();
  if (result != 0) return result;
  configuration_monitor_ = std::make_unique<ConfigurationMonitor>(bus_);
  configuration_monitor_->SetConfigurationChangedCallback(
      [this](const DeviceConfiguration&) { UpdateSharedStations(); });
  lease_monitor_ = std::make_unique<DhcpLeaseMonitor>(
      [this](const std::vector<DhcpLeaseEntry>& leases) {
        leases_ = leases;
        UpdateSharedStations();
      });
  // Followed before the sockets are opened, so that a bridge made again
  // meanwhile is heard of.
  bridges_ = std::make_unique<LinkIndexes>(
      std::vector<std::string>{interface_names::kGuestBridge,
                               interface_names::kLanBridge},
      [this](const std::string& bridge, int, int index) {
        mdns_reflector_->OnBridgeIndex(bridge, index);
        ssdp_reflector_->OnBridgeIndex(bridge, index);
      });
  mdns_reflector_ = std::make_unique<MdnsReflector>(&shared_addresses_);
  CHECK(mdns_reflector_->Start()) << "mdns_reflector_->Start()";
  ssdp_reflector_ = std::make_unique<SsdpReflector>();
  CHECK(ssdp_reflector_->Start()) << "ssdp_reflector_->Start()";
  return 0;
}

void ReflectorDaemon::UpdateSharedStations() {
  const DeviceConfiguration* configuration =
      configuration_monitor_->GetConfiguration();
  if (!configuration) {
    LOG(WARNING) << "Missing device configuration";
    return;
  }
  shared_addresses_ = GetSharedAddresses(*configuration, leases_);
}

std::vector<kestro::IPAddress> ReflectorDaemon::GetSharedAddresses(
    const DeviceConfiguration& configuration,
    const std::vector<DhcpLeaseEntry>& leases) {
  std::map<kestro::ByteString, kestro::IPAddress> addresses_by_mac;
  for (const DhcpLeaseEntry& lease : leases) {
    addresses_by_mac.emplace(lease.mac_address.address(), lease.ip_address);
  }
  std::vector<kestro::IPAddress> shared;
  for (const auto& station : configuration.guest_network().shared_station()) {
    kestro::ByteString mac;
    if (!ConvertHexStringToByteString(station.mac_address(), &mac)) {
      LOG(WARNING) << "Skipping shared station with invalid MAC address \""
                   << station.mac_address() << "\"";
      continue;
    }
    auto lease = addresses_by_mac.find(mac);
    if (lease != addresses_by_mac.end()) shared.push_back(lease->second);
  }
  return shared;
}

}  // namespace ap
}  // namespace quorvane
