#include "ap/dns/tcp.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "ap/dns/fail.h"

namespace quorvane {
namespace ap {
namespace dns {

const char kErrorTooManyConnections[] = "Too many TCP connections.";

namespace {

constexpr int kListenBacklog = 16;

// Reads exactly `size` bytes into `out`. `received` counts what arrived,
// so a close before the first byte can be told from one in the middle.
bool ReadExactly(const Connection& connection, const Deadline& deadline,
                 char* out, size_t size, size_t* received, std::string* error) {
  *received = 0;
  while (*received < size) {
    const ssize_t n =
        recv(connection->fd(), out + *received, size - *received, 0);
    if (n > 0) {
      *received += static_cast<size_t>(n);
      continue;
    }
    if (connection->closed()) return Fail(error, kErrorClosed);
    if (n == 0) {
      return Fail(error, *received == 0 ? kErrorEndOfInput : "unexpected EOF");
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(error, "read tcp: " + ErrnoText(errno));
    if (!connection->Wait(POLLIN, deadline, error)) return false;
  }
  return true;
}

}  // namespace

TcpListener::~TcpListener() { Stop(); }

bool TcpListener::Listen(const std::string& address, std::string* error) {
  Connection socket = BindSocket(address, SOCK_STREAM, error);
  if (!socket) return false;
  if (listen(socket->fd(), kListenBacklog) != 0) {
    return Fail(error, "listen tcp " + address + ": " + ErrnoText(errno));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (listener_) listener_->Close();
  listener_ = std::move(socket);
  conns_.clear();
  return true;
}

bool TcpListener::Accept(Connection* connection, std::string* error) {
  Connection listener;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!listener_) return Fail(error, kErrorClosed);
    if (conns_.size() >= kMaxTcpConnections) {
      return Fail(error, kErrorTooManyConnections);
    }
    listener = listener_;
  }
  for (;;) {
    if (!listener->Wait(POLLIN, Deadline(), error)) return false;
    const int fd =
        accept4(listener->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      auto accepted = std::make_shared<Socket>(fd);
      std::lock_guard<std::mutex> lock(mutex_);
      if (listener->closed()) return Fail(error, kErrorClosed);
      conns_.insert(accepted);
      *connection = std::move(accepted);
      return true;
    }
    if (listener->closed()) return Fail(error, kErrorClosed);
    // A client that gave up before we took its connection, or a signal.
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
    return Fail(error, "accept tcp: " + ErrnoText(errno));
  }
}

void TcpListener::CloseConnection(const Connection& connection) {
  if (!connection) return;
  connection->Close();
  std::lock_guard<std::mutex> lock(mutex_);
  conns_.erase(connection);
}

SocketAddress TcpListener::GetLocalAddr() {
  std::lock_guard<std::mutex> lock(mutex_);
  return LocalAddress(listener_);
}

bool TcpListener::GetLocalIp(std::string* ip, std::string* error) {
  const SocketAddress address = GetLocalAddr();
  if (address.empty()) return Fail(error, "Listener was NIL.");
  *ip = address.Ip();
  return true;
}

void TcpListener::Stop() {
  Connection listener;
  std::set<Connection> conns;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listener.swap(listener_);
    conns.swap(conns_);
  }
  if (listener) listener->Close();
  for (const Connection& connection : conns) connection->Close();
}

size_t TcpListener::ConnectionCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return conns_.size();
}

bool TcpProtocol::Dial(const vix::Context& context, const std::string& address,
                       Connection* connection, std::string* error) {
  Connection socket =
      DialSocket(address, SOCK_STREAM, context.Deadline(), error);
  if (!socket) return false;
  *connection = std::move(socket);
  return true;
}

bool TcpProtocol::Get(const vix::Context& context, const std::string& resolver,
                      const Packet& query, std::string* answer,
                      std::string* error) {
  Connection connection;
  if (!Dial(context, resolver, &connection, error)) return false;
  size_t written = 0;
  SocketAddress peer;
  return Write(context, connection, SocketAddress(), query.raw, &written,
               error) &&
         Read(context, connection, answer, &peer, error);
}

std::unique_ptr<Listener> TcpProtocol::GetListener() {
  return std::make_unique<TcpListener>();
}

bool TcpProtocol::Read(const vix::Context& context,
                       const Connection& connection, std::string* message,
                       SocketAddress* peer, std::string* error) {
  const Deadline deadline = context.Deadline();
  unsigned char prefix[2];
  size_t received = 0;
  if (!ReadExactly(connection, deadline, reinterpret_cast<char*>(prefix), 2,
                   &received, error)) {
    return false;
  }
  message->resize(static_cast<size_t>(prefix[0] << 8 | prefix[1]));
  if (!ReadExactly(connection, deadline, message->data(), message->size(),
                   &received, error)) {
    if (*error == kErrorEndOfInput) *error = "unexpected EOF";
    return false;
  }
  peer->length = sizeof(peer->storage);
  if (getpeername(connection->fd(), reinterpret_cast<sockaddr*>(&peer->storage),
                  &peer->length) != 0) {
    *peer = SocketAddress();
  }
  return true;
}

bool TcpProtocol::Respond(const vix::Context& context,
                          const Connection& connection,
                          const SocketAddress& peer, const Packet& query,
                          std::string_view answer, size_t* written,
                          std::string* error) {
  (void)query;
  return Write(context, connection, peer, answer, written, error);
}

bool TcpProtocol::Write(const vix::Context& context,
                        const Connection& connection, const SocketAddress& peer,
                        std::string_view bytes, size_t* written,
                        std::string* error) {
  (void)peer;
  *written = 0;
  if (bytes.size() > 0xFFFF) return Fail(error, kErrorInvalidLength);
  const Deadline deadline = context.Deadline();
  const unsigned char prefix[2] = {
      static_cast<unsigned char>(bytes.size() >> 8),
      static_cast<unsigned char>(bytes.size())};
  const size_t total = bytes.size() + 2;
  while (*written < total) {
    // Prefix and message in one segment where they fit.
    iovec parts[2];
    int count = 0;
    if (*written < 2) {
      parts[count++] = {const_cast<unsigned char*>(prefix) + *written,
                        2 - *written};
      parts[count++] = {const_cast<char*>(bytes.data()), bytes.size()};
    } else {
      parts[count++] = {const_cast<char*>(bytes.data()) + (*written - 2),
                        total - *written};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    const ssize_t sent = sendmsg(connection->fd(), &message, MSG_NOSIGNAL);
    if (sent >= 0) {
      *written += static_cast<size_t>(sent);
      continue;
    }
    if (connection->closed()) return Fail(error, kErrorClosed);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(error, "write tcp: " + ErrnoText(errno));
    if (!connection->Wait(POLLOUT, deadline, error)) return false;
  }
  return true;
}

}  // namespace dns
}  // namespace ap
}  // namespace quorvane
