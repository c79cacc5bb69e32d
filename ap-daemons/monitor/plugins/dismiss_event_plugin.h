// Remembers the tag of the last dismissed insight event (the command
// "_apInsights._dismissEvent" from the cloud) in
// /var/lib/ap/monitor/dismissed_events and publishes it as cloud state, so
// that a dismissed notice stays dismissed across restarts. The one event
// known is "_newFeatures".

#ifndef AP_DAEMONS_MONITOR_PLUGINS_DISMISS_EVENT_PLUGIN_H_
#define AP_DAEMONS_MONITOR_PLUGINS_DISMISS_EVENT_PLUGIN_H_

#include <string>

#include "ap-daemons/monitor/plugin.h"
#include "platform/stavro/key_value_store.h"

namespace org {
namespace salvetto {
namespace Tessaly {
class CommandProxyInterface;
}  // namespace Tessaly
}  // namespace salvetto
}  // namespace org

namespace quorvane {
namespace ap {

class DismissEventPlugin : public Plugin {
 public:
  static constexpr char kCommandName[] = "_apInsights._dismissEvent";
  static constexpr char kNewFeaturesEvent[] = "_newFeatures";
  static constexpr char kDismissedEventsPath[] =
      "/var/lib/ap/monitor/dismissed_events";

  // The file under the filesystem root.
  DismissEventPlugin();
  // The file at |path| (tests).
  explicit DismissEventPlugin(const std::string& path);
  ~DismissEventPlugin() override;

  // Registers the command and publishes the stored tag.
  void Start() override;
  void Stop() override;

  void OnDismissEvent(org::salvetto::Tessaly::CommandProxyInterface* command);

 private:
  void PublishDismissTag(const std::string& event_name, const std::string& tag);

  const std::string path_;
  stavro::KeyValueStore dismissed_events_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGINS_DISMISS_EVENT_PLUGIN_H_
