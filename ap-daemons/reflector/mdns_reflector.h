// Relays mDNS (224.0.0.251:5353) between the guest and the LAN bridges:
// guests' queries go to the LAN, and the answers of the LAN stations shared
// with guests go to the guest network.

#ifndef AP_DAEMONS_REFLECTOR_MDNS_REFLECTOR_H_
#define AP_DAEMONS_REFLECTOR_MDNS_REFLECTOR_H_

#include <memory>
#include <string>
#include <vector>

#include "ap/common/network_interfaces.h"
#include "ap-daemons/reflector/bridge_socket.h"
#include "ap-daemons/reflector/bridge_subnet.h"
#include "ap-daemons/reflector/socket_io.h"
#include "platform/kestro/ip_address.h"
#include "platform/kestro/sockets.h"

namespace quorvane {
namespace ap {

class MdnsReflector {
 public:
  static constexpr char kGroup[] = "224.0.0.251";
  static constexpr uint16_t kPort = 5353;
  static constexpr size_t kBufferSize = 4096;

  // |shared_addresses| (not owned) lists the LAN stations whose answers
  // reach the guests; it is read on every LAN answer.
  explicit MdnsReflector(const std::vector<kestro::IPAddress>* shared_addresses,
                         std::unique_ptr<kestro::Sockets> sockets =
                             std::make_unique<kestro::Sockets>());
  MdnsReflector(const MdnsReflector&) = delete;
  MdnsReflector& operator=(const MdnsReflector&) = delete;
  ~MdnsReflector();

  // Opens and watches both sockets; false when either cannot be opened.
  bool Start();

  // |bridge| now has |index| (0: it is gone); its socket follows.
  void OnBridgeIndex(const std::string& bridge, int index);

 private:
  // A socket on |interface|, -1 on failure; |index| gets the interface's
  // index it is tied to.
  int OpenSocket(const std::string& interface, int* index);
  void OnGuestPacket(int fd);
  void OnLanPacket(int fd);

  std::unique_ptr<kestro::Sockets> sockets_;
  std::unique_ptr<SocketIO> socket_io_;
  const std::vector<kestro::IPAddress>* shared_addresses_;
  BridgeSocket guest_socket_;
  BridgeSocket lan_socket_;
  NetworkInterfaces network_interfaces_;
  BridgeSubnet guest_subnet_;
  BridgeSubnet lan_subnet_;
  const sockaddr_in group_;
  // Every datagram is read into this one buffer.
  std::vector<uint8_t> buffer_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_REFLECTOR_MDNS_REFLECTOR_H_
