#ifndef PLATFORM_KESTRO_ARP_CLIENT_H_
#define PLATFORM_KESTRO_ARP_CLIENT_H_

#include <memory>

#include "platform/kestro/arp_packet.h"
#include "platform/kestro/byte_string.h"
#include "platform/kestro/sockets.h"

namespace kestro {

// Sends ARP requests and receives ARP packets on one interface through a
// packet socket. The owner watches socket() for reading and calls
// ReceivePacket when it is readable.
class ArpClient {
 public:
  explicit ArpClient(int interface_index);
  ArpClient(const ArpClient&) = delete;
  ArpClient& operator=(const ArpClient&) = delete;
  virtual ~ArpClient();

  // Opens the socket and lets only replies (or only requests) through.
  // Replaces a socket opened before.
  virtual bool StartReplyListener();
  virtual bool StartRequestListener();
  // Closes the socket.
  virtual void Stop();

  // Reads one packet; |sender| gets the link-layer source address. False
  // on a read error or a packet that is not ARP over Ethernet/IPv4.
  virtual bool ReceivePacket(ArpPacket* packet, ByteString* sender) const;
  // Sends |packet| as a request: to its target hardware address, or to the
  // broadcast address when that is all zeros. Works with or without a
  // started listener.
  virtual bool TransmitRequest(const ArpPacket& packet) const;

  int socket() const { return socket_; }
  void set_sockets_for_testing(std::unique_ptr<Sockets> sockets) {
    sockets_ = std::move(sockets);
  }

 private:
  bool Start(uint16_t operation);
  int OpenSocket(uint16_t operation) const;

  int interface_index_;
  std::unique_ptr<Sockets> sockets_;
  int socket_ = Sockets::kInvalidSocket;
};

}  // namespace kestro

#endif  // PLATFORM_KESTRO_ARP_CLIENT_H_
