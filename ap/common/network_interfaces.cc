#include "ap/common/network_interfaces.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <utility>

#include "ap/common/mac_address_utils.h"
#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/kestro/arp_client.h"
#include "platform/kestro/arp_packet.h"
#include "platform/kestro/sockets.h"

namespace quorvane {
namespace ap {

namespace {

constexpr char kSysClassNet[] = "/sys/class/net/";

kestro::IPAddress AddressFromSockaddr(const struct sockaddr& sockaddr) {
  const auto* sin = reinterpret_cast<const struct sockaddr_in*>(&sockaddr);
  return kestro::IPAddress(
      kestro::IPAddress::kFamilyIPv4,
      kestro::ByteString(reinterpret_cast<const unsigned char*>(&sin->sin_addr),
                         sizeof(sin->sin_addr)));
}

}  // namespace

NetworkInterfaces::NetworkInterfaces()
    : NetworkInterfaces(std::make_unique<kestro::Sockets>()) {}

NetworkInterfaces::NetworkInterfaces(std::unique_ptr<kestro::Sockets> sockets)
    : sockets_(std::move(sockets)) {}

NetworkInterfaces::~NetworkInterfaces() = default;

bool NetworkInterfaces::Ioctl(unsigned long request, void* argument) const {
  const int ioctl_socket = sockets_->Socket(AF_INET, SOCK_DGRAM, 0);
  CHECK(ioctl_socket >= 0) << "Unable to open socket: "
                           << sockets_->ErrorString();
  kestro::ScopedSocketCloser closer(sockets_.get(), ioctl_socket);
  if (sockets_->Ioctl(ioctl_socket, request, argument) < 0) {
    // An interface that is down or has no IPv4 address yet (a guest
    // bridge while the guest network is off, say) is no failure.
    if (sockets_->Error() != ENXIO && sockets_->Error() != EADDRNOTAVAIL) {
      LOG(WARNING) << "ioctl failed: " << sockets_->ErrorString();
    }
    return false;
  }
  return true;
}

bool NetworkInterfaces::GetAddress(const std::string& interface_name,
                                   kestro::IPAddress* address) const {
  struct ifreq request;
  if (interface_name.size() >= sizeof(request.ifr_name)) return false;
  memset(&request, 0, sizeof(request));
  memcpy(request.ifr_name, interface_name.data(), interface_name.size());
  request.ifr_addr.sa_family = AF_INET;
  if (!Ioctl(SIOCGIFADDR, &request)) return false;
  kestro::IPAddress ip = AddressFromSockaddr(request.ifr_addr);

  memset(&request, 0, sizeof(request));
  memcpy(request.ifr_name, interface_name.data(), interface_name.size());
  request.ifr_netmask.sa_family = AF_INET;
  if (!Ioctl(SIOCGIFNETMASK, &request)) return false;
  const kestro::IPAddress mask = AddressFromSockaddr(request.ifr_netmask);
  ip.set_prefix(kestro::IPAddress::GetPrefixLengthFromMask(
      kestro::IPAddress::kFamilyIPv4, mask.ToString()));
  *address = ip;
  return true;
}

bool NetworkInterfaces::CanReachAddress(
    const std::string& interface_name, const kestro::IPAddress& address) const {
  kestro::IPAddress interface_address;
  if (!GetAddress(interface_name, &interface_address)) return false;
  return interface_address.CanReachAddress(address);
}

bool NetworkInterfaces::GetNeighborMacAddress(const std::string& interface_name,
                                              const kestro::IPAddress& address,
                                              MacAddress* mac_address) const {
  if (address.family() != kestro::IPAddress::kFamilyIPv4 ||
      !address.IsValid()) {
    return false;
  }
  struct arpreq request;
  memset(&request, 0, sizeof(request));
  auto* protocol_address =
      reinterpret_cast<struct sockaddr_in*>(&request.arp_pa);
  protocol_address->sin_family = AF_INET;
  memcpy(&protocol_address->sin_addr, address.address().GetConstData(),
         sizeof(protocol_address->sin_addr));
  // The kernel terminates the name itself, so all 16 bytes may be used.
  memcpy(request.arp_dev, interface_name.data(),
         std::min(interface_name.size(), sizeof(request.arp_dev)));
  if (!Ioctl(SIOCGARP, &request)) return false;
  if (!(request.arp_flags & ATF_COM)) return false;
  return MacAddress::ParseFromByteString(
      kestro::ByteString(
          reinterpret_cast<const unsigned char*>(request.arp_ha.sa_data),
          kMacAddressLength),
      mac_address);
}

bool NetworkInterfaces::GetInterfaceName(int interface_index,
                                         std::string* interface_name) const {
  char name[IF_NAMESIZE];
  if (interface_index <= 0 || !if_indextoname(interface_index, name)) {
    return false;
  }
  *interface_name = name;
  return true;
}

int NetworkInterfaces::GetInterfaceIndex(
    const std::string& interface_name) const {
  return static_cast<int>(if_nametoindex(interface_name.c_str()));
}

void NetworkInterfaces::GetInterfaceIndices(
    const std::vector<std::string>& interface_names,
    std::vector<int>* interface_indices) const {
  interface_indices->clear();
  for (const std::string& name : interface_names) {
    interface_indices->push_back(GetInterfaceIndex(name));
  }
}

bool NetworkInterfaces::HasCarrier(const std::string& interface_name) const {
  std::string carrier;
  if (!base::ReadFileToString(InterfaceFilePath(interface_name, "carrier"),
                              &carrier)) {
    return false;
  }
  return base::TrimWhitespaceASCII(carrier) == "1";
}

std::string InterfaceFilePath(const std::string& interface_name,
                              const std::string& file) {
  return base::RootedPath(kSysClassNet + interface_name + "/" + file).string();
}

InterfaceMetrics::InterfaceMetrics(const std::string& interface_name)
    : tx_bytes_path_(InterfaceFilePath(interface_name, "statistics/tx_bytes")),
      rx_bytes_path_(InterfaceFilePath(interface_name, "statistics/rx_bytes")) {
}

namespace {

bool ReadCounter(const std::string& path, uint64_t* bytes) {
  std::string text;
  if (!base::ReadFileToString(path, &text)) return false;
  return base::StringToUint64(base::TrimWhitespaceASCII(text), bytes);
}

}  // namespace

bool InterfaceMetrics::GetTxBytes(uint64_t* bytes) const {
  return ReadCounter(tx_bytes_path_, bytes);
}

bool InterfaceMetrics::GetRxBytes(uint64_t* bytes) const {
  return ReadCounter(rx_bytes_path_, bytes);
}

bool IsPrivateIPv4Address(const std::string& address) {
  struct in_addr parsed;
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
  const uint32_t host = ntohl(parsed.s_addr);
  static constexpr struct {
    uint32_t network;
    int prefix;
  } kBlocks[] = {
      {0x0a000000, 8},   // 10.0.0.0/8
      {0x0e000000, 8},   // 14.0.0.0/8
      {0x64400000, 10},  // 100.64.0.0/10
      {0xac100000, 12},  // 172.16.0.0/12
      {0xc0000000, 24},  // 192.0.0.0/24
      {0xc0000200, 24},  // 192.0.2.0/24
      {0xc0586300, 24},  // 192.88.99.0/24
      {0xc0a80000, 16},  // 192.168.0.0/16
      {0xc6120000, 15},  // 198.18.0.0/15
      {0xc6336400, 24},  // 198.51.100.0/24
      {0xcb007100, 24},  // 203.0.113.0/24
  };
  for (const auto& block : kBlocks) {
    const uint32_t mask = ~uint32_t{0} << (32 - block.prefix);
    if ((host & mask) == block.network) return true;
  }
  return false;
}

bool GetInterfaceAddresses(const std::string& interface_name,
                           kestro::IPAddress* address,
                           MacAddress* mac_address) {
  NetworkInterfaces interfaces;
  if (!interfaces.GetAddress(interface_name, address)) {
    LOG(WARNING) << "Failed to get IP address for " << interface_name;
    return false;
  }
  if (!ReadMacAddress(interface_name, mac_address)) {
    LOG(WARNING) << "Failed to get MAC address for " << interface_name;
    return false;
  }
  return true;
}

bool SendArpRequest(const std::string& interface_name,
                    kestro::ArpClient* arp_client,
                    const kestro::IPAddress& target_address,
                    const MacAddress& target_mac_address) {
  kestro::IPAddress address(kestro::IPAddress::kFamilyIPv4);
  MacAddress mac_address;
  if (!GetInterfaceAddresses(interface_name, &address, &mac_address)) {
    return false;
  }
  if (!address.CanReachAddress(target_address)) return false;
  // An unknown target hardware address goes out as all zeros (broadcast).
  const kestro::ByteString target_mac =
      target_mac_address.address().IsEmpty()
          ? kestro::ByteString(kMacAddressLength)
          : target_mac_address.address();
  const kestro::ArpPacket request(address, target_address,
                                  mac_address.address(), target_mac);
  if (!arp_client->TransmitRequest(request)) {
    LOG(WARNING) << "Failed to send ARP request on " << interface_name;
    return false;
  }
  return true;
}

}  // namespace ap
}  // namespace quorvane
