#include "ap-daemons/common/kestro_client.h"

#include <limits>
#include <utility>

#include "ap/common/interface_names.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"

namespace quorvane {
namespace ap {

namespace {

using org::salvetto::plovenix::DeviceProxy;
using org::salvetto::plovenix::IPConfigProxy;
using org::salvetto::plovenix::ManagerProxy;
using org::salvetto::plovenix::ServiceProxy;

using interface_names::kLanBridge;
using interface_names::kSetupMeshBridge;
using interface_names::kStationModeBridge;
using interface_names::kWan0;

using LeaseList = std::vector<std::map<std::string, std::string>>;

constexpr char kPppLabel[] = "ppp";
constexpr char kPppDevicePrefix[] = "/device/ppp";

// |now| + |seconds|, saturating at the largest representable time.
base::Time AddSeconds(base::Time now, int seconds) {
  int64_t delta_us = static_cast<int64_t>(seconds) * 1000000;
  int64_t now_us = now.SinceUnixEpoch().InMicroseconds();
  int64_t max = std::numeric_limits<int64_t>::max();
  int64_t min = std::numeric_limits<int64_t>::min();
  int64_t sum;
  if (delta_us > 0 && now_us > max - delta_us) {
    sum = max;
  } else if (delta_us < 0 && now_us < min - delta_us) {
    sum = min;
  } else {
    sum = now_us + delta_us;
  }
  return base::Time::UnixEpoch() + base::TimeDelta::Microseconds(sum);
}

std::string LookUp(const std::map<std::string, std::string>& entry,
                   const std::string& key) {
  auto it = entry.find(key);
  return it == entry.end() ? std::string() : it->second;
}

}  // namespace

KestroClient::KestroClient(std::shared_ptr<dbus::Bus> bus)
    : bus_(std::move(bus)) {
  connection_ = std::make_unique<KestroConnection>(bus_);
  BuildWatchTree();
}

KestroClient::~KestroClient() {
  // Pending registration runs and signal deliveries must not reach a
  // half-destroyed client.
  weak_factory_.InvalidateWeakPtrs();
}

std::string KestroClient::DevicePath(const std::string& interface) {
  std::string sanitized = interface;
  for (char& c : sanitized) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                 (c >= '0' && c <= '9') || c == '_';
    if (!plain) c = '_';
  }
  return "/device/" + sanitized;
}

void KestroClient::BuildWatchTree() {
  // Watches hold weak references: the client destroys the tree it owns
  // after invalidating them.
  base::WeakPtr<KestroClient> weak = weak_factory_.GetWeakPtr();
  auto* manager = connection_->root();

  manager->WatchProperty<std::string>("ConnectionState", "offline",
                                      [weak](const std::string& state) {
                                        if (weak)
                                          weak->SetConnectionState(state);
                                      });

  // The WAN service and its IP configuration.
  auto* wan_service = manager->AddChild<ServiceProxy>(
      "Services",
      std::make_unique<ListDBusPathFilter<ServiceProxy>>(
          bus_, "Device", stavro::Any(dbus::ObjectPath(DevicePath(kWan0)))));
  wan_service->WatchProperty<stavro::VariantDictionary>(
      "SavedIPConfig", stavro::VariantDictionary(),
      [weak](const stavro::VariantDictionary& saved) {
        if (weak) weak->OnSavedIpConfigChanged(saved);
      });
  auto* wan_ip_config =
      wan_service->AddChild<IPConfigProxy>("IPConfig", nullptr);
  wan_ip_config->WatchProperty<std::vector<std::string>>(
      "NameServers", {}, [weak](const std::vector<std::string>& servers) {
        if (weak) weak->OnNameServersChanged(servers);
      });
  WatchAddressAndGateway(wan_ip_config, kWan0);

  // The WAN device: DHCPv6 and link.
  auto* wan_device = manager->AddChild<DeviceProxy>(
      "Devices", std::make_unique<ListValueDBusPathFilter<DeviceProxy>>(
                     bus_, dbus::ObjectPath(DevicePath(kWan0))));
  WatchDhcpv6(wan_device);
  wan_device->WatchProperty<bool>("Ethernet.LinkUp", false, [weak](bool link) {
    if (weak) weak->SetWanLink(link);
  });

  // The PPP device: DHCPv6 and the WAN interface name.
  auto* ppp_device = manager->AddChild<DeviceProxy>(
      "Devices", std::make_unique<ListPrefixDBusPathFilter<DeviceProxy>>(
                     bus_, kPppDevicePrefix));
  WatchDhcpv6(ppp_device);
  ppp_device->WatchProperty<std::string>("Interface", kWan0,
                                         [weak](const std::string& interface) {
                                           if (weak)
                                             weak->SetWanInterface(interface);
                                         });

  // The selected service's addresses, reported as "ppp".
  auto* selected_service =
      manager->AddChild<ServiceProxy>("SelectedService", nullptr);
  WatchAddressAndGateway(
      selected_service->AddChild<IPConfigProxy>("IPConfig", nullptr),
      kPppLabel);

  // The bridges' services.
  for (const char* bridge :
       {kLanBridge, kStationModeBridge, kSetupMeshBridge}) {
    auto* service = manager->AddChild<ServiceProxy>(
        "Services",
        std::make_unique<ListDBusPathFilter<ServiceProxy>>(
            bus_, "Device", stavro::Any(dbus::ObjectPath(DevicePath(bridge)))));
    WatchAddressAndGateway(
        service->AddChild<IPConfigProxy>("IPConfig", nullptr), bridge);
  }
}

void KestroClient::WatchDhcpv6(KestroWrapper<DeviceProxy>* device) {
  base::WeakPtr<KestroClient> weak = weak_factory_.GetWeakPtr();
  auto* ip_config = device->AddChild<IPConfigProxy>(
      "IPConfigs", std::make_unique<ListDBusPathFilter<IPConfigProxy>>(
                       bus_, "Method", stavro::Any(std::string("dhcp6"))));
  ip_config->WatchProperty<LeaseList>(
      "Dhcpv6DelegatedPrefixes", {}, [weak](const LeaseList& leases) {
        if (weak) weak->OnDhcpv6DelegatedPrefixesChanged(leases);
      });
  ip_config->WatchProperty<LeaseList>(
      "Dhcpv6Addresses", {}, [weak](const LeaseList& leases) {
        if (weak) weak->OnDhcpv6AddressesChanged(leases);
      });
}

void KestroClient::WatchAddressAndGateway(
    KestroWrapper<IPConfigProxy>* ip_config, const std::string& label) {
  base::WeakPtr<KestroClient> weak = weak_factory_.GetWeakPtr();
  ip_config->WatchProperty<std::string>(
      "Address", "", [weak, label](const std::string& address) {
        if (weak) weak->OnAddressChanged(label, address);
      });
  ip_config->WatchProperty<std::string>(
      "Gateway", "", [weak, label](const std::string& gateway) {
        if (weak) weak->OnGatewayChanged(label, gateway);
      });
}

// Callback lists are walked by index on copies of the callbacks: a callback
// may register another one, or destroy the client.
#define AP_RUN_CALLBACKS(list, ...)                                     \
  do {                                                                  \
    base::WeakPtr<KestroClient> weak_self = weak_factory_.GetWeakPtr(); \
    for (size_t i = 0; i < list.size(); ++i) {                          \
      auto callback = list[i];                                          \
      callback(__VA_ARGS__);                                            \
      if (!weak_self) return;                                           \
    }                                                                   \
  } while (0)

void KestroClient::RegisterConnectionStateCallback(
    ConnectionStateCallback callback) {
  VLOG(1) << "RegisterConnectionStateCallback";
  connection_state_callbacks_.push_back(callback);
  callback(connection_state_);
}

void KestroClient::RegisterWanIpConfigurationCallback(
    WanIpConfigurationCallback callback) {
  wan_ip_configuration_callbacks_.push_back(callback);
  base::MessageLoop::current()->PostTask(
      [weak = weak_factory_.GetWeakPtr(), callback]() {
        if (weak) callback(weak->wan_ip_configuration_);
      });
}

void KestroClient::RegisterWanLinkCallback(WanLinkCallback callback) {
  wan_link_callbacks_.push_back(callback);
  callback(wan_link_);
}

void KestroClient::RegisterNameServersCallback(NameServersCallback callback) {
  name_servers_callbacks_.push_back(std::move(callback));
}

void KestroClient::RegisterSavedNameServersCallback(
    NameServersCallback callback) {
  saved_name_servers_callbacks_.push_back(std::move(callback));
}

void KestroClient::RegisterWanInterfaceCallback(WanInterfaceCallback callback) {
  wan_interface_callbacks_.push_back(callback);
  base::MessageLoop::current()->PostTask(
      [weak = weak_factory_.GetWeakPtr(), callback]() {
        if (weak) callback(weak->wan_interface_);
      });
}

void KestroClient::RegisterDhcpv6DelegatedPrefixesCallback(
    Dhcpv6LeasesCallback callback) {
  dhcpv6_delegated_prefixes_callbacks_.push_back(std::move(callback));
}

void KestroClient::RegisterDhcpv6AddressesCallback(
    Dhcpv6LeasesCallback callback) {
  dhcpv6_addresses_callbacks_.push_back(std::move(callback));
}

std::string KestroClient::GetConnectionState() { return connection_state_; }

const WanIpConfiguration& KestroClient::GetWanIpConfiguration() {
  return wan_ip_configuration_;
}

void KestroClient::SetConnectionState(const std::string& state) {
  connection_state_ = state;
  AP_RUN_CALLBACKS(connection_state_callbacks_, connection_state_);
}

void KestroClient::SetWanLink(bool link) {
  wan_link_ = link;
  AP_RUN_CALLBACKS(wan_link_callbacks_, wan_link_);
}

void KestroClient::SetWanInterface(const std::string& interface) {
  wan_interface_ = interface;
  AP_RUN_CALLBACKS(wan_interface_callbacks_, wan_interface_);
}

void KestroClient::OnNameServersChanged(
    const std::vector<std::string>& name_servers) {
  AP_RUN_CALLBACKS(name_servers_callbacks_, name_servers);
}

void KestroClient::OnSavedIpConfigChanged(
    const stavro::VariantDictionary& saved) {
  // An entry of another type counts as absent.
  std::vector<std::string> name_servers =
      stavro::GetVariantValueOrDefault<std::vector<std::string>>(saved,
                                                                 "NameServers");
  AP_RUN_CALLBACKS(saved_name_servers_callbacks_, name_servers);
}

void KestroClient::OnAddressChanged(const std::string& label,
                                    const std::string& address) {
  ip_configurations_[label].address = address;
  SelectWanIpConfiguration();
}

void KestroClient::OnGatewayChanged(const std::string& label,
                                    const std::string& gateway) {
  ip_configurations_[label].gateway = gateway;
  SelectWanIpConfiguration();
}

void KestroClient::OnDhcpv6DelegatedPrefixesChanged(const LeaseList& leases) {
  std::vector<Dhcpv6Lease> parsed = ParseDhcpv6Leases(leases);
  AP_RUN_CALLBACKS(dhcpv6_delegated_prefixes_callbacks_, parsed);
}

void KestroClient::OnDhcpv6AddressesChanged(const LeaseList& leases) {
  std::vector<Dhcpv6Lease> parsed = ParseDhcpv6Leases(leases);
  AP_RUN_CALLBACKS(dhcpv6_addresses_callbacks_, parsed);
}

void KestroClient::SelectWanIpConfiguration() {
  WanIpConfiguration candidate;
  for (const char* label :
       {kWan0, kPppLabel, kLanBridge, kStationModeBridge, kSetupMeshBridge}) {
    auto it = ip_configurations_.find(label);
    if (it != ip_configurations_.end() && !it->second.address.empty()) {
      candidate = it->second;
      break;
    }
  }
  if (candidate == wan_ip_configuration_) return;
  wan_ip_configuration_ = candidate;
  AP_RUN_CALLBACKS(wan_ip_configuration_callbacks_, wan_ip_configuration_);
}

#undef AP_RUN_CALLBACKS

std::vector<Dhcpv6Lease> KestroClient::ParseDhcpv6Leases(
    const LeaseList& leases, base::Clock* clock) {
  std::vector<Dhcpv6Lease> result;
  for (const auto& entry : leases) {
    std::string lease_text = LookUp(entry, "LeaseDurationSeconds");
    std::string preferred_text = LookUp(entry, "PreferredLeaseDurationSeconds");
    std::string length_text = LookUp(entry, "Length");
    kestro::IPAddress address(LookUp(entry, "Address"));
    int lease_seconds = 0;
    int preferred_seconds = 0;
    int length = 0;
    bool valid = !lease_text.empty() &&
                 base::StringToInt(lease_text, &lease_seconds) &&
                 base::StringToInt(preferred_text, &preferred_seconds) &&
                 base::StringToInt(length_text, &length) &&
                 address.family() != kestro::IPAddress::kFamilyUnknown &&
                 address.address().GetLength() ==
                     kestro::IPAddress::GetAddressLength(address.family()) &&
                 // A prefix length the family cannot have would reach the
                 // kernel as a huge unsigned value.
                 length >= 0 &&
                 static_cast<unsigned int>(length) <=
                     kestro::IPAddress::GetMaxPrefixLength(address.family());
    if (!valid) {
      LOG(WARNING) << "Unable to get DHCPv6 lease values";
      continue;
    }
    Dhcpv6Lease lease;
    lease.address = address;
    lease.address.set_prefix(static_cast<unsigned int>(length));
    lease.lease_expiration = AddSeconds(clock->Now(), lease_seconds);
    lease.preferred_expiration = AddSeconds(clock->Now(), preferred_seconds);
    result.push_back(lease);
  }
  return result;
}

std::unique_ptr<ServiceProxy> GetServiceProxyForInterface(
    const std::shared_ptr<dbus::Bus>& bus, const std::string& interface_name) {
  ManagerProxy manager(bus);
  stavro::VariantDictionary properties;
  if (!manager.GetProperties(&properties)) return nullptr;
  auto services = properties.find("ServiceCompleteList");
  if (services == properties.end()) return nullptr;
  const auto* paths = services->second.GetPtr<std::vector<dbus::ObjectPath>>();
  if (!paths) return nullptr;
  dbus::ObjectPath device_path("/device/" + interface_name);
  for (const dbus::ObjectPath& path : *paths) {
    if (!path.IsValid()) continue;
    auto service = std::make_unique<ServiceProxy>(bus, path);
    stavro::VariantDictionary service_properties;
    if (!service->GetProperties(&service_properties)) continue;
    auto device = service_properties.find("Device");
    if (device == service_properties.end()) continue;
    const auto* device_value = device->second.GetPtr<dbus::ObjectPath>();
    if (device_value && *device_value == device_path) return service;
  }
  return nullptr;
}

bool IsConnectionManagerRunning(dbus::Bus* bus) {
  return bus && !bus->GetServiceOwnerAndBlock(
                        org::salvetto::plovenix::kServiceName).empty();
}

std::unique_ptr<ManagerProxy> CreateConnectionManagerProxy(
    const std::shared_ptr<dbus::Bus>& bus) {
  return std::make_unique<ManagerProxy>(bus);
}

std::unique_ptr<DeviceProxy> CreateDeviceProxy(
    const std::shared_ptr<dbus::Bus>& bus, const std::string& interface_name) {
  return std::make_unique<DeviceProxy>(
      bus, dbus::ObjectPath("/device/" + interface_name));
}

}  // namespace ap
}  // namespace quorvane
