#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "ap/nameward/server_loop.h"
#include "ap/syslog/log.h"

namespace quorvane {
namespace ap {
namespace nameward {

// A socket of its own for every upstream datagram exchange, on a fresh
// random source port each time, keeps answers hard to forge. Connected,
// so that the kernel drops datagrams from anyone but the resolver and a
// refusal fails the exchange at once: connecting an unbound socket binds
// it to a random free port.
//
// A socket whose exchange got its answer is disconnected, which unbinds
// it and frees its port, and kept for a later exchange, which binds it
// anew on connecting: the port is as fresh as a new socket's, without
// the cost of making one, registering it for events and closing it for
// every query. Sockets are registered under their descriptor, and
// `exchange_of_socket_` says what each one is doing.
bool Server::Loop::StartUdpExchange(Query* query,
                                    const dns::SocketAddress& address,
                                    std::string* error) {
  if (address.empty()) {
    *error = "invalid resolver address";
    return false;
  }
  const int fd = TakeUpstreamSocket(address.storage.ss_family, error);
  if (fd < 0) return false;
  if (connect(fd, address.get(), address.length) != 0 ||
      send(fd, query->packet.raw.data(), query->packet.raw.size(),
           MSG_NOSIGNAL) < 0) {
    *error = "write udp: " + dns::ErrnoText(errno);
    CloseUpstreamSocket(fd);
    return false;
  }
  exchange_of_socket_[static_cast<size_t>(fd)] = query->id;
  query->upstream_fd = fd;
  Arm(query);
  return true;
}

// A spare socket of the family, or a new one registered for events.
int Server::Loop::TakeUpstreamSocket(int family, std::string* error) {
  std::vector<int>& spares = SparesOf(family);
  if (!spares.empty()) {
    const int fd = spares.back();
    spares.pop_back();
    return fd;
  }
  const int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = "dial udp: " + dns::ErrnoText(errno);
    return -1;
  }
  const size_t slot = static_cast<size_t>(fd);
  if (slot >= exchange_of_socket_.size()) {
    exchange_of_socket_.resize(slot + 1, kNoExchange);
  }
  Add(fd, EPOLLIN, Tag(Kind::kUpstream, slot));
  return fd;
}

std::vector<int>& Server::Loop::SparesOf(int family) {
  return family == AF_INET6 ? spare_sockets_v6_ : spare_sockets_v4_;
}

// Closing it also takes it out of the epoll set.
void Server::Loop::CloseUpstreamSocket(int fd) {
  exchange_of_socket_[static_cast<size_t>(fd)] = kNoExchange;
  close(fd);
}

void Server::Loop::CloseSpareSockets() {
  for (std::vector<int>* spares : {&spare_sockets_v4_, &spare_sockets_v6_}) {
    for (int fd : *spares) CloseUpstreamSocket(fd);
    spares->clear();
    spares->shrink_to_fit();
  }
}

// After the exchange's answer: the socket is disconnected and kept, or
// closed when enough are kept or the disconnect fails. Datagrams that
// reached it before the disconnect (a resolver's second copy of the
// answer) are read away if they wake the loop, and fail the answer check
// of the next exchange otherwise.
void Server::Loop::RecycleUpstreamSocket(Query* query) {
  const int fd = query->upstream_fd;
  query->upstream_fd = -1;
  std::vector<int>& spares =
      SparesOf(query->resolvers->addresses[query->tried].storage.ss_family);
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  if (spares.size() >= kSpareUpstreamSockets ||
      connect(fd, &unspecified, sizeof(unspecified)) != 0) {
    return CloseUpstreamSocket(fd);
  }
  exchange_of_socket_[static_cast<size_t>(fd)] = kSpareSocket;
  spares.push_back(fd);
}

void Server::Loop::HandleUpstream(int fd) {
  const uint64_t id = exchange_of_socket_[static_cast<size_t>(fd)];
  if (id == kSpareSocket) return DrainSpareSocket(fd);
  // Closed earlier in this wake-up, or ended and reused: nothing, or a
  // read that finds nothing.
  if (id == kNoExchange) return;
  auto it = in_flight_.find(id);
  if (it == in_flight_.end()) return;
  Query* query = it->second.get();
  if (query->upstream_fd != fd) return;
  for (;;) {
    // MSG_TRUNC gives the datagram's whole length, so that an answer
    // larger than the buffer is known to be cut.
    const ssize_t n =
        recv(fd, buffer_.data(), kUpstreamBuffer, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR) continue;
      // Refused or unreachable: this resolver failed.
      const std::string error = "read udp: " + dns::ErrnoText(errno);
      EndExchange(query);
      SLOG_LIMITED() << "Query to " << query->resolvers->entries[query->tried]
                     << " failed: " << error;
      return Forward(query);
    }
    const bool cut = static_cast<size_t>(n) > kUpstreamBuffer;
    const std::string_view answer(
        buffer_.data(), std::min(static_cast<size_t>(n), kUpstreamBuffer));
    // Anyone can send to the resolver's port with a guessed socket: only
    // the answer to this question counts.
    if (!dns::AnswersQuery(answer, query->packet)) continue;
    // A cut answer is never passed on: the client gets the truncation
    // flag and asks again over TCP.
    std::string passed =
        cut ? dns::TruncatedAnswer(answer, query->packet) : std::string(answer);
    RecycleUpstreamSocket(query);
    return Answered(query, std::move(passed));
  }
}

// A spare socket is unbound and receives nothing new: what wakes the loop
// arrived before its disconnect.
void Server::Loop::DrainSpareSocket(int fd) {
  for (;;) {
    const ssize_t n = recv(fd, buffer_.data(), kUpstreamBuffer, MSG_DONTWAIT);
    if (n >= 0 || errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    // An error pending on it: reading took it; the next read says more.
  }
}

}  // namespace nameward
}  // namespace ap
}  // namespace quorvane
