#ifndef AP_DAEMONS_COMMON_NL80211_MESH_PATH_H_
#define AP_DAEMONS_COMMON_NL80211_MESH_PATH_H_

#include <stdint.h>

#include <string>

#include "ap/common/mac_address.h"
#include "platform/kestro/netlink_attribute.h"
#include "platform/kestro/nl80211_message.h"

namespace quorvane {
namespace ap {

// Read-only view of one entry of an nl80211 mesh path dump, valid only
// during the callback that receives it.
class Nl80211MeshPath {
 public:
  // |message| must satisfy IsUsable.
  explicit Nl80211MeshPath(const kestro::Nl80211Message* message);
  Nl80211MeshPath(const Nl80211MeshPath&) = delete;
  Nl80211MeshPath& operator=(const Nl80211MeshPath&) = delete;

  // Whether |message| holds the destination, the next hop and the path
  // information; |missing| (optional) names the first that is not.
  static bool IsUsable(const kestro::Nl80211Message& message,
                       std::string* missing);

  MacAddress GetDestination() const;
  MacAddress GetNextHop() const;
  // 0 when absent.
  uint32_t GetFrameQueueLength() const;
  uint32_t GetMetric() const;

  bool IsActive() const;
  bool IsResolving() const;
  bool IsSequenceNumberValid() const;
  bool IsFixed() const;
  bool IsResolved() const;

 private:
  const kestro::Nl80211Message* message_;
  kestro::AttributeListConstRefPtr mesh_path_information_;
  uint8_t flags_ = 0;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_COMMON_NL80211_MESH_PATH_H_
