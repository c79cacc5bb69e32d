#include "ap-daemons/reflector/mdns_reflector.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <utility>

#include "ap/common/interface_names.h"
#include "ap/common/mdns_parser.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

MdnsReflector::MdnsReflector(
    const std::vector<kestro::IPAddress>* shared_addresses,
    std::unique_ptr<kestro::Sockets> sockets)
    : sockets_(std::move(sockets)),
      socket_io_(std::make_unique<SocketIO>(sockets_.get())),
      shared_addresses_(shared_addresses),
      guest_socket_(
          "mDNS", interface_names::kGuestBridge, sockets_.get(),
          [this](int* index) {
            return OpenSocket(interface_names::kGuestBridge, index);
          },
          [this](int fd) { OnGuestPacket(fd); }),
      lan_socket_(
          "mDNS", interface_names::kLanBridge, sockets_.get(),
          [this](int* index) {
            return OpenSocket(interface_names::kLanBridge, index);
          },
          [this](int fd) { OnLanPacket(fd); }),
      guest_subnet_(interface_names::kGuestBridge, &network_interfaces_),
      lan_subnet_(interface_names::kLanBridge, &network_interfaces_),
      group_(GroupAddress(kGroup, kPort)) {
  buffer_.reserve(kBufferSize);
}

MdnsReflector::~MdnsReflector() = default;

bool MdnsReflector::Start() {
  if (!guest_socket_.Open()) {
    LOG(WARNING) << "Unable to create guest socket";
    return false;
  }
  if (!lan_socket_.Open()) {
    LOG(WARNING) << "Unable to create LAN socket";
    return false;
  }
  return true;
}

void MdnsReflector::OnBridgeIndex(const std::string& bridge, int index) {
  for (BridgeSocket* socket : {&guest_socket_, &lan_socket_}) {
    if (socket->bridge() == bridge) socket->OnIndex(index);
  }
}

int MdnsReflector::OpenSocket(const std::string& interface, int* index_out) {
  const int index = static_cast<int>(if_nametoindex(interface.c_str()));
  *index_out = index;
  if (index == 0) {
    LOG(ERROR) << "Unable to resolve interface index for: " << interface;
    return -1;
  }
  const int fd =
      sockets_->Socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOG(ERROR) << "Unable to create socket for interface: " << interface << ": "
               << sockets_->ErrorString();
    return -1;
  }
  kestro::ScopedSocketCloser closer(sockets_.get(), fd);
  if (sockets_->ReuseAddress(fd) < 0) {
    LOG(ERROR) << "Unable to enable socket reuse for interface: "
               << interface << ": " << sockets_->ErrorString();
    return -1;
  }
  // Both sockets share the group and port; tied to its own bridge, each
  // sees only that bridge's datagrams, so a relayed datagram that comes
  // back over the other bridge (another node's reflector, an echo) is never
  // taken for a new one and relayed again.
  if (sockets_->BindToDevice(fd, interface) < 0) {
    LOG(ERROR) << "Unable to bind socket to interface: " << interface << ": "
               << sockets_->ErrorString();
    return -1;
  }
  const unsigned char loop = 0;
  if (sockets_->SetSockOpt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop,
                           sizeof(loop)) < 0) {
    LOG(ERROR) << "Unable to disable multicast loopback for interface: "
               << interface << ": " << sockets_->ErrorString();
    return -1;
  }
  ip_mreqn interface_request = {};
  interface_request.imr_ifindex = index;
  if (sockets_->SetSockOpt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface_request,
                           sizeof(interface_request)) < 0) {
    LOG(ERROR) << "Unable to set interface for multicast socket: "
               << sockets_->ErrorString();
    return -1;
  }
  if (!BindAndJoinGroup(sockets_.get(), fd, kGroup, kPort, index, interface))
    return -1;
  return closer.Release();
}

void MdnsReflector::OnGuestPacket(int fd) {
  buffer_.resize(kBufferSize);
  in_addr sender;
  if (!socket_io_->RecvFrom(fd, &buffer_, &sender)) {
    VLOG(1) << "Couldn't receive guest message";
    return;
  }
  if (!guest_subnet_.Contains(sender)) {
    VLOG(2) << "Dropping packet on guest from " << AddressText(sender);
    return;
  }
  if (!MdnsParser::IsQuery(buffer_.data(), buffer_.size())) return;
  // No LAN bridge now.
  if (lan_socket_.fd() < 0) return;
  if (!socket_io_->SendTo(lan_socket_.fd(), buffer_, group_)) {
    LOG_LIMITED(INFO) << "Failed to reflect guest message";
  }
}

void MdnsReflector::OnLanPacket(int fd) {
  buffer_.resize(kBufferSize);
  in_addr sender;
  if (!socket_io_->RecvFrom(fd, &buffer_, &sender)) {
    VLOG(1) << "Couldn't receive LAN message";
    return;
  }
  if (!lan_subnet_.Contains(sender)) {
    VLOG(2) << "Dropping packet on LAN from " << AddressText(sender);
    return;
  }
  if (MdnsParser::IsQuery(buffer_.data(), buffer_.size()) ||
      guest_socket_.fd() < 0) {
    return;
  }
  for (const kestro::IPAddress& shared : *shared_addresses_) {
    if (shared.family() != kestro::IPAddress::kFamilyIPv4 ||
        shared.address().GetLength() != sizeof(sender) ||
        memcmp(shared.address().GetConstData(), &sender, sizeof(sender)) != 0) {
      continue;
    }
    if (!socket_io_->SendTo(guest_socket_.fd(), buffer_, group_)) {
      LOG_LIMITED(WARNING) << "Failed to reflect message to guests";
    }
    return;
  }
}

}  // namespace ap
}  // namespace quorvane
