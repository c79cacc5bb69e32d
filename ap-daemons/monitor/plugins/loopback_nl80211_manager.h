// An Nl80211Manager for tests of the mesh plugins: requests for the mesh
// interface, which the test machine does not have, go out for "lo", so the
// fake kernel answers them; the replies carry whatever interface index the
// test scripts.

#ifndef AP_DAEMONS_MONITOR_PLUGINS_LOOPBACK_NL80211_MANAGER_H_
#define AP_DAEMONS_MONITOR_PLUGINS_LOOPBACK_NL80211_MANAGER_H_

#include <string>

#include "ap-daemons/common/nl80211_manager.h"
#include "ap/common/interface_names.h"

namespace quorvane {
namespace ap {

class LoopbackNl80211Manager : public Nl80211Manager {
 public:
  bool GetStations(const std::string& interface_name,
                   kestro::NetlinkManager* netlink_manager,
                   const StationCallback& station_callback,
                   const DoneCallback& done_callback) override {
    return Nl80211Manager::GetStations(Map(interface_name), netlink_manager,
                                       station_callback, done_callback);
  }
  bool GetMeshPaths(const std::string& interface_name,
                    kestro::NetlinkManager* netlink_manager,
                    const MeshPathCallback& mesh_path_callback,
                    const DoneCallback& done_callback) override {
    return Nl80211Manager::GetMeshPaths(Map(interface_name), netlink_manager,
                                        mesh_path_callback, done_callback);
  }
  bool GetMeshProxyPaths(const std::string& interface_name,
                         kestro::NetlinkManager* netlink_manager,
                         const MeshProxyPathCallback& mesh_proxy_path_callback,
                         const DoneCallback& done_callback) override {
    return Nl80211Manager::GetMeshProxyPaths(
        Map(interface_name), netlink_manager, mesh_proxy_path_callback,
        done_callback);
  }

 private:
  static std::string Map(const std::string& name) {
    return name == interface_names::kMesh5000Mhz ? "lo" : name;
  }
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGINS_LOOPBACK_NL80211_MANAGER_H_
