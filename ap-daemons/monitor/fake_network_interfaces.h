// The device's interfaces as a test sets them: each with an IPv4 address
// and prefix, an ARP table and, where a test names one, an index.

#ifndef AP_DAEMONS_MONITOR_FAKE_NETWORK_INTERFACES_H_
#define AP_DAEMONS_MONITOR_FAKE_NETWORK_INTERFACES_H_

#include <map>
#include <string>

#include "ap/common/network_interfaces.h"
#include "platform/kestro/ip_address.h"

namespace quorvane {
namespace ap {

class FakeNetworkInterfaces : public NetworkInterfaces {
 public:
  // |address_and_prefix| like "192.168.86.1/24".
  void AddInterface(const std::string& name,
                    const std::string& address_and_prefix) {
    kestro::IPAddress address(kestro::IPAddress::kFamilyIPv4);
    address.SetAddressAndPrefixFromString(address_and_prefix);
    interfaces_[name].address = address;
  }
  void AddNeighbor(const std::string& name, const std::string& address,
                   const std::string& mac_address) {
    interfaces_[name].arp[address] = mac_address;
  }
  void SetIndex(const std::string& name, int index) { names_[index] = name; }
  void RemoveNeighbor(const std::string& name, const std::string& address) {
    interfaces_[name].arp.erase(address);
  }

  bool GetAddress(const std::string& name,
                  kestro::IPAddress* address) const override {
    auto it = interfaces_.find(name);
    if (it == interfaces_.end() || !it->second.address.IsValid()) return false;
    *address = it->second.address;
    return true;
  }
  bool CanReachAddress(const std::string& name,
                       const kestro::IPAddress& address) const override {
    kestro::IPAddress own;
    return GetAddress(name, &own) && own.CanReachAddress(address);
  }
  bool GetNeighborMacAddress(const std::string& name,
                             const kestro::IPAddress& address,
                             MacAddress* mac_address) const override {
    auto it = interfaces_.find(name);
    if (it == interfaces_.end()) return false;
    auto entry = it->second.arp.find(address.ToString());
    if (entry == it->second.arp.end()) return false;
    *mac_address = MacAddress(entry->second);
    return true;
  }
  bool GetInterfaceName(int index, std::string* name) const override {
    auto it = names_.find(index);
    if (it == names_.end()) return false;
    *name = it->second;
    return true;
  }
  int GetInterfaceIndex(const std::string& name) const override {
    for (const auto& entry : names_) {
      if (entry.second == name) return entry.first;
    }
    return 0;
  }

 private:
  std::map<int, std::string> names_;
  struct Interface {
    kestro::IPAddress address{kestro::IPAddress::kFamilyIPv4};
    std::map<std::string, std::string> arp;  // address -> MAC text
  };
  std::map<std::string, Interface> interfaces_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_FAKE_NETWORK_INTERFACES_H_
