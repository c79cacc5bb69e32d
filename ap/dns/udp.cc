#include "ap/dns/udp.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "ap/dns/fail.h"

namespace quorvane {
namespace ap {
namespace dns {

namespace {

// The question of a wire message; a message without one has the empty
// question, as Decode gives it.
bool ReadQuestion(std::string_view message, Record* question) {
  Reader reader(message);
  std::string_view header;
  std::string error;
  if (!reader.Read(kHeaderSize, &header, &error)) return false;
  const int count =
      static_cast<uint8_t>(header[4]) << 8 | static_cast<uint8_t>(header[5]);
  if (count == 0) {
    *question = Record();
    return true;
  }
  return count == 1 && DecodeName(&reader, &question->name, &error) &&
         reader.ReadUint16(&question->type, &error) &&
         reader.ReadUint16(&question->klass, &error);
}

}  // namespace

bool AnswersQuery(std::string_view answer, const Packet& query) {
  if (answer.size() < kHeaderSize) return false;
  const uint16_t id = static_cast<uint16_t>(
      static_cast<uint8_t>(answer[0]) << 8 | static_cast<uint8_t>(answer[1]));
  if (id != query.id) return false;
  Record question;
  return ReadQuestion(answer, &question) &&
         question.type == query.question.type &&
         question.klass == query.question.klass &&
         Equals(question.name, query.question.name);
}

std::string TruncatedAnswer(std::string_view answer, const Packet& query) {
  std::string out(answer.substr(0, std::min(answer.size(), kHeaderSize)));
  out.resize(kHeaderSize, '\0');
  out[2] = static_cast<char>(out[2] | (kFlagTruncated >> 8));
  // One question, no records.
  out.replace(4, 8, std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8));
  Record question;
  if (!ReadQuestion(answer, &question) ||
      (question.name.labels.empty() && question.type == 0)) {
    question = query.question;
  }
  std::string error;
  if (!EncodeName(question.name, &out, &error)) {
    out.resize(kHeaderSize);
    out.push_back('\0');
  }
  out.push_back(static_cast<char>(question.type >> 8));
  out.push_back(static_cast<char>(question.type & 0xff));
  out.push_back(static_cast<char>(question.klass >> 8));
  out.push_back(static_cast<char>(question.klass & 0xff));
  return out;
}

UdpListener::~UdpListener() { Stop(); }

bool UdpListener::Listen(const std::string& address, std::string* error) {
  Connection socket = BindSocket(address, SOCK_DGRAM, error);
  if (!socket) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (conn_) conn_->Close();
  conn_ = std::move(socket);
  return true;
}

bool UdpListener::Accept(Connection* connection, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!conn_) return Fail(error, "Connection was nil.");
  *connection = conn_;
  return true;
}

void UdpListener::CloseConnection(const Connection& connection) {
  if (connection) connection->Close();
}

SocketAddress UdpListener::GetLocalAddr() {
  std::lock_guard<std::mutex> lock(mutex_);
  return LocalAddress(conn_);
}

bool UdpListener::GetLocalIp(std::string* ip, std::string* error) {
  const SocketAddress address = GetLocalAddr();
  if (address.empty()) return Fail(error, "Not listening for UDP.");
  *ip = address.Ip();
  return true;
}

void UdpListener::Stop() {
  Connection conn;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    conn.swap(conn_);
  }
  if (conn) conn->Close();
}

bool UdpProtocol::Dial(const vix::Context& context, const std::string& address,
                       Connection* connection, std::string* error) {
  Connection socket =
      DialSocket(address, SOCK_DGRAM, context.Deadline(), error);
  if (!socket) return false;
  *connection = std::move(socket);
  return true;
}

bool UdpProtocol::Get(const vix::Context& context, const std::string& resolver,
                      const Packet& query, std::string* answer,
                      std::string* error) {
  Connection connection;
  if (!Dial(context, resolver, &connection, error)) return false;
  size_t written = 0;
  if (!Write(context, connection, SocketAddress(), query.raw, &written,
             error)) {
    return false;
  }
  // The connected socket only takes datagrams from the resolver's address,
  // but anyone can send from there with a guessed port; only the answer to
  // this question counts.
  for (;;) {
    SocketAddress peer;
    if (!Read(context, connection, answer, &peer, error)) return false;
    if (AnswersQuery(*answer, query)) return true;
  }
}

std::unique_ptr<Listener> UdpProtocol::GetListener() {
  return std::make_unique<UdpListener>();
}

bool UdpProtocol::Read(const vix::Context& context,
                       const Connection& connection, std::string* message,
                       SocketAddress* peer, std::string* error) {
  const Deadline deadline = context.Deadline();
  message->resize(kUdpReadBufferSize);
  for (;;) {
    if (!connection->Wait(POLLIN, deadline, error)) return false;
    peer->length = sizeof(peer->storage);
    const ssize_t received =
        recvfrom(connection->fd(), message->data(), message->size(), 0,
                 reinterpret_cast<sockaddr*>(&peer->storage), &peer->length);
    if (received >= 0) {
      if (connection->closed()) return Fail(error, kErrorClosed);
      message->resize(static_cast<size_t>(received));
      return true;
    }
    if (errno == EAGAIN || errno == EINTR) continue;
    // An ICMP error for an earlier datagram (the resolver's port is closed)
    // arrives as a read error on a connected socket.
    return Fail(error, "read udp: " + ErrnoText(errno));
  }
}

bool UdpProtocol::Respond(const vix::Context& context,
                          const Connection& connection,
                          const SocketAddress& peer, const Packet& query,
                          std::string_view answer, size_t* written,
                          std::string* error) {
  const int limit = std::max(GetMaxPayloadSize(query, kDefaultUdpAnswerLimit),
                             kDefaultUdpAnswerLimit);
  if (answer.size() > static_cast<size_t>(limit)) {
    return Write(context, connection, peer, TruncatedAnswer(answer, query),
                 written, error);
  }
  return Write(context, connection, peer, answer, written, error);
}

bool UdpProtocol::Write(const vix::Context& context,
                        const Connection& connection, const SocketAddress& peer,
                        std::string_view bytes, size_t* written,
                        std::string* error) {
  const Deadline deadline = context.Deadline();
  *written = 0;
  for (;;) {
    const ssize_t sent =
        peer.empty()
            ? send(connection->fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL)
            : sendto(connection->fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                     peer.get(), peer.length);
    if (sent >= 0) {
      *written = static_cast<size_t>(sent);
      return true;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(error, "write udp: " + ErrnoText(errno));
    if (!connection->Wait(POLLOUT, deadline, error)) return false;
  }
}

}  // namespace dns
}  // namespace ap
}  // namespace quorvane
