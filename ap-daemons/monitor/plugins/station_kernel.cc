#include "ap-daemons/monitor/plugins/station_kernel.h"

#include <errno.h>
#include <linux/nl80211.h>

#include <vector>

#include "ap/common/mac_address.h"
#include "platform/kestro/netlink_manager.h"

namespace quorvane {
namespace ap {

using kestro::FakeNetlinkKernel;
using kestro::Nl80211Message;

StationKernel::StationKernel(FakeNetlinkKernel* kernel) : kernel_(kernel) {
  kernel_->SetResponder(
      NL80211_CMD_GET_STATION,
      [this](const Nl80211Message& request) { return Answer(request); });
}

void StationKernel::Associate(int index, const std::string& mac,
                              bool authorized) {
  associated_[mac] = {index, authorized};
}

void StationKernel::SendEvent(uint8_t command, int index,
                              const std::string& mac) {
  SendRawEvent(command, index,
               mac.empty() ? kestro::ByteString() : MacAddress(mac).address());
}

void StationKernel::SendRawEvent(uint8_t command, int index,
                                 const kestro::ByteString& mac) {
  Nl80211Message message(command);
  if (index >= 0) {
    message.attributes()->CreateU32Attribute(NL80211_ATTR_IFINDEX, "ifindex");
    message.attributes()->SetU32AttributeValue(NL80211_ATTR_IFINDEX, index);
  }
  if (!mac.IsEmpty()) {
    message.attributes()->CreateRawAttribute(NL80211_ATTR_MAC, "mac");
    message.attributes()->SetRawAttributeValue(NL80211_ATTR_MAC, mac);
  }
  kernel_->SendBroadcast(kestro::NetlinkManager::kEventTypeMlme, message);
}

// A lookup names the station; a dump names the interface, except a dump of
// the loopback interface, which in-process tests use as a listed interface
// every machine has: it gives every station.
FakeNetlinkKernel::Response StationKernel::Answer(
    const Nl80211Message& request) const {
  if (lookup_error_) return FakeNetlinkKernel::Response::Error(ENOENT);
  kestro::ByteString wanted;
  const bool lookup = request.const_attributes()->GetRawAttributeValue(
      NL80211_ATTR_MAC, &wanted);
  uint32_t index = 0;
  request.const_attributes()->GetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                                   &index);
  std::vector<Nl80211Message> replies;
  for (const auto& [mac, station] : associated_) {
    const kestro::ByteString bytes = MacAddress(mac).address();
    if (lookup && !(bytes == wanted)) continue;
    if (!lookup && index != 1 && static_cast<int>(index) != station.first) {
      continue;
    }
    FakeNetlinkKernel::StationInfo info;
    info.authorized = station.second;
    replies.push_back(
        FakeNetlinkKernel::MakeStation(station.first, bytes, info));
  }
  if (lookup && replies.empty()) {
    return FakeNetlinkKernel::Response::Error(ENOENT);
  }
  return FakeNetlinkKernel::Response::Replies(std::move(replies));
}

}  // namespace ap
}  // namespace quorvane
