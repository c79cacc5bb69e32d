#include "platform/kestro/arp_client.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <string.h>

#include "platform/base/logging.h"

namespace kestro {

namespace {

// Offset of the operation field in the ARP header.
constexpr uint32_t kOperationOffset = 6;

}  // namespace

ArpClient::ArpClient(int interface_index)
    : interface_index_(interface_index),
      sockets_(std::make_unique<Sockets>()) {}

ArpClient::~ArpClient() { Stop(); }

bool ArpClient::StartReplyListener() {
  return Start(ArpPacket::kOperationReply);
}

bool ArpClient::StartRequestListener() {
  return Start(ArpPacket::kOperationRequest);
}

bool ArpClient::Start(uint16_t operation) {
  Stop();
  socket_ = OpenSocket(operation);
  return socket_ != Sockets::kInvalidSocket;
}

int ArpClient::OpenSocket(uint16_t operation) const {
  int fd = sockets_->Socket(PF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK,
                            htons(ETHERTYPE_ARP));
  if (fd < 0) {
    LOG(ERROR) << "Could not create ARP socket: " << sockets_->ErrorString();
    return Sockets::kInvalidSocket;
  }
  ScopedSocketCloser closer(sockets_.get(), fd);

  if (operation != 0) {
    // Drop every ARP packet but the wanted operation in the kernel.
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kOperationOffset),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, operation, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffff),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    struct sock_fprog program = {sizeof(code) / sizeof(code[0]), code};
    if (sockets_->AttachFilter(fd, &program) != 0) {
      LOG(ERROR) << "Could not attach ARP filter: " << sockets_->ErrorString();
      return Sockets::kInvalidSocket;
    }
  }

  struct sockaddr_ll address = {};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETHERTYPE_ARP);
  address.sll_ifindex = interface_index_;
  if (sockets_->Bind(fd, reinterpret_cast<struct sockaddr*>(&address),
                     sizeof(address)) != 0) {
    LOG(ERROR) << "Could not bind ARP socket to interface " << interface_index_
               << ": " << sockets_->ErrorString();
    return Sockets::kInvalidSocket;
  }
  return closer.Release();
}

void ArpClient::Stop() {
  if (socket_ == Sockets::kInvalidSocket) return;
  sockets_->Close(socket_);
  socket_ = Sockets::kInvalidSocket;
}

bool ArpClient::ReceivePacket(ArpPacket* packet, ByteString* sender) const {
  if (socket_ == Sockets::kInvalidSocket) return false;
  unsigned char buffer[1500];
  struct sockaddr_ll from = {};
  socklen_t from_length = sizeof(from);
  ssize_t length = sockets_->RecvFrom(socket_, buffer, sizeof(buffer), 0,
                                      reinterpret_cast<struct sockaddr*>(&from),
                                      &from_length);
  if (length < 0) {
    LOG(ERROR) << "ARP socket receive failed: " << sockets_->ErrorString();
    return false;
  }
  if (!packet->Parse(ByteString(buffer, static_cast<size_t>(length)))) {
    LOG(ERROR) << "Failed to parse ARP packet.";
    return false;
  }
  if (sender) {
    size_t address_length = from.sll_halen <= sizeof(from.sll_addr)
                                ? from.sll_halen
                                : sizeof(from.sll_addr);
    *sender = ByteString(from.sll_addr, address_length);
  }
  return true;
}

bool ArpClient::TransmitRequest(const ArpPacket& packet) const {
  ArpPacket request(packet);
  request.set_operation(ArpPacket::kOperationRequest);
  ByteString payload;
  if (!request.Format(&payload)) {
    LOG(ERROR) << "Could not format ARP request.";
    return false;
  }

  int fd = socket_;
  std::unique_ptr<ScopedSocketCloser> closer;
  if (fd == Sockets::kInvalidSocket) {
    fd = OpenSocket(0);
    if (fd == Sockets::kInvalidSocket) return false;
    closer = std::make_unique<ScopedSocketCloser>(sockets_.get(), fd);
  }

  struct sockaddr_ll destination = {};
  destination.sll_family = AF_PACKET;
  destination.sll_protocol = htons(ETHERTYPE_ARP);
  destination.sll_ifindex = interface_index_;
  destination.sll_halen = kMacLength;
  const ByteString& target = packet.target_mac_address();
  if (target.IsZero()) {
    memset(destination.sll_addr, 0xff, kMacLength);
  } else {
    memcpy(destination.sll_addr, target.GetConstData(), kMacLength);
  }
  ssize_t sent = sockets_->SendTo(
      fd, payload.GetConstData(), payload.GetLength(), 0,
      reinterpret_cast<struct sockaddr*>(&destination), sizeof(destination));
  if (sent < 0) {
    LOG(ERROR) << "ARP socket send failed: " << sockets_->ErrorString();
    return false;
  }
  if (static_cast<size_t>(sent) != payload.GetLength()) {
    LOG(ERROR) << "ARP socket sent a short packet.";
    return false;
  }
  return true;
}

}  // namespace kestro
