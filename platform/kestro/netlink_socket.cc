#include "platform/kestro/netlink_socket.h"

#include <errno.h>
#include <linux/netlink.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/base/logging.h"

namespace kestro {

namespace {

constexpr int kReceiveBufferSize = 3 * 1024 * 1024;

// False when nothing waits, on an error, or when the peer closed (|closed|
// set): a stand-in kernel's stream socket reads 0 bytes for good then, and
// the kernel never sends an empty datagram.
bool ReceiveDatagram(int fd, ByteString* message, bool* closed) {
  ssize_t length = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (length < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      PLOG(ERROR) << "Netlink socket receive failed";
    }
    return false;
  }
  ByteString buffer(static_cast<size_t>(length > 0 ? length : 1));
  ssize_t read_length =
      recv(fd, buffer.GetData(), buffer.GetLength(), MSG_DONTWAIT);
  if (read_length < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      PLOG(ERROR) << "Netlink socket receive failed";
    }
    return false;
  }
  if (read_length == 0) {
    *closed = true;
    return false;
  }
  buffer.Resize(static_cast<size_t>(read_length));
  *message = buffer;
  return true;
}

class GenericNetlinkSocket : public NetlinkSocket {
 public:
  explicit GenericNetlinkSocket(int fd) : fd_(fd) {}
  ~GenericNetlinkSocket() override { close(fd_); }

  int file_descriptor() const override { return fd_; }

  bool SendMessage(const ByteString& message) override {
    ssize_t sent = send(fd_, message.GetConstData(), message.GetLength(), 0);
    if (sent < 0) {
      PLOG(ERROR) << "Netlink socket send failed";
      return false;
    }
    return static_cast<size_t>(sent) == message.GetLength();
  }

  bool RecvMessage(ByteString* message) override {
    return ReceiveDatagram(fd_, message, &peer_closed_);
  }

  bool SubscribeToEvents(uint32_t group_id) override {
    if (setsockopt(fd_, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group_id,
                   sizeof(group_id)) != 0) {
      PLOG(ERROR) << "Could not join netlink group " << group_id;
      return false;
    }
    return true;
  }

 private:
  int fd_;
};

class SeqpacketNetlinkSocket : public NetlinkSocket {
 public:
  explicit SeqpacketNetlinkSocket(int fd) : fd_(fd) {}
  ~SeqpacketNetlinkSocket() override { close(fd_); }

  int file_descriptor() const override { return fd_; }

  bool SendMessage(const ByteString& message) override {
    ssize_t sent =
        send(fd_, message.GetConstData(), message.GetLength(), MSG_NOSIGNAL);
    if (sent < 0) {
      PLOG(ERROR) << "Netlink stand-in send failed";
      return false;
    }
    return static_cast<size_t>(sent) == message.GetLength();
  }

  bool RecvMessage(ByteString* message) override {
    return ReceiveDatagram(fd_, message, &peer_closed_);
  }

  bool SubscribeToEvents(uint32_t group_id) override {
    struct {
      struct nlmsghdr header;
      uint32_t group;
    } request = {};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = kSubscribeMessageType;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.group = group_id;
    return SendMessage(ByteString(reinterpret_cast<unsigned char*>(&request),
                                  sizeof(request)));
  }

 private:
  int fd_;
};

}  // namespace

uint32_t NetlinkSocket::GetSequenceNumber() {
  if (++sequence_number_ == 0) ++sequence_number_;
  return sequence_number_;
}

std::unique_ptr<NetlinkSocket> CreateGenericNetlinkSocket() {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                  NETLINK_GENERIC);
  if (fd < 0) {
    PLOG(ERROR) << "Could not open generic netlink socket";
    return nullptr;
  }
  int size = kReceiveBufferSize;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  int one = 1;
  // Ask for the kernel's error texts, without the echoed request.
  setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof(one));
  setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof(one));
  struct sockaddr_nl address = {};
  address.nl_family = AF_NETLINK;
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) !=
      0) {
    PLOG(ERROR) << "Could not bind generic netlink socket";
    close(fd);
    return nullptr;
  }
  return std::make_unique<GenericNetlinkSocket>(fd);
}

std::unique_ptr<NetlinkSocket> ConnectFakeNetlinkSocket(
    const std::string& path) {
  struct sockaddr_un address = {};
  if (path.size() >= sizeof(address.sun_path)) {
    LOG(ERROR) << "Netlink stand-in path too long: " << path;
    return nullptr;
  }
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    PLOG(ERROR) << "Could not open netlink stand-in socket";
    return nullptr;
  }
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.data(), path.size());
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&address),
              sizeof(address)) != 0) {
    PLOG(ERROR) << "Could not connect to netlink stand-in at " << path;
    close(fd);
    return nullptr;
  }
  return std::make_unique<SeqpacketNetlinkSocket>(fd);
}

std::unique_ptr<NetlinkSocket> CreateSeqpacketNetlinkSocket(int fd) {
  return std::make_unique<SeqpacketNetlinkSocket>(fd);
}

}  // namespace kestro
