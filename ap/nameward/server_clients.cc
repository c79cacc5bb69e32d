#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "ap/nameward/server_loop.h"
#include "ap/syslog/log.h"

namespace quorvane {
namespace ap {
namespace nameward {

namespace {

// Client datagrams taken by one receive call.
constexpr int kDatagramBatch = 16;

// Room for the arriving interface of a datagram.
constexpr size_t kControlSize = CMSG_SPACE(sizeof(in_pktinfo));

// The interface a datagram received with IP_PKTINFO arrived on; 0 when it
// does not say.
int ArrivingInterface(msghdr& message) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      memcpy(&info, CMSG_DATA(c), sizeof(info));
      return info.ipi_ifindex;
    }
  }
  return 0;
}

}  // namespace

vix::Error Server::Loop::ReadDatagrams() {
  constexpr size_t kSize = dns::kUdpReadBufferSize;
  // Left uninitialised: a small query touches one page of its slot.
  if (!batch_) batch_.reset(new char[kDatagramBatch * kSize]);
  mmsghdr messages[kDatagramBatch];
  iovec vectors[kDatagramBatch];
  dns::SocketAddress peers[kDatagramBatch];
  // The interface each datagram arrived on, when only one is served.
  alignas(cmsghdr) char controls[kDatagramBatch][kControlSize];
  const bool limited = scope_.limited();
  int refused = 0;
  for (int taken = 0; taken < kDatagramsPerWake && udp_;) {
    for (int i = 0; i < kDatagramBatch; ++i) {
      vectors[i].iov_base = batch_.get() + i * kSize;
      vectors[i].iov_len = kSize;
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_name = &peers[i].storage;
      messages[i].msg_hdr.msg_namelen = sizeof(peers[i].storage);
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      if (limited) {
        messages[i].msg_hdr.msg_control = controls[i];
        messages[i].msg_hdr.msg_controllen = kControlSize;
      }
    }
    // One call takes every datagram waiting, up to the batch: fewer than
    // the batch means the queue is empty, with no call to learn it.
    const int n =
        recvmmsg(udp_->fd(), messages, kDatagramBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      // ICMP errors of earlier answers are no fault of the listener.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH ||
          errno == ENETUNREACH) {
        ++taken;
        continue;
      }
      return vix::Error("read udp " + address_ + ": " + dns::ErrnoText(errno));
    }
    taken += n;
    for (int i = 0; i < n; ++i) {
      const std::string_view bytes(batch_.get() + i * kSize,
                                   messages[i].msg_len);
      peers[i].length = messages[i].msg_hdr.msg_namelen;
      // Answers have no business on the server port: forwarding them
      // would let anyone bounce traffic through the node.
      if (IsResponse(bytes)) continue;
      if (limited) {
        const int arrived = ArrivingInterface(messages[i].msg_hdr);
        if (!scope_.ServesDatagram(arrived, peers[i].storage)) {
          ++refused;
          SLOG_LIMITED() << "Dropped a query to " << address_ << " from "
                         << peers[i].ToString() << " on interface " << arrived
                         << ", of another network";
          continue;
        }
      }
      auto query = std::make_unique<Query>();
      query->bytes.assign(bytes);
      query->udp_socket = udp_;
      query->peer = peers[i];
      Serve(std::move(query));
    }
    if (n < kDatagramBatch) break;
  }
  if (refused > 0) Refused(refused);
  return vix::Error();
}

// Every connection is taken off the listen queue as it comes and weighed
// at once: it is served, waits unread for a slot, or is closed. Left in
// the kernel's queue while the table is full, it would wait behind the
// clients that reconnect as soon as they are closed, and each freed slot
// would go to one of them.
void Server::Loop::AcceptConnections() {
  for (int taken = 0; tcp_ && taken < kAcceptsPerWake; ++taken) {
    dns::SocketAddress peer;
    peer.length = sizeof(peer.storage);
    const int fd =
        accept4(tcp_->fd(), reinterpret_cast<sockaddr*>(&peer.storage),
                &peer.length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // A client of another network, which routes through the node.
    if (!scope_.ServesPeer(peer.storage)) {
      close(fd);
      Refused(1);
      SLOG_LIMITED() << "Closed a TCP connection to " << address_ << " from "
                     << peer.ToString() << ", of another network";
      continue;
    }
    const Clock::time_point now = Clock::now();
    auto connection = std::make_unique<TcpConnection>();
    connection->id = ++next_id_;
    connection->socket = std::make_shared<dns::Socket>(fd);
    connection->peer = peer;
    connection->client.id = connection->id;
    connection->client.address = peer.Ip();
    connection->client.opened = now;
    connection->client.last_activity = now;
    switch (clients_.Arrive(&connection->client, now)) {
      case TcpClients::Arrival::kRefused:
        connection->socket->Close();
        continue;
      case TcpClients::Arrival::kServed:
        connection->events = EPOLLIN | EPOLLRDHUP;
        break;
      case TcpClients::Arrival::kWaiting:
        // Unread until it has a slot; only a reset is noticed meanwhile.
        connection->events = 0;
        break;
    }
    Add(fd, connection->events, Tag(Kind::kTcpConnection, connection->id));
    connections_[connection->id] = std::move(connection);
  }
}

// Gives the clients waiting the slots they may have now; those that give
// way to them close.
void Server::Loop::SeatWaiting() {
  if (clients_.waiting() == 0) return;
  const Clock::time_point now = Clock::now();
  while (std::optional<TcpClients::Seat> seat = clients_.SeatNext(now)) {
    if (seat->victim) CloseConnection(seat->victim->id);
    auto it = connections_.find(seat->client->id);
    if (it != connections_.end()) {
      SetEvents(it->second.get(), EPOLLIN | EPOLLRDHUP);
    }
  }
}

// Connections close only here, between the handling of events, so that
// no handler loses the connection or stream it works on.
void Server::Loop::CloseConnection(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  std::unique_ptr<TcpConnection> connection = std::move(it->second);
  connections_.erase(it);
  clients_.Remove(&connection->client);
  Remove(connection->socket->fd());
  connection->socket->Close();
  // The queries still waiting upstream have nobody to answer.
  for (uint64_t stream_id : connection->streams) {
    auto found = streams_.find(stream_id);
    if (found == streams_.end()) continue;
    std::unique_ptr<Stream> stream = std::move(found->second);
    streams_.erase(found);
    close(stream->fd);
    for (uint64_t query_id : stream->pending) {
      auto query = in_flight_.find(query_id);
      if (query == in_flight_.end()) continue;
      query->second->stream = 0;
      Complete(query->second.get(), std::nullopt);
    }
  }
}

}  // namespace nameward
}  // namespace ap
}  // namespace quorvane
