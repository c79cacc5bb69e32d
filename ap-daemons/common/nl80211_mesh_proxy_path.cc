#include "ap-daemons/common/nl80211_mesh_proxy_path.h"

#include <linux/nl80211.h>

#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

namespace {

constexpr size_t kMacAddressLength = 6;

bool HasMac(const kestro::AttributeList& attributes, int id) {
  kestro::ByteString mac;
  return attributes.GetRawAttributeValue(id, &mac) &&
         mac.GetLength() == kMacAddressLength;
}

}  // namespace

Nl80211MeshProxyPath::Nl80211MeshProxyPath(
    const kestro::Nl80211Message* message)
    : message_(message) {
  CHECK(message_->const_attributes()->ConstGetNestedAttributeList(
      NL80211_ATTR_MPATH_INFO, &mesh_proxy_path_information_));
}

// static
bool Nl80211MeshProxyPath::IsUsable(const kestro::Nl80211Message& message,
                                    std::string* missing) {
  const char* absent = nullptr;
  kestro::AttributeListConstRefPtr information;
  if (!HasMac(*message.const_attributes(), NL80211_ATTR_MAC)) {
    absent = "NL80211_ATTR_MAC";
  } else if (!HasMac(*message.const_attributes(),
                     NL80211_ATTR_MPATH_NEXT_HOP)) {
    absent = "NL80211_ATTR_MPATH_NEXT_HOP";
  } else if (!message.const_attributes()->ConstGetNestedAttributeList(
                 NL80211_ATTR_MPATH_INFO, &information)) {
    absent = "NL80211_ATTR_MPATH_INFO";
  }
  if (absent && missing) *missing = absent;
  return absent == nullptr;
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
