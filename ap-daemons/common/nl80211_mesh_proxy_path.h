#ifndef AP_DAEMONS_COMMON_NL80211_MESH_PROXY_PATH_H_
#define AP_DAEMONS_COMMON_NL80211_MESH_PROXY_PATH_H_

#include <string>

#include "ap/common/mac_address.h"
#include "platform/kestro/netlink_attribute.h"
#include "platform/kestro/nl80211_message.h"

namespace quorvane {
namespace ap {

// Read-only view of one entry of an nl80211 mesh proxy path dump: a
// station outside the mesh and the mesh node that proxies it. Valid only
// during the callback that receives it.
class Nl80211MeshProxyPath {
 public:
  // |message| must satisfy IsUsable.
  explicit Nl80211MeshProxyPath(const kestro::Nl80211Message* message);
  Nl80211MeshProxyPath(const Nl80211MeshProxyPath&) = delete;
  Nl80211MeshProxyPath& operator=(const Nl80211MeshProxyPath&) = delete;

  // Whether |message| holds both addresses and the path information;
  // |missing| (optional) names the first that is not.
  static bool IsUsable(const kestro::Nl80211Message& message,
                       std::string* missing);

  // The proxied station.
  MacAddress GetDestination() const;
  // The mesh node that proxies it.
  MacAddress GetMeshNode() const;

 private:
  const kestro::Nl80211Message* message_;
  kestro::AttributeListConstRefPtr mesh_proxy_path_information_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_COMMON_NL80211_MESH_PROXY_PATH_H_
