#include <sys/socket.h>

#include "ap/nameward/server_loop.h"

namespace quorvane {
namespace ap {
namespace nameward {

void Server::Loop::SetEvents(TcpConnection* connection, uint32_t events) {
  if (connection->events == events) return;
  connection->events = events;
  Modify(connection->socket->fd(), events,
         Tag(Kind::kTcpConnection, connection->id));
}

void Server::Loop::MarkDirty(TcpConnection* connection) {
  if (connection->dirty) return;
  connection->dirty = true;
  dirty_connections_.push_back(connection->id);
}

void Server::Loop::HandleConnection(uint64_t id, uint32_t ready) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  TcpConnection* connection = it->second.get();
  // Reset, or gone both ways: nothing more can be written to it.
  if (ready & (EPOLLERR | EPOLLHUP)) return CloseConnection(id);
  if (connection->client.waiting) return;
  if (ready & EPOLLOUT) {
    if (!Flush(connection)) return CloseConnection(id);
  }
  TcpClients::Client& client = connection->client;
  if (!(ready & (EPOLLIN | EPOLLRDHUP)) || client.read_closed) return;
  for (;;) {
    const ssize_t n = recv(connection->socket->fd(), buffer_.data(),
                           buffer_.size(), MSG_DONTWAIT);
    if (n > 0) {
      if (connection->in.empty()) client.message_start = Clock::now();
      connection->in.append(buffer_.data(), static_cast<size_t>(n));
      client.last_activity = Clock::now();
      // A short read emptied the socket's queue.
      if (static_cast<size_t>(n) < buffer_.size() && !(ready & EPOLLRDHUP)) {
        break;
      }
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return CloseConnection(id);
    // Closed by the client: answer what was asked, then close.
    client.read_closed = true;
    break;
  }
  // Whole messages, each behind its two-byte length.
  size_t offset = 0;
  while (connection->in.size() - offset >= 2) {
    const size_t length = (static_cast<uint8_t>(connection->in[offset]) << 8) |
                          static_cast<uint8_t>(connection->in[offset + 1]);
    if (connection->in.size() - offset - 2 < length) break;
    const size_t start = offset + 2;
    offset += 2 + length;
    // As over UDP: an answer is never forwarded.
    if (IsResponse(std::string_view(connection->in).substr(start, length))) {
      continue;
    }
    auto query = std::make_unique<Query>();
    query->bytes.assign(connection->in, start, length);
    query->connection = id;
    query->peer = connection->peer;
    clients_.QueryStarted(&client, Clock::now());
    Serve(std::move(query));
  }
  connection->in.erase(0, offset);
  // The rest is the start of the next message.
  if (offset > 0) client.message_start = Clock::now();
  client.reading = !connection->in.empty();
  if (client.read_closed) MarkDirty(connection);
}

// Writes what the client takes now; false when the connection is done
// with (every answer written to a client that has finished asking) or
// broken.
bool Server::Loop::Flush(TcpConnection* connection) {
  size_t written = 0;
  while (written < connection->out.size()) {
    const ssize_t n =
        send(connection->socket->fd(), connection->out.data() + written,
             connection->out.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<size_t>(n);
  }
  const TcpClients::Client& client = connection->client;
  if (written > 0) {
    connection->out.erase(0, written);
    connection->client.last_activity = Clock::now();
  }
  uint32_t events = client.read_closed ? 0 : (EPOLLIN | EPOLLRDHUP);
  if (!connection->out.empty()) events |= EPOLLOUT;
  SetEvents(connection, events);
  return !(connection->out.empty() && client.read_closed &&
           client.pending == 0);
}

}  // namespace nameward
}  // namespace ap
}  // namespace quorvane
