#ifndef PLATFORM_KESTRO_NL80211_MESSAGE_H_
#define PLATFORM_KESTRO_NL80211_MESSAGE_H_

#include <linux/nl80211.h>

#include <memory>
#include <string>

#include "platform/kestro/netlink_message.h"

namespace kestro {

// An nl80211 request, reply or event. Commands and attribute ids are those
// of <linux/nl80211.h>.
class Nl80211Message : public GenericNetlinkMessage {
 public:
  static constexpr char kMessageTypeString[] = "nl80211";

  explicit Nl80211Message(uint8_t command = NL80211_CMD_UNSPEC);

  // The generic netlink family id of nl80211 on this system, resolved at
  // start-up; kIllegalMessageType until then.
  static uint16_t GetMessageType() { return nl80211_message_type_; }
  static void SetMessageType(uint16_t type) { nl80211_message_type_ = type; }

  // Factory method for NetlinkManager::GetFamily.
  static std::unique_ptr<NetlinkMessage> CreateMessage();
  static const char* CommandName(uint8_t command);

  std::unique_ptr<NetlinkMessage> Clone() const override {
    return std::make_unique<Nl80211Message>(*this);
  }

 protected:
  bool DecodePayload(const ByteString& payload) override;

 private:
  static uint16_t nl80211_message_type_;
};

}  // namespace kestro

#endif  // PLATFORM_KESTRO_NL80211_MESSAGE_H_
