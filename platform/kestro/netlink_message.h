#ifndef PLATFORM_KESTRO_NETLINK_MESSAGE_H_
#define PLATFORM_KESTRO_NETLINK_MESSAGE_H_

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/kestro/byte_string.h"
#include "platform/kestro/netlink_attribute.h"

namespace kestro {

// One netlink message: the nlmsghdr and a payload that subclasses define.
//
//   | nlmsghdr (16 bytes) | payload, padded to 4 bytes |
class NetlinkMessage {
 public:
  static constexpr uint16_t kIllegalMessageType = UINT16_MAX;

  explicit NetlinkMessage(uint16_t message_type)
      : message_type_(message_type) {}
  virtual ~NetlinkMessage() = default;

  // The whole message with |sequence_number| in its header; empty when the
  // message cannot be encoded.
  virtual ByteString Encode(uint32_t sequence_number);
  // Reads the header and the payload of one message; false when they don't
  // fit the message's kind.
  bool InitFromPacket(const ByteString& packet);
  virtual std::unique_ptr<NetlinkMessage> Clone() const = 0;

  uint16_t message_type() const { return message_type_; }
  void set_message_type(uint16_t type) { message_type_ = type; }
  uint16_t flags() const { return flags_; }
  void AddFlag(uint16_t flag) { flags_ |= flag; }
  void set_flags(uint16_t flags) { flags_ = flags; }
  uint32_t sequence_number() const { return sequence_number_; }
  void set_sequence_number(uint32_t seq) { sequence_number_ = seq; }
  uint32_t port_id() const { return port_id_; }
  bool is_dump() const { return (flags_ & NLM_F_DUMP) == NLM_F_DUMP; }

  virtual std::string ToString() const;

  // Reads the header at the front of |packet|; false when there is none.
  static bool PeekHeader(const ByteString& packet, struct nlmsghdr* header);

 protected:
  // The payload after the nlmsghdr.
  virtual ByteString EncodePayload() const { return ByteString(); }
  virtual bool DecodePayload(const ByteString& /*payload*/) { return true; }

 private:
  uint16_t message_type_;
  uint16_t flags_ = 0;
  uint32_t sequence_number_ = 0;
  uint32_t port_id_ = 0;
};

// NLMSG_ERROR: a request's acknowledgement (error 0) or its failure.
class ErrorAckMessage : public NetlinkMessage {
 public:
  static constexpr uint16_t kMessageType = NLMSG_ERROR;

  ErrorAckMessage() : NetlinkMessage(kMessageType) {}
  // |error| is a positive errno, 0 for an acknowledgement.
  ErrorAckMessage(uint32_t error, const std::string& text)
      : NetlinkMessage(kMessageType), error_(error), text_(text) {
    // The text travels as an extended acknowledgement after a capped copy
    // of the request header.
    AddFlag(NLM_F_CAPPED | (text.empty() ? 0 : NLM_F_ACK_TLVS));
  }

  // Positive errno; 0 means success (an acknowledgement).
  uint32_t error() const { return error_; }
  // The kernel's extended acknowledgement text, empty when it sent none.
  const std::string& extended_text() const { return text_; }
  // Header of the request this answers.
  const struct nlmsghdr& request_header() const { return request_header_; }
  void set_request_header(const struct nlmsghdr& header) {
    request_header_ = header;
  }

  // "NETLINK_ERROR " + the errno text, then the kernel's own text.
  std::string ToString() const override;
  std::unique_ptr<NetlinkMessage> Clone() const override {
    return std::make_unique<ErrorAckMessage>(*this);
  }

 protected:
  ByteString EncodePayload() const override;
  bool DecodePayload(const ByteString& payload) override;

 private:
  uint32_t error_ = 0;
  std::string text_;
  struct nlmsghdr request_header_ = {};
};

// NLMSG_DONE: the end of a dump. A dump that failed part-way carries a
// negative errno.
class DoneMessage : public NetlinkMessage {
 public:
  static constexpr uint16_t kMessageType = NLMSG_DONE;
  DoneMessage() : NetlinkMessage(kMessageType) {}

  // Positive errno the dump ended with; 0 for a complete dump.
  uint32_t error() const { return error_; }
  void set_error(uint32_t error) { error_ = error; }
  std::string ToString() const override;
  std::unique_ptr<NetlinkMessage> Clone() const override {
    return std::make_unique<DoneMessage>(*this);
  }

 protected:
  ByteString EncodePayload() const override;
  bool DecodePayload(const ByteString& payload) override;

 private:
  uint32_t error_ = 0;
};

class NoopMessage : public NetlinkMessage {
 public:
  static constexpr uint16_t kMessageType = NLMSG_NOOP;
  NoopMessage() : NetlinkMessage(kMessageType) {}
  std::unique_ptr<NetlinkMessage> Clone() const override {
    return std::make_unique<NoopMessage>(*this);
  }
};

class OverrunMessage : public NetlinkMessage {
 public:
  static constexpr uint16_t kMessageType = NLMSG_OVERRUN;
  OverrunMessage() : NetlinkMessage(kMessageType) {}
  std::unique_ptr<NetlinkMessage> Clone() const override {
    return std::make_unique<OverrunMessage>(*this);
  }
};

// A message of a type nobody registered: kept as raw payload.
class UnknownMessage : public NetlinkMessage {
 public:
  explicit UnknownMessage(uint16_t message_type)
      : NetlinkMessage(message_type) {}
  const ByteString& payload() const { return payload_; }
  std::unique_ptr<NetlinkMessage> Clone() const override {
    return std::make_unique<UnknownMessage>(*this);
  }

 protected:
  ByteString EncodePayload() const override { return payload_; }
  bool DecodePayload(const ByteString& payload) override {
    payload_ = payload;
    return true;
  }

 private:
  ByteString payload_;
};

// A generic netlink message: genlmsghdr (command, version) and attributes.
class GenericNetlinkMessage : public NetlinkMessage {
 public:
  GenericNetlinkMessage(uint16_t message_type, uint8_t command,
                        const char* command_string)
      : NetlinkMessage(message_type),
        command_(command),
        command_string_(command_string),
        attributes_(std::make_shared<AttributeList>()) {}
  // Copies share the attribute list: a copy is a second handle on one
  // message (to keep a received message alive past its handler).
  GenericNetlinkMessage(const GenericNetlinkMessage&) = default;
  GenericNetlinkMessage& operator=(const GenericNetlinkMessage&) = default;

  uint8_t command() const { return command_; }
  const char* command_string() const { return command_string_; }
  uint8_t version() const { return version_; }
  void set_version(uint8_t version) { version_ = version; }

  AttributeListRefPtr attributes() { return attributes_; }
  AttributeListConstRefPtr const_attributes() const { return attributes_; }

  std::string ToString() const override;

 protected:
  ByteString EncodePayload() const override;
  bool DecodePayload(const ByteString& payload) override;
  void set_command(uint8_t command, const char* command_string) {
    command_ = command;
    command_string_ = command_string;
  }

 private:
  uint8_t command_;
  const char* command_string_;
  uint8_t version_ = 1;
  AttributeListRefPtr attributes_;
};

// Messages of the generic netlink controller ("nlctrl"), which maps family
// names to message types and multicast group names to group ids.
class ControlNetlinkMessage : public GenericNetlinkMessage {
 public:
  static constexpr uint16_t kMessageType = GENL_ID_CTRL;

  explicit ControlNetlinkMessage(uint8_t command = 0);
  static const char* CommandName(uint8_t command);
  static std::unique_ptr<NetlinkMessage> CreateMessage();
  std::unique_ptr<NetlinkMessage> Clone() const override {
    return std::make_unique<ControlNetlinkMessage>(*this);
  }

 protected:
  bool DecodePayload(const ByteString& payload) override;
};

// Makes message objects of the right kind from received bytes.
class NetlinkMessageFactory {
 public:
  using FactoryMethod = std::function<std::unique_ptr<NetlinkMessage>()>;

  NetlinkMessageFactory();
  // Registers the maker for one message type; false when the type has one.
  bool AddFactoryMethod(uint16_t message_type, FactoryMethod method);
  // The message in |packet| (one message, header included). Types without a
  // maker give an UnknownMessage; null when the bytes are malformed.
  std::unique_ptr<NetlinkMessage> CreateMessage(const ByteString& packet) const;

 private:
  std::map<uint16_t, FactoryMethod> factories_;
};

}  // namespace kestro

#endif  // PLATFORM_KESTRO_NETLINK_MESSAGE_H_
