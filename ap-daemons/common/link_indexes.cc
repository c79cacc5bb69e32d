#include "ap-daemons/common/link_indexes.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <utility>

#include "platform/kestro/rtnl_handler.h"
#include "platform/kestro/rtnl_listener.h"
#include "platform/kestro/rtnl_message.h"

namespace quorvane {
namespace ap {

LinkIndexes::LinkIndexes(const std::vector<std::string>& names,
                         ChangedCallback changed,
                         kestro::RTNLHandler* rtnl_handler)
    : changed_(std::move(changed)) {
  kestro::RTNLHandler* handler =
      rtnl_handler ? rtnl_handler : kestro::RTNLHandler::GetInstance();
  // Joined before the indexes are looked up, so that a change between the
  // two is heard.
  handler->Start(RTMGRP_LINK);
  listener_ = std::make_unique<kestro::RTNLListener>(
      kestro::RTNLHandler::kRequestLink,
      [this](const kestro::RTNLMessage& message) { OnLinkMessage(message); },
      handler);
  for (const std::string& name : names) {
    indexes_[name] = static_cast<int>(if_nametoindex(name.c_str()));
  }
  // What changed before the listener was there.
  handler->RequestDump(kestro::RTNLHandler::kRequestLink);
}

LinkIndexes::~LinkIndexes() = default;

int LinkIndexes::Index(const std::string& name) const {
  auto entry = indexes_.find(name);
  return entry == indexes_.end() ? 0 : entry->second;
}

void LinkIndexes::OnLinkMessage(const kestro::RTNLMessage& message) {
  // Bridge port messages (AF_BRIDGE) tell of a port joining or leaving a
  // bridge, not of the interface itself.
  if (message.type() != kestro::RTNLMessage::kTypeLink ||
      message.family() == AF_BRIDGE) {
    return;
  }
  const int index = message.interface_index();
  if (index <= 0) return;
  switch (message.mode()) {
    case kestro::RTNLMessage::kModeAdd:
    case kestro::RTNLMessage::kModeGet: {
      const std::string name = message.GetInterfaceName();
      // Renamed away: the name it had is no longer there.
      for (auto& [followed, followed_index] : indexes_) {
        if (followed_index == index && followed != name) Set(followed, 0);
      }
      if (indexes_.count(name)) Set(name, index);
      return;
    }
    case kestro::RTNLMessage::kModeDelete:
      for (auto& [followed, followed_index] : indexes_) {
        if (followed_index == index) Set(followed, 0);
      }
      return;
    default:
      return;
  }
}

void LinkIndexes::Set(const std::string& name, int index) {
  int& current = indexes_[name];
  if (current == index) return;
  const int old_index = current;
  current = index;
  if (changed_) changed_(name, old_index, index);
}

}  // namespace ap
}  // namespace quorvane
