#include "ap-daemons/common/subnet_conflicts.h"

#include <memory>
#include <string>

#include "ap-daemons/common/ip_address.h"
#include "ap/common/interface_names.h"
#include "ap/common/network_interfaces.h"

namespace quorvane {
namespace ap {

const char kPrimaryLanAddress[] = "192.168.86.1";
const char kAlternateLanAddress[] = "192.168.85.1";
const char kPrimarySetupAddress[] = "192.168.84.1";
const char kAlternateSetupAddress[] = "192.168.83.1";

namespace {

bool AddressConflictsWithWan(const DeviceConfiguration& configuration,
                             const std::string& address,
                             const NetworkInterfaces* interfaces) {
  if (configuration.enable_bridge_mode()) return false;
  kestro::IPAddress subnet(kestro::IPAddress::kFamilyIPv4);
  if (!subnet.SetAddressFromString(address)) return false;
  subnet.set_prefix(kestro::IPAddress::GetPrefixLengthFromMask(
      kestro::IPAddress::kFamilyIPv4, configuration.local_network().netmask()));
  return WanOverlapsSubnet(subnet, interfaces);
}

}  // namespace

bool WanOverlapsSubnet(const kestro::IPAddress& subnet,
                       const NetworkInterfaces* interfaces) {
  std::unique_ptr<NetworkInterfaces> owned_interfaces;
  if (!interfaces) {
    owned_interfaces = std::make_unique<NetworkInterfaces>();
    interfaces = owned_interfaces.get();
  }
  kestro::IPAddress wan_address(kestro::IPAddress::kFamilyIPv4);
  if (!interfaces->GetAddress(interface_names::kWan0, &wan_address)) {
    return false;
  }
  return SubnetsOverlap(wan_address, subnet);
}

bool LanSubnetConflictsWithWan(const DeviceConfiguration& configuration,
                               const NetworkInterfaces* interfaces) {
  return AddressConflictsWithWan(
      configuration, configuration.local_network().ip_address(), interfaces);
}

bool SetupSubnetConflictsWithWan(const DeviceConfiguration& configuration,
                                 const NetworkInterfaces* interfaces) {
  return AddressConflictsWithWan(
      configuration, configuration.local_network().setup_ip_address(),
      interfaces);
}

void UseAlternateLanSubnet(const DeviceConfiguration& current,
                           DeviceConfiguration* next) {
  next->mutable_local_network()->set_ip_address(
      current.local_network().ip_address() == kPrimaryLanAddress
          ? kAlternateLanAddress
          : kPrimaryLanAddress);
}

void UseAlternateSetupSubnet(const DeviceConfiguration& current,
                             DeviceConfiguration* next) {
  next->mutable_local_network()->set_setup_ip_address(
      current.local_network().setup_ip_address() == kPrimarySetupAddress
          ? kAlternateSetupAddress
          : kPrimarySetupAddress);
}

}  // namespace ap
}  // namespace quorvane
