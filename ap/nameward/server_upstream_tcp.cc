#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "ap/nameward/server_loop.h"
#include "ap/syslog/log.h"

namespace quorvane {
namespace ap {
namespace nameward {

// Queues the query on the client connection's stream to resolver `i`,
// opening one when there is none. With `arm`, its time-out starts now;
// a query sent again keeps the one it has.
bool Server::Loop::SendOnStream(Query* query, size_t i, bool arm,
                                std::string* error) {
  auto found = connections_.find(query->connection);
  if (found == connections_.end()) {
    *error = dns::kErrorClosed;
    return false;
  }
  TcpConnection* connection = found->second.get();
  const Resolvers& list = *query->resolvers;
  Stream* stream = nullptr;
  for (uint64_t id : connection->streams) {
    auto found_stream = streams_.find(id);
    if (found_stream == streams_.end()) continue;
    Stream* candidate = found_stream->second.get();
    if (candidate->resolvers->entries[candidate->resolver] == list.entries[i]) {
      stream = candidate;
      break;
    }
  }
  if (!stream) {
    stream = OpenStream(connection, query->resolvers, i, error);
    if (!stream) return false;
  }
  const std::string_view bytes = query->packet.raw;
  stream->out.push_back(static_cast<char>(bytes.size() >> 8));
  stream->out.push_back(static_cast<char>(bytes.size() & 0xff));
  stream->out.append(bytes);
  stream->pending.push_back(query->id);
  query->stream = stream->id;
  if (arm) Arm(query);
  if (!stream->dirty) {
    stream->dirty = true;
    dirty_streams_.push_back(stream->id);
  }
  return true;
}

Server::Loop::Stream* Server::Loop::OpenStream(
    TcpConnection* connection, std::shared_ptr<const Resolvers> resolvers,
    size_t i, std::string* error) {
  const dns::SocketAddress& address = resolvers->addresses[i];
  if (address.empty()) {
    *error = "invalid resolver address";
    return nullptr;
  }
  const int fd = socket(address.storage.ss_family,
                        SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = "dial tcp: " + dns::ErrnoText(errno);
    return nullptr;
  }
  const bool connected = connect(fd, address.get(), address.length) == 0;
  if (!connected && errno != EINPROGRESS) {
    *error = "connect " + address.ToString() + ": " + dns::ErrnoText(errno);
    close(fd);
    return nullptr;
  }
  auto stream = std::make_unique<Stream>();
  stream->id = ++next_id_;
  stream->connection = connection->id;
  stream->resolvers = std::move(resolvers);
  stream->resolver = i;
  stream->fd = fd;
  stream->connected = connected;
  // Edge-triggered: the interest never changes, so it is set once.
  Add(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET,
      Tag(Kind::kUpstreamStream, stream->id));
  Stream* raw = stream.get();
  connection->streams.push_back(raw->id);
  streams_[raw->id] = std::move(stream);
  return raw;
}

void Server::Loop::HandleStream(uint64_t id, uint32_t ready) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream* stream = it->second.get();
  if (ready & EPOLLERR) {
    int result = 0;
    socklen_t length = sizeof(result);
    getsockopt(stream->fd, SOL_SOCKET, SO_ERROR, &result, &length);
    const char* step = stream->connected ? "read tcp " : "connect ";
    return StreamFailed(
        stream, step +
                    stream->resolvers->addresses[stream->resolver].ToString() +
                    ": " + dns::ErrnoText(result ? result : EIO));
  }
  if (ready & EPOLLOUT) {
    stream->connected = true;
    if (!FlushStream(stream)) return;
  }
  if (ready & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) ReadStream(stream, ready);
}

// Writes the queries queued; false when that failed the stream.
bool Server::Loop::FlushStream(Stream* stream) {
  if (!stream->connected) return true;  // Written once connected.
  size_t written = 0;
  while (written < stream->out.size()) {
    const ssize_t n =
        send(stream->fd, stream->out.data() + written,
             stream->out.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      StreamFailed(stream, "write tcp: " + dns::ErrnoText(errno));
      return false;
    }
    written += static_cast<size_t>(n);
  }
  stream->out.erase(0, written);
  return true;
}

void Server::Loop::ReadStream(Stream* stream, uint32_t ready) {
  for (;;) {
    const ssize_t n =
        recv(stream->fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (n > 0) {
      stream->in.append(buffer_.data(), static_cast<size_t>(n));
      TakeAnswers(stream);
      // A short read emptied the queue; later data brings a new edge.
      if (static_cast<size_t>(n) < buffer_.size() &&
          !(ready & (EPOLLRDHUP | EPOLLHUP))) {
        return;
      }
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    return StreamFailed(stream, n == 0 ? std::string(dns::kErrorEndOfInput)
                                       : "read tcp: " + dns::ErrnoText(errno));
  }
}

// Passes on every whole answer read, each to the query it answers.
void Server::Loop::TakeAnswers(Stream* stream) {
  size_t offset = 0;
  while (stream->in.size() - offset >= 2) {
    const size_t length = (static_cast<uint8_t>(stream->in[offset]) << 8) |
                          static_cast<uint8_t>(stream->in[offset + 1]);
    if (stream->in.size() - offset - 2 < length) break;
    const std::string_view answer(stream->in.data() + offset + 2, length);
    offset += 2 + length;
    for (auto it = stream->pending.begin(); it != stream->pending.end(); ++it) {
      auto found = in_flight_.find(*it);
      if (found == in_flight_.end()) continue;
      Query* query = found->second.get();
      if (!dns::AnswersQuery(answer, query->packet)) continue;
      stream->pending.erase(it);
      query->stream = 0;
      stream->answered = true;
      Answered(query, std::string(answer));
      break;
    }
  }
  stream->in.erase(0, offset);
}

// Ends a stream that failed or that the resolver closed. Its queries go
// to the next resolver, unless the resolver closed a stream it had
// already served (as idle, while a query was on its way): those are sent
// once more on a new stream.
void Server::Loop::StreamFailed(Stream* failed, const std::string& error) {
  auto it = streams_.find(failed->id);
  std::unique_ptr<Stream> stream = std::move(it->second);
  streams_.erase(it);
  close(stream->fd);
  auto connection = connections_.find(stream->connection);
  if (connection != connections_.end()) {
    std::vector<uint64_t>& ids = connection->second->streams;
    ids.erase(std::find(ids.begin(), ids.end(), stream->id));
  }
  for (uint64_t id : stream->pending) {
    auto found = in_flight_.find(id);
    if (found == in_flight_.end()) continue;
    Query* query = found->second.get();
    query->stream = 0;
    if (stream->answered && !query->resent) {
      query->resent = true;
      std::string ignored;
      if (SendOnStream(query, stream->resolver, /*arm=*/false, &ignored)) {
        continue;
      }
    }
    Disarm(query);
    SLOG_LIMITED() << "Query to "
                   << stream->resolvers->entries[stream->resolver]
                   << " failed: " << error;
    Forward(query);
  }
}

}  // namespace nameward
}  // namespace ap
}  // namespace quorvane
