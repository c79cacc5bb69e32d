#include "ap-daemons/common/nl80211_mesh_proxy_path.h"

#include <linux/nl80211.h>

#include "ap-daemons/common/nl80211_mesh_path.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

Nl80211MeshProxyPath::Nl80211MeshProxyPath(
    const kestro::Nl80211Message* message)
    : message_(message) {
  CHECK(message_->const_attributes()->ConstGetNestedAttributeList(
      NL80211_ATTR_MPATH_INFO, &mesh_proxy_path_information_));
}

// static
bool Nl80211MeshProxyPath::IsUsable(const kestro::Nl80211Message& message,
                                    std::string* missing) {
  // A proxy-path entry carries the same attributes as a path entry.
  return Nl80211MeshPath::IsUsable(message, missing);
}

MacAddress Nl80211MeshProxyPath::GetDestination() const {
  kestro::ByteString mac;
  CHECK(message_->const_attributes()->GetRawAttributeValue(NL80211_ATTR_MAC,
                                                           &mac));
  return MacAddress(mac);
}

MacAddress Nl80211MeshProxyPath::GetMeshNode() const {
  kestro::ByteString mac;
  CHECK(message_->const_attributes()->GetRawAttributeValue(
      NL80211_ATTR_MPATH_NEXT_HOP, &mac));
  return MacAddress(mac);
}

}  // namespace ap
}  // namespace quorvane
