#ifndef AP_DAEMONS_CONTROLLER_IEEE80211_H_
#define AP_DAEMONS_CONTROLLER_IEEE80211_H_

#include <string>

#include "ap/proto/storage.pb.h"

namespace quorvane {
namespace ap {

// Channel knowledge of the access point: valid channels per band, the hostapd
// and cloud spellings of HT capabilities and VHT widths, and the 40/80 MHz
// blocks of the 5 GHz channels. Lookups that miss return false and leave
// their output untouched.
class Ieee80211 {
 public:
  using HtCapabilities = WirelessNetwork_Channel_HtCapabilities;
  using VhtWidth = WirelessNetwork_Channel_VhtWidth;

  Ieee80211() = delete;

  static bool GetChannelAsHtCapability(int channel, HtCapabilities* out);
  static bool GetChannelAs80mhzCenterFrequency(int channel, int* center);
  static bool GetHtCapabilityAsString(HtCapabilities ht, std::string* out);
  static bool GetVhtWidthAsChannelWidth(VhtWidth width, int* out);

  static bool HtCapabilityFromName(const std::string& name,
                                   HtCapabilities* out);
  static bool HtCapabilityToName(HtCapabilities ht, std::string* name);
  static bool VhtWidthFromName(const std::string& name, VhtWidth* out);
  static bool VhtWidthToName(VhtWidth width, std::string* name);

  static bool IsValid2400MhzChannel(int channel);
  static bool IsValid5000MhzChannel(int channel);
  // Only the channel number is tested.
  static bool IsValid2400MhzChannel(const WirelessNetwork_Channel& channel);
  // The number must be a valid 5 GHz channel; a channel with a VHT width also
  // needs an HT capability and centre channels that fit the width.
  static bool IsValid5000MhzChannel(const WirelessNetwork_Channel& channel);
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_CONTROLLER_IEEE80211_H_
