#include "platform/kestro/rtnl_handler.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>

#include "platform/base/callback.h"
#include "platform/base/logging.h"

namespace kestro {

namespace {
constexpr int kRtnlReceiveBufferSize = 3 * 1024 * 1024;
constexpr size_t kReadBufferSize = 64 * 1024;

// An errno the kernel sent negated. Whatever the peer sent, no negation
// overflows: INT_MIN stays what it is.
int Negated(int value) {
  return static_cast<int>(0u - static_cast<unsigned int>(value));
}
}  // namespace

RTNLHandler::RTNLHandler() : sockets_(std::make_unique<Sockets>()) {}

RTNLHandler::~RTNLHandler() { Stop(); }

RTNLHandler* RTNLHandler::GetInstance() {
  static RTNLHandler* instance = new RTNLHandler();
  return instance;
}

void RTNLHandler::Start(uint32_t netlink_groups_mask) {
  if (socket_ != Sockets::kInvalidSocket) {
    JoinGroups(netlink_groups_mask & ~groups_);
    return;
  }
  base::MessageLoop* loop = base::MessageLoop::current();
  CHECK(loop) << "RTNLHandler needs a message loop";
  int fd =
      sockets_->Socket(PF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) {
    LOG(ERROR) << "Failed to open rtnl socket: " << sockets_->ErrorString();
    return;
  }
  if (sockets_->SetReceiveBuffer(fd, kRtnlReceiveBufferSize) != 0) {
    LOG(WARNING) << "Failed to grow the rtnl receive buffer: "
                 << sockets_->ErrorString();
  }
  struct sockaddr_nl address = {};
  address.nl_family = AF_NETLINK;
  address.nl_groups = netlink_groups_mask;
  if (sockets_->Bind(fd, reinterpret_cast<struct sockaddr*>(&address),
                     sizeof(address)) != 0) {
    LOG(ERROR) << "RTNL socket bind failed: " << sockets_->ErrorString();
    sockets_->Close(fd);
    return;
  }
  socket_ = fd;
  groups_ = netlink_groups_mask;
  loop_ = loop;
  watch_ = loop_->WatchFileDescriptor(
      socket_, true, base::MessageLoop::kRead,
      base::BindWeak(weak_factory_.GetWeakPtr(), &RTNLHandler::OnReadable));
  VLOG(2) << "RTNL socket started";
}

void RTNLHandler::JoinGroups(uint32_t netlink_groups_mask) {
  for (int group = 1; group <= 32; ++group) {
    const uint32_t bit = 1u << (group - 1);
    if (!(netlink_groups_mask & bit)) continue;
    if (sockets_->SetSockOpt(socket_, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP,
                             &group, sizeof(group)) != 0) {
      LOG(ERROR) << "Failed to join rtnl group " << group << ": "
                 << sockets_->ErrorString();
      continue;
    }
    groups_ |= bit;
  }
}

void RTNLHandler::Stop() {
  if (socket_ == Sockets::kInvalidSocket) return;
  if (loop_ && base::MessageLoop::current() == loop_) {
    loop_->CancelWatch(watch_);
  }
  watch_ = base::MessageLoop::kNullWatchId;
  loop_ = nullptr;
  sockets_->Close(socket_);
  socket_ = Sockets::kInvalidSocket;
  groups_ = 0;
  pending_.clear();
  queued_dumps_.clear();
  dump_in_flight_ = 0;
}

void RTNLHandler::AddListener(RTNLListener* listener) {
  if (std::find(listeners_.begin(), listeners_.end(), listener) ==
      listeners_.end()) {
    listeners_.push_back(listener);
  }
}

void RTNLHandler::RemoveListener(RTNLListener* listener) {
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener),
                   listeners_.end());
}

void RTNLHandler::RequestDump(int request_flags) {
  static const int kKinds[] = {kRequestLink, kRequestAddr, kRequestRoute,
                               kRequestNeighbor, kRequestBridgeNeighbor};
  for (int kind : kKinds) {
    if ((request_flags & kind) &&
        std::find(queued_dumps_.begin(), queued_dumps_.end(), kind) ==
            queued_dumps_.end()) {
      queued_dumps_.push_back(kind);
    }
  }
  if (dump_in_flight_ == 0) SendNextDump();
}

void RTNLHandler::SendNextDump() {
  while (dump_in_flight_ == 0 && !queued_dumps_.empty()) {
    int kind = queued_dumps_.front();
    queued_dumps_.pop_front();
    RTNLMessage::Type type;
    IPAddress::Family family = IPAddress::kFamilyUnknown;
    switch (kind) {
      case kRequestLink:
        type = RTNLMessage::kTypeLink;
        break;
      case kRequestAddr:
        type = RTNLMessage::kTypeAddress;
        break;
      case kRequestRoute:
        type = RTNLMessage::kTypeRoute;
        break;
      case kRequestNeighbor:
        type = RTNLMessage::kTypeNeighbor;
        family = IPAddress::kFamilyIPv4;
        break;
      default:
        type = RTNLMessage::kTypeNeighbor;
        family = AF_BRIDGE;
        break;
    }
    RTNLMessage request(type, RTNLMessage::kModeGet, NLM_F_REQUEST | NLM_F_DUMP,
                        0, 0, 0, family);
    uint32_t seq = 0;
    if (!SendMessage(&request, &seq)) continue;
    pending_[seq].is_dump = true;
    dump_in_flight_ = seq;
  }
}

bool RTNLHandler::SendMessage(RTNLMessage* message, uint32_t* seq) {
  return SendMessageWithErrorHandler(message, nullptr, seq);
}

bool RTNLHandler::SendMessageWithErrorHandler(RTNLMessage* message,
                                              ErrorHandler error_handler,
                                              uint32_t* seq) {
  if (socket_ == Sockets::kInvalidSocket) {
    LOG(ERROR) << "RTNL socket not started";
    return false;
  }
  uint32_t sequence = next_seq_++;
  if (next_seq_ == 0) next_seq_ = 1;
  message->set_seq(sequence);
  message->set_flags(message->flags() | NLM_F_REQUEST | NLM_F_ACK);
  ByteString bytes = message->Encode();
  if (bytes.IsEmpty()) {
    LOG(ERROR) << "Cannot encode " << message->ToString();
    return false;
  }
  struct sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = sockets_->SendTo(
      socket_, bytes.GetConstData(), bytes.GetLength(), 0,
      reinterpret_cast<struct sockaddr*>(&kernel), sizeof(kernel));
  if (sent < 0 || static_cast<size_t>(sent) != bytes.GetLength()) {
    LOG(ERROR) << "RTNL send failed: " << sockets_->ErrorString();
    return false;
  }
  pending_[sequence].error_handler = std::move(error_handler);
  if (seq) *seq = sequence;
  return true;
}

void RTNLHandler::OnReadable() {
  std::vector<unsigned char> buffer(kReadBufferSize);
  while (socket_ != Sockets::kInvalidSocket) {
    ssize_t length = sockets_->RecvFrom(socket_, buffer.data(), buffer.size(),
                                        MSG_DONTWAIT, nullptr, nullptr);
    if (length < 0) {
      int error = sockets_->Error();
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      if (error == ENOBUFS) {
        LOG(WARNING) << "RTNL receive buffer overrun; notifications lost";
        continue;
      }
      LOG(ERROR) << "RTNL receive failed: " << sockets_->ErrorString();
      return;
    }
    if (length == 0) return;
    ParseDatagram(buffer.data(), static_cast<size_t>(length));
  }
}

void RTNLHandler::ParseDatagram(const unsigned char* data, size_t length) {
  size_t offset = 0;
  while (offset + NLMSG_HDRLEN <= length) {
    struct nlmsghdr header;
    memcpy(&header, data + offset, sizeof(header));
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > length - offset) {
      LOG(ERROR) << "Malformed rtnl message dropped";
      return;
    }
    ByteString packet(data + offset, header.nlmsg_len);
    offset += NLMSG_ALIGN(header.nlmsg_len);

    if (header.nlmsg_type == NLMSG_NOOP) continue;
    if (header.nlmsg_type == NLMSG_DONE) {
      int error = 0;
      if (header.nlmsg_len >= NLMSG_HDRLEN + sizeof(int)) {
        memcpy(&error, packet.GetConstData() + NLMSG_HDRLEN, sizeof(error));
      }
      FinishRequest(header.nlmsg_seq, error < 0 ? Negated(error) : 0, true);
      continue;
    }
    if (header.nlmsg_type == NLMSG_ERROR) {
      struct nlmsgerr error = {};
      if (header.nlmsg_len >= NLMSG_HDRLEN + sizeof(error.error)) {
        memcpy(&error.error, packet.GetConstData() + NLMSG_HDRLEN,
               sizeof(error.error));
      }
      FinishRequest(header.nlmsg_seq, Negated(error.error), false);
      continue;
    }
    RTNLMessage message;
    if (!message.Decode(packet)) {
      VLOG(3) << "Ignoring rtnl message of type " << header.nlmsg_type;
      continue;
    }
    DispatchMessage(message);
  }
}

void RTNLHandler::FinishRequest(uint32_t seq, int error, bool is_done) {
  auto it = pending_.find(seq);
  if (it == pending_.end()) return;
  // Only done or an error ends a dump, never an acknowledgement.
  if (it->second.is_dump && error == 0 && !is_done) return;
  PendingRequest request = std::move(it->second);
  pending_.erase(it);
  if (error != 0) {
    if (request.error_handler) {
      request.error_handler(error);
    } else {
      LOG(WARNING) << "RTNL request " << seq << " failed: " << strerror(error);
    }
  }
  if (request.is_dump && seq == dump_in_flight_) {
    dump_in_flight_ = 0;
    SendNextDump();
  }
}

void RTNLHandler::DispatchMessage(const RTNLMessage& message) {
  int kind = 0;
  switch (message.type()) {
    case RTNLMessage::kTypeLink:
      kind = kRequestLink;
      break;
    case RTNLMessage::kTypeAddress:
      kind = kRequestAddr;
      break;
    case RTNLMessage::kTypeRoute:
      kind = kRequestRoute;
      break;
    case RTNLMessage::kTypeNeighbor:
      // Neighbour listeners get both tables; the family tells them apart.
      kind = kRequestNeighbor | kRequestBridgeNeighbor;
      break;
    default:
      return;
  }
  // A callback may destroy listeners; call only those still registered.
  std::vector<RTNLListener*> listeners = listeners_;
  for (RTNLListener* listener : listeners) {
    if (std::find(listeners_.begin(), listeners_.end(), listener) !=
        listeners_.end()) {
      listener->NotifyEvent(kind, message);
    }
  }
}

}  // namespace kestro
