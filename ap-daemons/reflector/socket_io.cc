#include "ap-daemons/reflector/socket_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/base/logging.h"
#include "platform/kestro/sockets.h"

namespace quorvane {
namespace ap {

SocketIO::SocketIO(kestro::Sockets* sockets) : sockets_(sockets) {}

SocketIO::~SocketIO() = default;

bool SocketIO::RecvFrom(int fd, std::vector<uint8_t>* buffer, in_addr* sender) {
  sockaddr_in from = {};
  socklen_t from_length = sizeof(from);
  const ssize_t length =
      sockets_->RecvFrom(fd, buffer->data(), buffer->size(), 0,
                         reinterpret_cast<sockaddr*>(&from), &from_length);
  if (length < 0) {
    LOG_LIMITED(WARNING) << "RecvFrom failed: " << sockets_->ErrorString();
    return false;
  }
  if (static_cast<size_t>(length) >= buffer->size()) {
    LOG_LIMITED(INFO) << "Buffer is too small to read packet";
    return false;
  }
  buffer->resize(static_cast<size_t>(length));
  *sender = from.sin_addr;
  return true;
}

bool SocketIO::SendTo(int fd, const std::vector<uint8_t>& data,
                      const sockaddr_in& to) {
  if (sockets_->SendTo(fd, data.data(), data.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to),
                       sizeof(to)) < 0) {
    LOG_LIMITED(ERROR) << "SendTo failed: " << sockets_->ErrorString();
    return false;
  }
  return true;
}

bool BindAndJoinGroup(kestro::Sockets* sockets, int fd, const char* group,
                      uint16_t port, int index, const std::string& interface) {
  const sockaddr_in bind_address = GroupAddress(group, port);
  if (sockets->Bind(fd, reinterpret_cast<const sockaddr*>(&bind_address),
                    sizeof(bind_address)) < 0) {
    LOG(ERROR) << "Unable to bind socket on interface: " << interface << ": "
               << sockets->ErrorString();
    return false;
  }
  ip_mreqn membership = {};
  inet_pton(AF_INET, group, &membership.imr_multiaddr);
  membership.imr_ifindex = index;
  if (sockets->SetSockOpt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership,
                          sizeof(membership)) < 0) {
    LOG(ERROR) << "Unable to join multicast group on " << interface << ": "
               << sockets->ErrorString();
    return false;
  }
  return true;
}

sockaddr_in GroupAddress(const char* group, uint16_t port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, group, &address.sin_addr);
  return address;
}

std::string AddressText(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof(text));
  return text;
}

}  // namespace ap
}  // namespace quorvane
