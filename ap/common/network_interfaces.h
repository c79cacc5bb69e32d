#ifndef AP_COMMON_NETWORK_INTERFACES_H_
#define AP_COMMON_NETWORK_INTERFACES_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "ap/common/mac_address.h"
#include "platform/kestro/ip_address.h"

namespace kestro {
class ArpClient;
class Sockets;
}  // namespace kestro

namespace quorvane {
namespace ap {

// Synchronous questions about the device's own interfaces, answered through
// socket ioctls and sysfs.
class NetworkInterfaces {
 public:
  NetworkInterfaces();
  // Takes ownership of |sockets| (tests pass a mock).
  explicit NetworkInterfaces(std::unique_ptr<kestro::Sockets> sockets);
  NetworkInterfaces(const NetworkInterfaces&) = delete;
  NetworkInterfaces& operator=(const NetworkInterfaces&) = delete;
  virtual ~NetworkInterfaces();

  // The interface's IPv4 address with the prefix length of its netmask.
  virtual bool GetAddress(const std::string& interface_name,
                          kestro::IPAddress* address) const;
  // Whether |address| lies in the subnet of the interface's address.
  virtual bool CanReachAddress(const std::string& interface_name,
                               const kestro::IPAddress& address) const;
  // The hardware address of a complete ARP entry for |address|.
  virtual bool GetNeighborMacAddress(const std::string& interface_name,
                                     const kestro::IPAddress& address,
                                     MacAddress* mac_address) const;
  virtual bool GetInterfaceName(int interface_index,
                                std::string* interface_name) const;
  // 0 when there is no such interface.
  virtual int GetInterfaceIndex(const std::string& interface_name) const;
  virtual bool HasCarrier(const std::string& interface_name) const;

  void GetInterfaceIndices(const std::vector<std::string>& interface_names,
                           std::vector<int>* interface_indices) const;

 private:
  // Runs one ioctl on a fresh IPv4 datagram socket.
  bool Ioctl(unsigned long request, void* argument) const;

  std::unique_ptr<kestro::Sockets> sockets_;
};

// The path of |file| ("operstate", "statistics/rx_bytes") among the
// interface's sysfs attributes, below the filesystem root.
std::string InterfaceFilePath(const std::string& interface_name,
                              const std::string& file);

// The byte counters of one interface, from sysfs.
class InterfaceMetrics {
 public:
  explicit InterfaceMetrics(const std::string& interface_name);
  InterfaceMetrics(const InterfaceMetrics&) = delete;
  InterfaceMetrics& operator=(const InterfaceMetrics&) = delete;
  virtual ~InterfaceMetrics() = default;

  virtual bool GetTxBytes(uint64_t* bytes) const;
  virtual bool GetRxBytes(uint64_t* bytes) const;

 private:
  const std::string tx_bytes_path_;
  const std::string rx_bytes_path_;
};

// Whether the dotted text is an IPv4 address in one of the private or
// special-use blocks that cannot be a public WAN address.
bool IsPrivateIPv4Address(const std::string& address);

// The interface's IPv4 address and its own MAC address.
bool GetInterfaceAddresses(const std::string& interface_name,
                           kestro::IPAddress* address, MacAddress* mac_address);

// Sends one ARP request from the interface to |target_address|, which must
// lie in the interface's subnet.
bool SendArpRequest(const std::string& interface_name,
                    kestro::ArpClient* arp_client,
                    const kestro::IPAddress& target_address,
                    const MacAddress& target_mac_address);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_COMMON_NETWORK_INTERFACES_H_
