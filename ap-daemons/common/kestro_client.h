// The connection-manager client: follows org.salvetto.plovenix and reduces
// its object graph to the WAN facts the daemons act on (connection state,
// WAN interface and link, the selected WAN address and gateway, name
// servers, DHCPv6 leases), with callbacks. It only reads.

#ifndef AP_DAEMONS_COMMON_KESTRO_CLIENT_H_
#define AP_DAEMONS_COMMON_KESTRO_CLIENT_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/common/kestro_connection.h"
#include "ap-daemons/common/plovenix_proxies.h"
#include "platform/base/clock.h"
#include "platform/base/time.h"
#include "platform/base/weak_ptr.h"
#include "platform/dbus/bus.h"
#include "platform/kestro/ip_address.h"
#include "platform/stavro/variant_dictionary.h"

namespace quorvane {
namespace ap {

// The selected WAN address and gateway as the connection manager reports
// them; empty until reported.
struct WanIpConfiguration {
  std::string address;
  std::string gateway;

  bool operator==(const WanIpConfiguration& other) const {
    return address == other.address && gateway == other.gateway;
  }
  bool operator!=(const WanIpConfiguration& other) const {
    return !(*this == other);
  }
};

// One DHCPv6 delegated prefix or address with the wall-clock times its
// lease and its preferred lifetime end.
struct Dhcpv6Lease {
  kestro::IPAddress address;
  base::Time lease_expiration;
  base::Time preferred_expiration;
};

class KestroClient {
 public:
  using ConnectionStateCallback = std::function<void(const std::string&)>;
  using WanIpConfigurationCallback =
      std::function<void(const WanIpConfiguration&)>;
  using WanLinkCallback = std::function<void(bool)>;
  using NameServersCallback =
      std::function<void(const std::vector<std::string>&)>;
  using WanInterfaceCallback = std::function<void(const std::string&)>;
  using Dhcpv6LeasesCallback =
      std::function<void(const std::vector<Dhcpv6Lease>&)>;

  // Builds the watch tree with blocking reads; on return the values hold
  // what the connection manager reported, or their defaults.
  explicit KestroClient(std::shared_ptr<dbus::Bus> bus);
  KestroClient(const KestroClient&) = delete;
  KestroClient& operator=(const KestroClient&) = delete;
  virtual ~KestroClient();

  // Runs |callback| at once with the current state, then on every report.
  virtual void RegisterConnectionStateCallback(
      ConnectionStateCallback callback);
  // Posts one run with the configuration current when it runs, then runs
  // on every change.
  virtual void RegisterWanIpConfigurationCallback(
      WanIpConfigurationCallback callback);
  // Runs |callback| at once with the current link, then on every report.
  virtual void RegisterWanLinkCallback(WanLinkCallback callback);
  // Run on every report only.
  virtual void RegisterNameServersCallback(NameServersCallback callback);
  virtual void RegisterSavedNameServersCallback(NameServersCallback callback);
  // Posts one run with the interface current when it runs, then runs on
  // every report.
  virtual void RegisterWanInterfaceCallback(WanInterfaceCallback callback);
  virtual std::string GetConnectionState();
  // Stays valid for the client's life; changes with later selections.
  virtual const WanIpConfiguration& GetWanIpConfiguration();

  // Run on every report of the WAN or PPP device's DHCPv6 configuration.
  void RegisterDhcpv6DelegatedPrefixesCallback(Dhcpv6LeasesCallback callback);
  void RegisterDhcpv6AddressesCallback(Dhcpv6LeasesCallback callback);

  // Converts the connection manager's lease dictionaries; entries with a
  // missing or malformed value are logged and left out.
  static std::vector<Dhcpv6Lease> ParseDhcpv6Leases(
      const std::vector<std::map<std::string, std::string>>& leases,
      base::Clock* clock = base::DefaultClock());

  // "/device/" + |interface| with every character outside [A-Za-z0-9_]
  // replaced by "_".
  static std::string DevicePath(const std::string& interface);

 private:
  using ManagerProxy = org::salvetto::plovenix::ManagerProxy;
  using DeviceProxy = org::salvetto::plovenix::DeviceProxy;
  using ServiceProxy = org::salvetto::plovenix::ServiceProxy;
  using IPConfigProxy = org::salvetto::plovenix::IPConfigProxy;

  void BuildWatchTree();
  void WatchDhcpv6(KestroWrapper<DeviceProxy>* device);
  void WatchAddressAndGateway(KestroWrapper<IPConfigProxy>* ip_config,
                              const std::string& label);

  void SetConnectionState(const std::string& state);
  void SetWanLink(bool link);
  void SetWanInterface(const std::string& interface);
  void OnNameServersChanged(const std::vector<std::string>& name_servers);
  void OnSavedIpConfigChanged(const stavro::VariantDictionary& saved);
  void OnAddressChanged(const std::string& label, const std::string& address);
  void OnGatewayChanged(const std::string& label, const std::string& gateway);
  void OnDhcpv6DelegatedPrefixesChanged(
      const std::vector<std::map<std::string, std::string>>& leases);
  void OnDhcpv6AddressesChanged(
      const std::vector<std::map<std::string, std::string>>& leases);
  void SelectWanIpConfiguration();

  std::shared_ptr<dbus::Bus> bus_;
  std::string connection_state_ = "offline";
  std::map<std::string, WanIpConfiguration> ip_configurations_;
  bool wan_link_ = false;
  WanIpConfiguration wan_ip_configuration_;
  std::string wan_interface_;
  std::vector<ConnectionStateCallback> connection_state_callbacks_;
  std::vector<WanIpConfigurationCallback> wan_ip_configuration_callbacks_;
  std::vector<WanLinkCallback> wan_link_callbacks_;
  std::vector<NameServersCallback> name_servers_callbacks_;
  std::vector<NameServersCallback> saved_name_servers_callbacks_;
  std::vector<WanInterfaceCallback> wan_interface_callbacks_;
  std::vector<Dhcpv6LeasesCallback> dhcpv6_delegated_prefixes_callbacks_;
  std::vector<Dhcpv6LeasesCallback> dhcpv6_addresses_callbacks_;
  std::unique_ptr<KestroConnection> connection_;
  base::WeakPtrFactory<KestroClient> weak_factory_{this};
};

// The connection manager's service whose "Device" is "/device/" followed by
// |interface_name| (not sanitized), found once by reading every service of
// the manager's "ServiceCompleteList" in order; null when there is none or
// the connection manager cannot be read.
std::unique_ptr<org::salvetto::plovenix::ServiceProxy>
GetServiceProxyForInterface(const std::shared_ptr<dbus::Bus>& bus,
                            const std::string& interface_name);

// One-off questions to the connection manager, without the watch tree.
// Whether "org.salvetto.plovenix" has an owner now (blocking).
bool IsConnectionManagerRunning(dbus::Bus* bus);
// New bindings of the Manager at "/" and of the Device at "/device/" +
// |interface_name|; making one does not touch the bus.
std::unique_ptr<org::salvetto::plovenix::ManagerProxy>
CreateConnectionManagerProxy(const std::shared_ptr<dbus::Bus>& bus);
std::unique_ptr<org::salvetto::plovenix::DeviceProxy> CreateDeviceProxy(
    const std::shared_ptr<dbus::Bus>& bus, const std::string& interface_name);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_COMMON_KESTRO_CLIENT_H_
