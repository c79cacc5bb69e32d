#include "ap-daemons/reflector/ssdp_reflector.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <utility>

#include "ap/common/interface_names.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

namespace {

constexpr char kSearchRequestLine[] = "M-SEARCH * HTTP/1.1";
constexpr size_t kSearchRequestLineLength = sizeof(kSearchRequestLine) - 1;
// An IPv4 header without options, then the UDP header.
constexpr size_t kIpHeaderLength = 20;
constexpr size_t kUdpHeaderLength = 8;
constexpr size_t kPayloadOffset = kIpHeaderLength + kUdpHeaderLength;
constexpr size_t kUdpDestinationPortOffset = kIpHeaderLength + 2;
constexpr size_t kMinimumSearchLength = 48;

}  // namespace

SsdpReflector::SsdpReflector(std::unique_ptr<kestro::Sockets> sockets)
    : sockets_(std::move(sockets)),
      socket_io_(std::make_unique<SocketIO>(sockets_.get())),
      guest_socket_(
          "SSDP", interface_names::kGuestBridge, sockets_.get(),
          [this](int* index) { return OpenGuestSocket(index); },
          [this](int fd) { OnGuestPacket(fd); }),
      lan_socket_("SSDP", interface_names::kLanBridge, sockets_.get(),
                  [this](int* index) { return OpenLanSocket(index); }),
      guest_subnet_(interface_names::kGuestBridge, &network_interfaces_),
      group_(GroupAddress(kGroup, kPort)) {
  buffer_.reserve(kBufferSize);
}

SsdpReflector::~SsdpReflector() = default;

bool SsdpReflector::Start() {
  if (!lan_socket_.Open()) {
    LOG(WARNING) << "Unable to create LAN socket";
    return false;
  }
  if (!guest_socket_.Open()) {
    LOG(WARNING) << "Unable to create guest socket";
    return false;
  }
  return true;
}

void SsdpReflector::OnBridgeIndex(const std::string& bridge, int index) {
  for (BridgeSocket* socket : {&guest_socket_, &lan_socket_}) {
    if (socket->bridge() == bridge) socket->OnIndex(index);
  }
}

bool SsdpReflector::IsSearchRequest(const std::vector<uint8_t>& packet) {
  if (packet.size() < kMinimumSearchLength) return false;
  // A header with options puts the payload elsewhere.
  if ((packet[0] & 0x0f) * 4 != kIpHeaderLength) return false;
  // Searches sent to the group on another port are no SSDP.
  const uint16_t port =
      static_cast<uint16_t>((packet[kUdpDestinationPortOffset] << 8) |
                            packet[kUdpDestinationPortOffset + 1]);
  if (port != kPort) return false;
  return memcmp(packet.data() + kPayloadOffset, kSearchRequestLine,
                kSearchRequestLineLength) == 0;
}

int SsdpReflector::OpenLanSocket(int* index_out) {
  const int index =
      static_cast<int>(if_nametoindex(interface_names::kLanBridge));
  *index_out = index;
  if (index == 0) {
    LOG(ERROR) << "Unable to resolve LAN interface index";
    return -1;
  }
  const int fd =
      sockets_->Socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    LOG(ERROR) << "Unable to create LAN socket: " << sockets_->ErrorString();
    return -1;
  }
  kestro::ScopedSocketCloser closer(sockets_.get(), fd);
  const unsigned char loop = 0;
  if (sockets_->SetSockOpt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop,
                           sizeof(loop)) < 0) {
    LOG(ERROR) << "Unable to disable multicast loopback for LAN: "
               << sockets_->ErrorString();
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
  const int header_included = 1;
  if (sockets_->SetSockOpt(fd, IPPROTO_IP, IP_HDRINCL, &header_included,
                           sizeof(header_included)) < 0) {
    LOG(ERROR) << "Unable to set header included for LAN: "
               << sockets_->ErrorString();
    return -1;
  }
  // Send only: a raw UDP socket would otherwise queue a copy of every UDP
  // datagram the node receives, for nobody.
  sock_filter drop_all = BPF_STMT(BPF_RET | BPF_K, 0);
  sock_fprog program = {1, &drop_all};
  if (sockets_->AttachFilter(fd, &program) < 0) {
    LOG(WARNING) << "Unable to stop reading on the LAN socket: "
                 << sockets_->ErrorString();
  }
  return closer.Release();
}

int SsdpReflector::OpenGuestSocket(int* index_out) {
  const int index =
      static_cast<int>(if_nametoindex(interface_names::kGuestBridge));
  *index_out = index;
  if (index == 0) {
    LOG(ERROR) << "Unable to resolve guest interface index";
    return -1;
  }
  const int fd = sockets_->Socket(
      AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    LOG(ERROR) << "Unable to create guest socket: " << sockets_->ErrorString();
    return -1;
  }
  kestro::ScopedSocketCloser closer(sockets_.get(), fd);
  if (sockets_->ReuseAddress(fd) < 0) {
    LOG(ERROR) << "Unable to enable guest socket reuse: "
               << sockets_->ErrorString();
    return -1;
  }
  // A raw socket otherwise reads the group's datagrams from every
  // interface, among them the searches this reflector itself sent on the
  // LAN when they come back (another node's reflector, an echo): relayed
  // again, they would circle for ever.
  if (sockets_->BindToDevice(fd, interface_names::kGuestBridge) < 0) {
    LOG(ERROR) << "Unable to bind guest socket to its interface: "
               << sockets_->ErrorString();
    return -1;
  }
  if (!BindAndJoinGroup(sockets_.get(), fd, kGroup, kPort, index,
                        interface_names::kGuestBridge)) {
    return -1;
  }
  return closer.Release();
}

void SsdpReflector::OnGuestPacket(int fd) {
  buffer_.resize(kBufferSize);
  in_addr sender;
  if (!socket_io_->RecvFrom(fd, &buffer_, &sender)) {
    VLOG(1) << "Failed to receive packet";
    return;
  }
  if (!guest_subnet_.Contains(sender)) {
    VLOG(2) << "Dropping packet from " << AddressText(sender);
    return;
  }
  if (!IsSearchRequest(buffer_) || lan_socket_.fd() < 0) return;
  if (!socket_io_->SendTo(lan_socket_.fd(), buffer_, group_)) {
    LOG_LIMITED(ERROR) << "Could not send broadcast message";
  }
}

}  // namespace ap
}  // namespace quorvane
