// Relays guests' SSDP searches (M-SEARCH to 239.255.255.250:1900) to the
// LAN as they were sent, guest source address included, so that the LAN
// devices answer the guest directly. Nothing goes from the LAN to guests.

#ifndef AP_DAEMONS_REFLECTOR_SSDP_REFLECTOR_H_
#define AP_DAEMONS_REFLECTOR_SSDP_REFLECTOR_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ap/common/network_interfaces.h"
#include "ap-daemons/reflector/bridge_socket.h"
#include "ap-daemons/reflector/bridge_subnet.h"
#include "ap-daemons/reflector/socket_io.h"
#include "platform/kestro/sockets.h"

namespace quorvane {
namespace ap {

class SsdpReflector {
 public:
  static constexpr char kGroup[] = "239.255.255.250";
  static constexpr uint16_t kPort = 1900;
  static constexpr size_t kBufferSize = 1024;

  explicit SsdpReflector(std::unique_ptr<kestro::Sockets> sockets =
                             std::make_unique<kestro::Sockets>());
  SsdpReflector(const SsdpReflector&) = delete;
  SsdpReflector& operator=(const SsdpReflector&) = delete;
  ~SsdpReflector();

  // Opens both sockets and watches the guest one; false when either cannot
  // be opened.
  bool Start();

  // |bridge| now has |index| (0: it is gone); its socket follows.
  void OnBridgeIndex(const std::string& bridge, int index);

  // Whether |packet|, a whole IPv4 packet, is a UDP datagram to the SSDP
  // port whose payload begins with the M-SEARCH request line.
  static bool IsSearchRequest(const std::vector<uint8_t>& packet);

 private:
  // Each -1 on failure, with the bridge's index it is tied to in |index|.
  int OpenLanSocket(int* index);
  int OpenGuestSocket(int* index);
  void OnGuestPacket(int fd);

  std::unique_ptr<kestro::Sockets> sockets_;
  std::unique_ptr<SocketIO> socket_io_;
  BridgeSocket guest_socket_;
  BridgeSocket lan_socket_;
  NetworkInterfaces network_interfaces_;
  BridgeSubnet guest_subnet_;
  const sockaddr_in group_;
  // Every datagram is read into this one buffer.
  std::vector<uint8_t> buffer_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_REFLECTOR_SSDP_REFLECTOR_H_
