// A plugin that receives the kernel's nl80211 broadcasts (the daemon joins
// the "mlme" group at start). Broadcasts of other netlink families reach
// the same handlers and are dropped here.

#ifndef AP_DAEMONS_MONITOR_NL80211_PLUGIN_H_
#define AP_DAEMONS_MONITOR_NL80211_PLUGIN_H_

#include <cstdint>

#include "ap-daemons/monitor/plugin.h"
#include "platform/kestro/netlink_manager.h"

namespace kestro {
class NetlinkMessage;
class Nl80211Message;
}  // namespace kestro

namespace quorvane {
namespace ap {

class Nl80211Plugin : public Plugin {
 public:
  Nl80211Plugin() = default;
  ~Nl80211Plugin() override;

  // Registers the broadcast handler, then OnNl80211PluginStarted.
  void Start() override;
  // Removes the handler; must run before destruction, since the handler
  // calls this plugin directly.
  void Stop() override;

  // Passes nl80211 messages on to OnBroadcastMessage and drops the others.
  void OnNl80211Message(const kestro::NetlinkMessage& message);

 protected:
  virtual void OnNl80211PluginStarted() {}
  virtual void OnBroadcastMessage(const kestro::Nl80211Message& message) = 0;

  // The message's NL80211_ATTR_IFINDEX. A broadcast without one comes from
  // the kernel, not from us: it is logged at verbose level and false is
  // returned, so the caller drops it.
  static bool GetInterfaceIndex(const kestro::Nl80211Message& message,
                                uint32_t* interface_index);

 private:
  kestro::NetlinkMessageHandler broadcast_handler_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_NL80211_PLUGIN_H_
