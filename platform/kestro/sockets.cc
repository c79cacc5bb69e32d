#include "platform/kestro/sockets.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kestro {

int Sockets::Accept(int sockfd, struct sockaddr* addr,
                    socklen_t* addrlen) const {
  return TEMP_FAILURE_RETRY(accept4(sockfd, addr, addrlen, SOCK_CLOEXEC));
}

int Sockets::AttachFilter(int sockfd, struct sock_fprog* program) const {
  return setsockopt(sockfd, SOL_SOCKET, SO_ATTACH_FILTER, program,
                    sizeof(*program));
}

int Sockets::Bind(int sockfd, const struct sockaddr* addr,
                  socklen_t addrlen) const {
  return bind(sockfd, addr, addrlen);
}

int Sockets::BindToDevice(int sockfd, const std::string& device) const {
  char name[IFNAMSIZ] = {};
  if (device.size() >= sizeof(name)) {
    errno = EINVAL;
    return -1;
  }
  memcpy(name, device.data(), device.size());
  return setsockopt(sockfd, SOL_SOCKET, SO_BINDTODEVICE, name, sizeof(name));
}

int Sockets::ReuseAddress(int sockfd) const {
  int value = 1;
  return setsockopt(sockfd, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value));
}

int Sockets::SetSockOpt(int sockfd, int level, int name, const void* value,
                        socklen_t length) const {
  return setsockopt(sockfd, level, name, value, length);
}

int Sockets::AddMulticastMembership(int sockfd, in_addr_t addr) const {
  struct ip_mreq mreq = {};
  mreq.imr_multiaddr.s_addr = addr;
  mreq.imr_interface.s_addr = htonl(INADDR_ANY);
  return setsockopt(sockfd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq));
}

int Sockets::Close(int fd) const { return close(fd); }

int Sockets::Connect(int sockfd, const struct sockaddr* addr,
                     socklen_t addrlen) const {
  return TEMP_FAILURE_RETRY(connect(sockfd, addr, addrlen));
}

int Sockets::Error() const { return errno; }

std::string Sockets::ErrorString() const { return strerror(errno); }

int Sockets::GetSockName(int sockfd, struct sockaddr* addr,
                         socklen_t* addrlen) const {
  return getsockname(sockfd, addr, addrlen);
}

int Sockets::GetSocketError(int sockfd) const {
  int error = 0;
  socklen_t length = sizeof(error);
  if (getsockopt(sockfd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    return -1;
  }
  return error;
}

int Sockets::Ioctl(int d, unsigned long request, void* argp) const {
  return TEMP_FAILURE_RETRY(ioctl(d, request, argp));
}

int Sockets::Listen(int sockfd, int backlog) const {
  return listen(sockfd, backlog);
}

ssize_t Sockets::RecvFrom(int sockfd, void* buf, size_t len, int flags,
                          struct sockaddr* src_addr, socklen_t* addrlen) const {
  return TEMP_FAILURE_RETRY(
      recvfrom(sockfd, buf, len, flags, src_addr, addrlen));
}

ssize_t Sockets::Send(int sockfd, const void* buf, size_t len,
                      int flags) const {
  return TEMP_FAILURE_RETRY(send(sockfd, buf, len, flags | MSG_NOSIGNAL));
}

ssize_t Sockets::SendTo(int sockfd, const void* buf, size_t len, int flags,
                        const struct sockaddr* dest_addr,
                        socklen_t addrlen) const {
  return TEMP_FAILURE_RETRY(
      sendto(sockfd, buf, len, flags | MSG_NOSIGNAL, dest_addr, addrlen));
}

int Sockets::SetNonBlocking(int sockfd) const {
  int flags = fcntl(sockfd, F_GETFL);
  if (flags < 0) return flags;
  return fcntl(sockfd, F_SETFL, flags | O_NONBLOCK);
}

int Sockets::SetReceiveBuffer(int sockfd, int size) const {
  // SO_RCVBUFFORCE lifts the system limit for privileged processes.
  if (setsockopt(sockfd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) ==
      0) {
    return 0;
  }
  return setsockopt(sockfd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

int Sockets::ShutDown(int sockfd, int how) const {
  return shutdown(sockfd, how);
}

int Sockets::Socket(int domain, int type, int protocol) const {
  return socket(domain, type | SOCK_CLOEXEC, protocol);
}

ScopedSocketCloser::~ScopedSocketCloser() {
  if (fd_ >= 0) sockets_->Close(fd_);
}

int ScopedSocketCloser::Release() {
  int fd = fd_;
  fd_ = Sockets::kInvalidSocket;
  return fd;
}

}  // namespace kestro
