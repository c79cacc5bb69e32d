// An rtnetlink handler for plugin tests: the notifications a test writes go
// to the listeners registered on it, and the dumps asked of it are kept.

#ifndef AP_DAEMONS_MONITOR_PLUGINS_SCRIPTED_RTNL_HANDLER_H_
#define AP_DAEMONS_MONITOR_PLUGINS_SCRIPTED_RTNL_HANDLER_H_

#include <algorithm>
#include <vector>

#include "platform/kestro/rtnl_handler.h"
#include "platform/kestro/rtnl_listener.h"
#include "platform/kestro/rtnl_message.h"

namespace quorvane {
namespace ap {

class ScriptedRtnlHandler : public kestro::RTNLHandler {
 public:
  void AddListener(kestro::RTNLListener* listener) override {
    listeners_.push_back(listener);
  }
  void RemoveListener(kestro::RTNLListener* listener) override {
    listeners_.erase(
        std::remove(listeners_.begin(), listeners_.end(), listener),
        listeners_.end());
  }
  void RequestDump(int request_flags) override {
    dumps_.push_back(request_flags);
  }
  // |kind|: the RTNLHandler::kRequest* kind the message is of.
  void Notify(const kestro::RTNLMessage& message, int kind = kRequestLink) {
    for (kestro::RTNLListener* listener : listeners_) {
      listener->NotifyEvent(kind, message);
    }
  }
  // The flags of every dump asked for, in order.
  const std::vector<int>& dumps() const { return dumps_; }

 private:
  std::vector<kestro::RTNLListener*> listeners_;
  std::vector<int> dumps_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGINS_SCRIPTED_RTNL_HANDLER_H_
