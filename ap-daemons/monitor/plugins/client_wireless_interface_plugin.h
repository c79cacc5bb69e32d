// Keeps the Wi-Fi attribution of the station records (connected, wireless,
// and the access-point interface) from the kernel's nl80211 station events.
// A new station is looked up ten seconds after its event and recorded once
// it is authorized; a deletion counts only on the interface the station is
// recorded on. At start every attribution is forgotten and rebuilt from a
// station dump of each access-point interface.

#ifndef AP_DAEMONS_MONITOR_PLUGINS_CLIENT_WIRELESS_INTERFACE_PLUGIN_H_
#define AP_DAEMONS_MONITOR_PLUGINS_CLIENT_WIRELESS_INTERFACE_PLUGIN_H_

#include <memory>
#include <set>
#include <string>

#include "ap-daemons/monitor/nl80211_plugin.h"
#include "platform/base/time.h"
#include "platform/base/weak_ptr.h"

namespace quorvane {
namespace ap {

class Nl80211Manager;
class Nl80211Station;
class NetworkInterfaces;
class Station;

class ClientWirelessInterfacePlugin : public Nl80211Plugin {
 public:
  static constexpr base::TimeDelta kLookupDelay = base::TimeDelta::Seconds(10);

  explicit ClientWirelessInterfacePlugin(std::set<std::string> interfaces);
  // With the index-to-name lookups of |network_interfaces| (tests).
  ClientWirelessInterfacePlugin(
      std::set<std::string> interfaces,
      std::unique_ptr<NetworkInterfaces> network_interfaces);
  ~ClientWirelessInterfacePlugin() override;

 protected:
  void OnNl80211PluginStarted() override;
  void OnBroadcastMessage(const kestro::Nl80211Message& message) override;

 private:
  void RequestStationForEvent(const kestro::Nl80211Message& message);
  void OnStationInfo(const Nl80211Station& station);
  void OnStationDeleted(const kestro::Nl80211Message& message);
  static void ClearWirelessInterface(Station* station);

  const std::set<std::string> interfaces_;
  std::unique_ptr<Nl80211Manager> nl80211_manager_;
  std::unique_ptr<NetworkInterfaces> network_interfaces_;
  base::WeakPtrFactory<ClientWirelessInterfacePlugin> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGINS_CLIENT_WIRELESS_INTERFACE_PLUGIN_H_
