#include "ap-daemons/monitor/nl80211_plugin.h"

#include <linux/nl80211.h>

#include "ap-daemons/monitor/monitor.h"
#include "platform/base/logging.h"
#include "platform/kestro/nl80211_message.h"

namespace quorvane {
namespace ap {

Nl80211Plugin::~Nl80211Plugin() = default;

void Nl80211Plugin::Start() {
  broadcast_handler_ = kestro::NetlinkMessageHandler(
      [this](const kestro::NetlinkMessage& message) {
        OnNl80211Message(message);
      });
  monitor()->netlink_manager()->AddBroadcastHandler(broadcast_handler_);
  OnNl80211PluginStarted();
}

void Nl80211Plugin::Stop() {
  monitor()->netlink_manager()->RemoveBroadcastHandler(broadcast_handler_);
}

void Nl80211Plugin::OnNl80211Message(const kestro::NetlinkMessage& message) {
  if (message.message_type() != kestro::Nl80211Message::GetMessageType()) {
    return;
  }
  OnBroadcastMessage(static_cast<const kestro::Nl80211Message&>(message));
}

bool Nl80211Plugin::GetInterfaceIndex(const kestro::Nl80211Message& message,
                                      uint32_t* interface_index) {
  if (!message.const_attributes()->GetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                                        interface_index)) {
    VLOG(1) << "Ignoring nl80211 message " << message.command_string()
            << " without an interface index";
    return false;
  }
  return true;
}

}  // namespace ap
}  // namespace quorvane
