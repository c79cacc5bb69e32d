#include "platform/kestro/netlink_manager.h"

#include <linux/genetlink.h>
#include <poll.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>

#include "platform/base/callback.h"
#include "platform/base/logging.h"

namespace kestro {

NetlinkManager::NetlinkManager() = default;

NetlinkManager::~NetlinkManager() { Reset(); }

NetlinkManager* NetlinkManager::GetInstance() {
  static NetlinkManager* instance = new NetlinkManager();
  return instance;
}

bool NetlinkManager::Init() {
  const char* fake = getenv(NetlinkSocket::kFakeKernelEnvironment);
  if (fake && *fake) return Init(ConnectFakeNetlinkSocket(fake));
  return Init(CreateGenericNetlinkSocket());
}

bool NetlinkManager::Init(std::unique_ptr<NetlinkSocket> socket) {
  if (!socket) {
    LOG(ERROR) << "No netlink socket";
    return false;
  }
  Reset();
  socket_ = std::move(socket);
  return true;
}

void NetlinkManager::Start() {
  base::MessageLoop* loop = base::MessageLoop::current();
  CHECK(loop) << "NetlinkManager needs a message loop";
  CHECK(socket_) << "NetlinkManager started before Init";
  if (loop_ && watch_ != base::MessageLoop::kNullWatchId) {
    loop_->CancelWatch(watch_);
  }
  loop_ = loop;
  watch_ = loop_->WatchFileDescriptor(
      socket_->file_descriptor(), true, base::MessageLoop::kRead,
      base::BindWeak(weak_factory_.GetWeakPtr(), &NetlinkManager::OnReadable));
}

void NetlinkManager::Reset() {
  if (loop_ && base::MessageLoop::current() == loop_) {
    if (watch_ != base::MessageLoop::kNullWatchId) loop_->CancelWatch(watch_);
    for (auto& entry : pending_) {
      if (entry.second.timeout_task != base::MessageLoop::kNullTaskId) {
        loop_->CancelTask(entry.second.timeout_task);
      }
    }
  }
  watch_ = base::MessageLoop::kNullWatchId;
  loop_ = nullptr;
  pending_.clear();
  broadcast_handlers_.clear();
  families_.clear();
  message_factory_ = NetlinkMessageFactory();
  socket_.reset();
  family_request_sequence_ = 0;
  family_reply_.reset();
}

uint16_t NetlinkManager::GetFamily(
    const std::string& name,
    const NetlinkMessageFactory::FactoryMethod& factory) {
  auto known = families_.find(name);
  if (known != families_.end()) return known->second.id;
  if (!socket_) {
    LOG(ERROR) << "Cannot resolve netlink family " << name
               << ": netlink manager not initialised";
    return NetlinkMessage::kIllegalMessageType;
  }

  ControlNetlinkMessage request(CTRL_CMD_GETFAMILY);
  request.attributes()->SetStringAttributeValue(CTRL_ATTR_FAMILY_NAME, name);
  request.AddFlag(NLM_F_REQUEST | NLM_F_ACK);
  uint32_t sequence = socket_->GetSequenceNumber();
  if (!socket_->SendMessage(request.Encode(sequence))) {
    LOG(ERROR) << "Cannot resolve netlink family " << name
               << ": request not sent";
    return NetlinkMessage::kIllegalMessageType;
  }

  // Family resolution happens at start-up, before anything else needs the
  // loop, so a short blocking wait is simpler than a chain of callbacks.
  family_request_sequence_ = sequence;
  family_reply_.reset();
  auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::microseconds(kFamilyResolutionTimeout.InMicroseconds());
  while (!family_reply_) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) break;
    struct pollfd poll_fd = {socket_->file_descriptor(), POLLIN, 0};
    int ready = poll(&poll_fd, 1, static_cast<int>(remaining.count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ByteString datagram;
    while (!family_reply_ && socket_ && socket_->RecvMessage(&datagram)) {
      OnDatagram(datagram);
    }
    if (!socket_ || socket_->peer_closed()) break;
  }
  family_request_sequence_ = 0;
  std::unique_ptr<NetlinkMessage> reply = std::move(family_reply_);

  if (!reply) {
    LOG(ERROR) << "Cannot resolve netlink family " << name
               << ": no answer from the kernel";
    return NetlinkMessage::kIllegalMessageType;
  }
  if (reply->message_type() == ErrorAckMessage::kMessageType) {
    LOG(ERROR) << "Cannot resolve netlink family " << name << ": "
               << reply->ToString();
    return NetlinkMessage::kIllegalMessageType;
  }
  auto* control = static_cast<ControlNetlinkMessage*>(reply.get());
  Family family;
  if (!control->const_attributes()->GetU16AttributeValue(CTRL_ATTR_FAMILY_ID,
                                                         &family.id)) {
    LOG(ERROR) << "Cannot resolve netlink family " << name
               << ": answer without a family id";
    return NetlinkMessage::kIllegalMessageType;
  }
  AttributeListConstRefPtr groups;
  if (control->const_attributes()->ConstGetNestedAttributeList(
          CTRL_ATTR_MCAST_GROUPS, &groups)) {
    for (AttributeIdIterator it(*groups); !it.AtEnd(); it.Advance()) {
      AttributeListConstRefPtr group;
      std::string group_name;
      uint32_t group_id;
      if (groups->ConstGetNestedAttributeList(it.GetId(), &group) &&
          group->GetStringAttributeValue(CTRL_ATTR_MCAST_GRP_NAME,
                                         &group_name) &&
          group->GetU32AttributeValue(CTRL_ATTR_MCAST_GRP_ID, &group_id)) {
        family.groups[group_name] = group_id;
      }
    }
  }
  message_factory_.AddFactoryMethod(family.id, factory);
  families_[name] = family;
  VLOG(1) << "Netlink family " << name << " is message type " << family.id;
  return family.id;
}

bool NetlinkManager::SubscribeToEvents(const std::string& family,
                                       const std::string& group) {
  auto it = families_.find(family);
  if (it == families_.end()) {
    LOG(ERROR) << "Cannot join " << family << "/" << group
               << ": family not resolved";
    return false;
  }
  auto group_it = it->second.groups.find(group);
  if (group_it == it->second.groups.end()) {
    LOG(ERROR) << "Cannot join " << family << "/" << group
               << ": no such multicast group";
    return false;
  }
  return socket_ && socket_->SubscribeToEvents(group_it->second);
}

bool NetlinkManager::AddBroadcastHandler(const NetlinkMessageHandler& handler) {
  if (handler.is_null() || FindBroadcastHandler(handler)) return false;
  broadcast_handlers_.push_back(handler);
  return true;
}

bool NetlinkManager::RemoveBroadcastHandler(
    const NetlinkMessageHandler& handler) {
  auto it = std::find(broadcast_handlers_.begin(), broadcast_handlers_.end(),
                      handler);
  if (it == broadcast_handlers_.end()) return false;
  broadcast_handlers_.erase(it);
  return true;
}

bool NetlinkManager::FindBroadcastHandler(
    const NetlinkMessageHandler& handler) const {
  return std::find(broadcast_handlers_.begin(), broadcast_handlers_.end(),
                   handler) != broadcast_handlers_.end();
}

void NetlinkManager::ClearBroadcastHandlers() { broadcast_handlers_.clear(); }

bool NetlinkManager::SendNl80211Message(
    Nl80211Message* message, const Nl80211MessageHandler& message_handler,
    const NetlinkAckHandler& ack_handler,
    const NetlinkAuxiliaryMessageHandler& error_handler) {
  if (Nl80211Message::GetMessageType() == NetlinkMessage::kIllegalMessageType) {
    LOG(ERROR) << "Cannot send " << message->command_string()
               << ": the nl80211 family is not resolved";
    return false;
  }
  message->set_message_type(Nl80211Message::GetMessageType());
  auto reply = [message_handler](const NetlinkMessage& raw) {
    const auto* message = dynamic_cast<const Nl80211Message*>(&raw);
    if (!message) return false;
    if (message_handler) message_handler(*message);
    return true;
  };
  return SendMessage(message, reply, ack_handler, error_handler);
}

bool NetlinkManager::SendControlMessage(
    ControlNetlinkMessage* message,
    const ControlNetlinkMessageHandler& message_handler,
    const NetlinkAckHandler& ack_handler,
    const NetlinkAuxiliaryMessageHandler& error_handler) {
  auto reply = [message_handler](const NetlinkMessage& raw) {
    const auto* message = dynamic_cast<const ControlNetlinkMessage*>(&raw);
    if (!message) return false;
    if (message_handler) message_handler(*message);
    return true;
  };
  return SendMessage(message, reply, ack_handler, error_handler);
}

bool NetlinkManager::SendMessage(
    GenericNetlinkMessage* message,
    std::function<bool(const NetlinkMessage&)> reply_handler,
    const NetlinkAckHandler& ack_handler,
    const NetlinkAuxiliaryMessageHandler& error_handler) {
  if (!socket_) {
    LOG(ERROR) << "Cannot send " << message->command_string()
               << ": netlink manager not initialised";
    return false;
  }
  message->AddFlag(NLM_F_REQUEST | NLM_F_ACK);
  uint32_t sequence = socket_->GetSequenceNumber();
  // Register first: a stand-in kernel may answer before send returns.
  PendingRequest& request = pending_[sequence];
  request.expected_type = message->message_type();
  request.is_dump = message->is_dump();
  request.reply_handler = std::move(reply_handler);
  request.ack_handler = ack_handler;
  request.error_handler = error_handler;
  if (!socket_->SendMessage(message->Encode(sequence))) {
    LOG(ERROR) << "Failed to send " << message->command_string();
    pending_.erase(sequence);
    return false;
  }
  ArmTimeout(sequence);
  return true;
}

void NetlinkManager::ArmTimeout(uint32_t sequence_number) {
  auto it = pending_.find(sequence_number);
  if (it == pending_.end()) return;
  base::MessageLoop* loop = loop_ ? loop_ : base::MessageLoop::current();
  if (!loop) return;
  if (it->second.timeout_task != base::MessageLoop::kNullTaskId) {
    loop->CancelTask(it->second.timeout_task);
  }
  it->second.timeout_task = loop->PostDelayedTask(
      base::BindWeak(weak_factory_.GetWeakPtr(), &NetlinkManager::OnTimeout,
                     sequence_number),
      response_timeout_);
}

void NetlinkManager::OnTimeout(uint32_t sequence_number) {
  auto it = pending_.find(sequence_number);
  if (it == pending_.end()) return;
  it->second.timeout_task = base::MessageLoop::kNullTaskId;
  LOG(WARNING) << "Netlink request " << sequence_number << " timed out";
  FinishWithError(sequence_number, kTimeoutWaitingForResponse, nullptr);
}

void NetlinkManager::FinishWithError(uint32_t sequence_number,
                                     AuxiliaryMessageType type,
                                     const NetlinkMessage* message) {
  auto it = pending_.find(sequence_number);
  if (it == pending_.end()) return;
  PendingRequest request = std::move(it->second);
  pending_.erase(it);
  base::MessageLoop* loop = loop_ ? loop_ : base::MessageLoop::current();
  if (loop && request.timeout_task != base::MessageLoop::kNullTaskId) {
    loop->CancelTask(request.timeout_task);
  }
  if (request.error_handler) request.error_handler(type, message);
}

void NetlinkManager::OnReadable() {
  ByteString datagram;
  // Each handler may reset the manager; re-check the socket every time.
  while (socket_ && socket_->RecvMessage(&datagram)) OnDatagram(datagram);
  if (socket_ && socket_->peer_closed() && loop_ &&
      watch_ != base::MessageLoop::kNullWatchId) {
    // The kernel side is gone: stop watching a descriptor that stays
    // readable for ever. Requests in flight end on their time-outs.
    LOG(ERROR) << "Netlink socket closed by its peer";
    loop_->CancelWatch(watch_);
    watch_ = base::MessageLoop::kNullWatchId;
  }
}

void NetlinkManager::OnDatagram(const ByteString& datagram) {
  size_t offset = 0;
  while (offset + NLMSG_HDRLEN <= datagram.GetLength()) {
    ByteString rest =
        datagram.GetSubstring(offset, datagram.GetLength() - offset);
    struct nlmsghdr header;
    if (!NetlinkMessage::PeekHeader(rest, &header)) {
      LOG(ERROR) << "Malformed netlink message dropped";
      return;
    }
    std::unique_ptr<NetlinkMessage> message =
        message_factory_.CreateMessage(rest.GetSubstring(0, header.nlmsg_len));
    if (message) {
      OnMessage(*message);
    } else {
      LOG(ERROR) << "Undecodable netlink message of type " << header.nlmsg_type
                 << " dropped";
    }
    offset += NLMSG_ALIGN(header.nlmsg_len);
  }
}

void NetlinkManager::OnMessage(const NetlinkMessage& message) {
  uint32_t sequence = message.sequence_number();
  uint16_t type = message.message_type();

  if (family_request_sequence_ != 0 && sequence == family_request_sequence_) {
    if (type == ErrorAckMessage::kMessageType) {
      if (static_cast<const ErrorAckMessage&>(message).error() != 0) {
        family_reply_ = message.Clone();
      }
    } else if (type == ControlNetlinkMessage::kMessageType) {
      family_reply_ = message.Clone();
    }
    return;
  }

  if (sequence == 0) {
    if (type == ErrorAckMessage::kMessageType ||
        type == DoneMessage::kMessageType ||
        type == NoopMessage::kMessageType ||
        type == OverrunMessage::kMessageType) {
      return;
    }
    // Handlers may add or remove handlers; run those present at the start
    // that are still registered when their turn comes.
    std::vector<NetlinkMessageHandler> handlers = broadcast_handlers_;
    for (const auto& handler : handlers) {
      if (FindBroadcastHandler(handler)) handler.Run(message);
    }
    return;
  }

  auto it = pending_.find(sequence);
  if (it == pending_.end()) {
    VLOG(2) << "Netlink message for no pending request: " << message.ToString();
    return;
  }
  switch (type) {
    case ErrorAckMessage::kMessageType: {
      const auto& ack = static_cast<const ErrorAckMessage&>(message);
      if (ack.error() != 0) {
        FinishWithError(sequence, kErrorFromKernel, &message);
        return;
      }
      // A dump ends with done, whatever else the kernel sends.
      if (it->second.is_dump) return;
      NetlinkAckHandler ack_handler = it->second.ack_handler;
      bool remove_callbacks = true;
      if (ack_handler) ack_handler(&remove_callbacks);
      if (remove_callbacks) {
        auto again = pending_.find(sequence);
        if (again != pending_.end()) {
          if (loop_ &&
              again->second.timeout_task != base::MessageLoop::kNullTaskId) {
            loop_->CancelTask(again->second.timeout_task);
          }
          pending_.erase(again);
        }
      }
      return;
    }
    case DoneMessage::kMessageType: {
      const auto& done = static_cast<const DoneMessage&>(message);
      if (done.error() != 0) {
        ErrorAckMessage error(done.error(), "");
        FinishWithError(sequence, kErrorFromKernel, &error);
      } else {
        FinishWithError(sequence, kDone, &message);
      }
      return;
    }
    case NoopMessage::kMessageType:
      return;
    default:
      break;
  }
  if (type != it->second.expected_type) {
    FinishWithError(sequence, kUnexpectedResponseType, &message);
    return;
  }
  ArmTimeout(sequence);
  auto reply_handler = it->second.reply_handler;
  if (!reply_handler(message)) {
    FinishWithError(sequence, kUnexpectedResponseType, &message);
  }
}

void NetlinkManager::OnAckDoNothing(bool* remove_callbacks) {
  (void)remove_callbacks;
}

void NetlinkManager::OnNetlinkMessageError(AuxiliaryMessageType type,
                                           const NetlinkMessage* raw_message) {
  switch (type) {
    case kDone:
      break;
    case kErrorFromKernel:
      LOG(WARNING) << "Netlink error: "
                   << (raw_message ? raw_message->ToString() : "null message");
      break;
    case kTimeoutWaitingForResponse:
      LOG(WARNING) << "Timeout waiting for netlink response";
      break;
    case kUnexpectedResponseType:
      LOG(WARNING) << "Unexpected netlink response type";
      break;
  }
}

}  // namespace kestro
