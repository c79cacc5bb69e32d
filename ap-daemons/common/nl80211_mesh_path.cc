#include "ap-daemons/common/nl80211_mesh_path.h"

#include <linux/nl80211.h>

#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

namespace {

bool HasMac(const kestro::AttributeList& attributes, int id) {
  kestro::ByteString mac;
  return attributes.GetRawAttributeValue(id, &mac) &&
         mac.GetLength() == kMacAddressLength;
}

}  // namespace

Nl80211MeshPath::Nl80211MeshPath(const kestro::Nl80211Message* message)
    : message_(message) {
  CHECK(message_->const_attributes()->ConstGetNestedAttributeList(
      NL80211_ATTR_MPATH_INFO, &mesh_path_information_));
  if (!mesh_path_information_->GetU8AttributeValue(NL80211_MPATH_INFO_FLAGS,
                                                   &flags_)) {
    flags_ = 0;
  }
}

// static
bool Nl80211MeshPath::IsUsable(const kestro::Nl80211Message& message,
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

MacAddress Nl80211MeshPath::GetDestination() const {
  kestro::ByteString mac;
  CHECK(message_->const_attributes()->GetRawAttributeValue(NL80211_ATTR_MAC,
                                                           &mac));
  return MacAddress(mac);
}

MacAddress Nl80211MeshPath::GetNextHop() const {
  kestro::ByteString mac;
  CHECK(message_->const_attributes()->GetRawAttributeValue(
      NL80211_ATTR_MPATH_NEXT_HOP, &mac));
  return MacAddress(mac);
}

uint32_t Nl80211MeshPath::GetFrameQueueLength() const {
  uint32_t value = 0;
  if (!mesh_path_information_->GetU32AttributeValue(
          NL80211_MPATH_INFO_FRAME_QLEN, &value)) {
    return 0;
  }
  return value;
}

uint32_t Nl80211MeshPath::GetMetric() const {
  uint32_t value = 0;
  if (!mesh_path_information_->GetU32AttributeValue(NL80211_MPATH_INFO_METRIC,
                                                    &value)) {
    return 0;
  }
  return value;
}

bool Nl80211MeshPath::IsActive() const {
  return flags_ & NL80211_MPATH_FLAG_ACTIVE;
}
bool Nl80211MeshPath::IsResolving() const {
  return flags_ & NL80211_MPATH_FLAG_RESOLVING;
}
bool Nl80211MeshPath::IsSequenceNumberValid() const {
  return flags_ & NL80211_MPATH_FLAG_SN_VALID;
}
bool Nl80211MeshPath::IsFixed() const {
  return flags_ & NL80211_MPATH_FLAG_FIXED;
}
bool Nl80211MeshPath::IsResolved() const {
  return flags_ & NL80211_MPATH_FLAG_RESOLVED;
}

}  // namespace ap
}  // namespace quorvane
