#include "platform/kestro/netlink_message.h"

#include <linux/genetlink.h>
#include <string.h>

#include <sstream>

namespace kestro {

namespace {

ByteString EncodeHeader(uint16_t type, uint16_t flags, uint32_t seq,
                        uint32_t port_id, size_t payload_length) {
  struct nlmsghdr header = {};
  header.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + payload_length);
  header.nlmsg_type = type;
  header.nlmsg_flags = flags;
  header.nlmsg_seq = seq;
  header.nlmsg_pid = port_id;
  return ByteString(reinterpret_cast<unsigned char*>(&header), sizeof(header));
}

// The kernel sends errors negated; a peer may send any value, and the
// negation of INT32_MIN has no int32_t, so it is taken modulo 2^32.
uint32_t Negated(int32_t value) { return 0u - static_cast<uint32_t>(value); }

}  // namespace

bool NetlinkMessage::PeekHeader(const ByteString& packet,
                                struct nlmsghdr* header) {
  if (packet.GetLength() < sizeof(*header)) return false;
  memcpy(header, packet.GetConstData(), sizeof(*header));
  return header->nlmsg_len >= sizeof(*header) &&
         header->nlmsg_len <= packet.GetLength();
}

ByteString NetlinkMessage::Encode(uint32_t sequence_number) {
  sequence_number_ = sequence_number;
  ByteString payload = EncodePayload();
  payload.Resize(NLMSG_ALIGN(payload.GetLength()));
  ByteString result = EncodeHeader(message_type_, flags_, sequence_number,
                                   port_id_, payload.GetLength());
  result.Append(payload);
  return result;
}

bool NetlinkMessage::InitFromPacket(const ByteString& packet) {
  struct nlmsghdr header;
  if (!PeekHeader(packet, &header)) return false;
  message_type_ = header.nlmsg_type;
  flags_ = header.nlmsg_flags;
  sequence_number_ = header.nlmsg_seq;
  port_id_ = header.nlmsg_pid;
  return DecodePayload(
      packet.GetSubstring(NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN));
}

std::string NetlinkMessage::ToString() const {
  std::ostringstream out;
  out << "Message type " << message_type_ << " flags 0x" << std::hex << flags_
      << std::dec << " seq " << sequence_number_;
  return out.str();
}

ByteString ErrorAckMessage::EncodePayload() const {
  struct nlmsgerr error = {};
  error.error = static_cast<int>(0u - error_);
  error.msg = request_header_;
  ByteString payload(reinterpret_cast<unsigned char*>(&error), sizeof(error));
  if (!text_.empty()) {
    AttributeList attributes;
    attributes.SetStringAttributeValue(NLMSGERR_ATTR_MSG, text_);
    payload.Append(attributes.Encode());
  }
  return payload;
}

bool ErrorAckMessage::DecodePayload(const ByteString& payload) {
  struct nlmsgerr error;
  if (payload.GetLength() < sizeof(error)) return false;
  memcpy(&error, payload.GetConstData(), sizeof(error));
  error_ = Negated(error.error);
  request_header_ = error.msg;
  text_.clear();
  if (flags() & NLM_F_ACK_TLVS) {
    // Without NLM_F_CAPPED the failed request itself follows the header.
    size_t offset = sizeof(error);
    if (!(flags() & NLM_F_CAPPED)) {
      size_t request_length = error.msg.nlmsg_len;
      if (request_length < NLMSG_HDRLEN) request_length = NLMSG_HDRLEN;
      offset = sizeof(error.error) + NLMSG_ALIGN(request_length);
    }
    if (offset < payload.GetLength()) {
      AttributeList attributes;
      if (attributes.Decode(
              payload.GetSubstring(offset, payload.GetLength() - offset))) {
        attributes.GetStringAttributeValue(NLMSGERR_ATTR_MSG, &text_);
      }
    }
  }
  return true;
}

std::string ErrorAckMessage::ToString() const {
  if (error_ == 0) return "ACK";
  std::string result =
      "NETLINK_ERROR " + std::string(strerror(static_cast<int>(error_)));
  if (!text_.empty()) result += ": " + text_;
  return result;
}

ByteString DoneMessage::EncodePayload() const {
  int32_t value = static_cast<int32_t>(0u - error_);
  return ByteString(reinterpret_cast<unsigned char*>(&value), sizeof(value));
}

bool DoneMessage::DecodePayload(const ByteString& payload) {
  error_ = 0;
  if (payload.GetLength() >= sizeof(int32_t)) {
    int32_t value;
    memcpy(&value, payload.GetConstData(), sizeof(value));
    if (value < 0) error_ = Negated(value);
  }
  return true;
}

std::string DoneMessage::ToString() const {
  if (error_ == 0) return "DONE";
  return "DONE with error " + std::string(strerror(static_cast<int>(error_)));
}

ByteString GenericNetlinkMessage::EncodePayload() const {
  struct genlmsghdr header = {};
  header.cmd = command_;
  header.version = version_;
  ByteString payload(reinterpret_cast<unsigned char*>(&header), sizeof(header));
  payload.Append(attributes_->Encode());
  return payload;
}

bool GenericNetlinkMessage::DecodePayload(const ByteString& payload) {
  struct genlmsghdr header;
  if (payload.GetLength() < sizeof(header)) return false;
  memcpy(&header, payload.GetConstData(), sizeof(header));
  command_ = header.cmd;
  version_ = header.version;
  return attributes_->Decode(
      payload.GetSubstring(GENL_HDRLEN, payload.GetLength() - GENL_HDRLEN));
}

std::string GenericNetlinkMessage::ToString() const {
  std::ostringstream out;
  out << "Message " << command_string_ << " (" << static_cast<int>(command_)
      << ") type " << message_type() << " seq " << sequence_number() << "\n"
      << attributes_->ToString(2);
  return out.str();
}

ControlNetlinkMessage::ControlNetlinkMessage(uint8_t command)
    : GenericNetlinkMessage(kMessageType, command, CommandName(command)) {}

const char* ControlNetlinkMessage::CommandName(uint8_t command) {
  switch (command) {
    case CTRL_CMD_NEWFAMILY:
      return "CTRL_CMD_NEWFAMILY";
    case CTRL_CMD_DELFAMILY:
      return "CTRL_CMD_DELFAMILY";
    case CTRL_CMD_GETFAMILY:
      return "CTRL_CMD_GETFAMILY";
    case CTRL_CMD_NEWMCAST_GRP:
      return "CTRL_CMD_NEWMCAST_GRP";
    case CTRL_CMD_DELMCAST_GRP:
      return "CTRL_CMD_DELMCAST_GRP";
    default:
      return "CTRL_CMD_UNKNOWN";
  }
}

std::unique_ptr<NetlinkMessage> ControlNetlinkMessage::CreateMessage() {
  return std::make_unique<ControlNetlinkMessage>();
}

bool ControlNetlinkMessage::DecodePayload(const ByteString& payload) {
  if (!GenericNetlinkMessage::DecodePayload(payload)) return false;
  set_command(command(), CommandName(command()));
  return true;
}

NetlinkMessageFactory::NetlinkMessageFactory() {
  AddFactoryMethod(ControlNetlinkMessage::kMessageType,
                   &ControlNetlinkMessage::CreateMessage);
}

bool NetlinkMessageFactory::AddFactoryMethod(uint16_t message_type,
                                             FactoryMethod method) {
  return factories_.emplace(message_type, std::move(method)).second;
}

std::unique_ptr<NetlinkMessage> NetlinkMessageFactory::CreateMessage(
    const ByteString& packet) const {
  struct nlmsghdr header;
  if (!NetlinkMessage::PeekHeader(packet, &header)) return nullptr;
  std::unique_ptr<NetlinkMessage> message;
  switch (header.nlmsg_type) {
    case NLMSG_NOOP:
      message = std::make_unique<NoopMessage>();
      break;
    case NLMSG_ERROR:
      message = std::make_unique<ErrorAckMessage>();
      break;
    case NLMSG_DONE:
      message = std::make_unique<DoneMessage>();
      break;
    case NLMSG_OVERRUN:
      message = std::make_unique<OverrunMessage>();
      break;
    default: {
      auto it = factories_.find(header.nlmsg_type);
      if (it != factories_.end()) message = it->second();
      if (!message) {
        message = std::make_unique<UnknownMessage>(header.nlmsg_type);
      }
    }
  }
  if (!message->InitFromPacket(packet)) return nullptr;
  return message;
}

}  // namespace kestro
