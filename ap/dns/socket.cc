#include "ap/dns/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "ap/dns/fail.h"

namespace quorvane {
namespace ap {
namespace dns {

const char kErrorTimeout[] = "i/o timeout";
const char kErrorClosed[] = "use of closed network connection";
const char kErrorEndOfInput[] = "EOF";

namespace {

uint16_t Port(const SocketAddress& address) {
  if (address.storage.ss_family == AF_INET6) {
    return ntohs(
        reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_port);
  }
  return ntohs(
      reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port);
}

}  // namespace

std::string ErrnoText(int error_number) {
  char buffer[128];
  return strerror_r(error_number, buffer, sizeof(buffer));
}

std::string SocketAddress::Ip() const {
  char text[INET6_ADDRSTRLEN] = "";
  if (storage.ss_family == AF_INET6) {
    inet_ntop(AF_INET6,
              &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text,
              sizeof(text));
  } else if (storage.ss_family == AF_INET) {
    inet_ntop(AF_INET,
              &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text,
              sizeof(text));
  }
  return text;
}

std::string SocketAddress::ToString() const {
  if (empty()) return "";
  const std::string port = std::to_string(Port(*this));
  if (storage.ss_family == AF_INET6) return "[" + Ip() + "]:" + port;
  return Ip() + ":" + port;
}

bool ParseSocketAddress(std::string_view text, bool passive,
                        SocketAddress* address, std::string* error) {
  *address = SocketAddress();
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(error, "address " + std::string(text) + ": missing port");
  }
  std::string host(text.substr(0, colon));
  const std::string port_text(text.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  char* end = nullptr;
  const unsigned long port = strtoul(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || port > 65535) {
    return Fail(error, "address " + std::string(text) + ": invalid port");
  }
  if (host.empty()) {
    if (!passive) {
      return Fail(error, "address " + std::string(text) + ": missing host");
    }
    // Every local address, IPv4 and IPv6 alike.
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address->storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    address->length = sizeof(sockaddr_in6);
    return true;
  }
  auto* in4 = reinterpret_cast<sockaddr_in*>(&address->storage);
  if (inet_pton(AF_INET, host.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    address->length = sizeof(sockaddr_in);
    return true;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&address->storage);
  if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    address->length = sizeof(sockaddr_in6);
    return true;
  }
  *address = SocketAddress();
  return Fail(error,
              "address " + std::string(text) + ": not a numeric address");
}

Socket::~Socket() { close(fd_); }

void Socket::Close() {
  if (closed_.exchange(true)) return;
  // Shutting down wakes every task polling the socket (a listening socket
  // stops listening, a datagram socket reads as ended); the descriptor is
  // closed by the destructor once nobody can be using it.
  shutdown(fd_, SHUT_RDWR);
}

bool Socket::Wait(short events, const Deadline& deadline, std::string* error) {
  for (;;) {
    if (closed()) return Fail(error, kErrorClosed);
    int timeout_ms = -1;
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        return Fail(error, kErrorTimeout);
      }
      // Rounded up, so a wait never ends before its deadline.
      timeout_ms = static_cast<int>(std::min<int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count(),
          24 * 3600 * 1000));
    }
    pollfd poll_fd{fd_, events, 0};
    const int ready = poll(&poll_fd, 1, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Fail(error, "poll: " + ErrnoText(errno));
    }
    if (closed()) return Fail(error, kErrorClosed);
    if (ready > 0) return true;
  }
}

Connection NewSocket(const SocketAddress& address, int type,
                     std::string* error) {
  const int fd =
      socket(address.storage.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);

  if (fd < 0) {
    *error = "socket: " + ErrnoText(errno);
    return nullptr;
  }
  return std::make_shared<Socket>(fd);
}

Connection BindSocket(const std::string& address, int type, std::string* error,
                      bool reuse_port) {
  SocketAddress local;
  if (!ParseSocketAddress(address, /*passive=*/true, &local, error)) {
    return nullptr;
  }
  Connection socket = NewSocket(local, type, error);
  const bool wildcard =
      local.storage.ss_family == AF_INET6 &&
      IN6_IS_ADDR_UNSPECIFIED(
          &reinterpret_cast<sockaddr_in6*>(&local.storage)->sin6_addr);
  if (!socket && wildcard) {
    // No IPv6 in this kernel: every local IPv4 address then.
    const uint16_t port =
        reinterpret_cast<sockaddr_in6*>(&local.storage)->sin6_port;
    local = SocketAddress();
    auto* in4 = reinterpret_cast<sockaddr_in*>(&local.storage);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_ANY);
    in4->sin_port = port;
    local.length = sizeof(sockaddr_in);
    socket = NewSocket(local, type, error);
  }
  if (!socket) return nullptr;
  const int on = 1;
  const int off = 0;
  if (type == SOCK_STREAM) {
    setsockopt(socket->fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  }
  if (reuse_port) {
    setsockopt(socket->fd(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
  }
  if (wildcard && local.storage.ss_family == AF_INET6) {
    // The unspecified address serves IPv4 clients too.
    setsockopt(socket->fd(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  if (bind(socket->fd(), local.get(), local.length) != 0) {
    *error = std::string("listen ") + (type == SOCK_STREAM ? "tcp " : "udp ") +
             address + ": " + ErrnoText(errno);
    return nullptr;
  }
  return socket;
}

SocketAddress LocalAddress(const Connection& socket) {
  SocketAddress address;
  if (!socket) return address;
  address.length = sizeof(address.storage);
  if (getsockname(socket->fd(), reinterpret_cast<sockaddr*>(&address.storage),
                  &address.length) != 0) {
    return SocketAddress();
  }
  return address;
}

namespace {

bool ConnectSocket(const Connection& socket, const SocketAddress& address,
                   const Deadline& deadline, std::string* error) {
  if (connect(socket->fd(), address.get(), address.length) == 0) return true;
  if (errno != EINPROGRESS) {
    return Fail(error,
                "connect " + address.ToString() + ": " + ErrnoText(errno));
  }
  std::string wait_error;
  if (!socket->Wait(POLLOUT, deadline, &wait_error)) {
    return Fail(error, "connect " + address.ToString() + ": " + wait_error);
  }
  int result = 0;
  socklen_t length = sizeof(result);
  if (getsockopt(socket->fd(), SOL_SOCKET, SO_ERROR, &result, &length) != 0) {
    result = errno;
  }
  if (result != 0) {
    return Fail(error,
                "connect " + address.ToString() + ": " + ErrnoText(result));
  }
  return true;
}

}  // namespace

Connection DialSocket(const std::string& address, int type,
                      const Deadline& deadline, std::string* error) {
  SocketAddress remote;
  if (!ParseSocketAddress(address, /*passive=*/false, &remote, error)) {
    return nullptr;
  }
  Connection socket = NewSocket(remote, type, error);
  if (!socket || !ConnectSocket(socket, remote, deadline, error)) {
    return nullptr;
  }
  return socket;
}

}  // namespace dns
}  // namespace ap
}  // namespace quorvane
