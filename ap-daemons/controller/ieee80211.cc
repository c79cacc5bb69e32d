#include "ap-daemons/controller/ieee80211.h"

#include <map>
#include <set>

namespace quorvane {
namespace ap {

namespace {

using Channel = WirelessNetwork_Channel;
using HtCapabilities = Ieee80211::HtCapabilities;
using VhtWidth = Ieee80211::VhtWidth;

// The tables are built on first use and never freed, so they stay valid for
// the whole life of the program (also in static destructors).
struct Tables {
  std::set<int> valid_5000mhz_channels{36,  40,  44,  48,  52,  56,  60,
                                       64,  100, 104, 108, 112, 132, 136,
                                       140, 144, 149, 153, 157, 161, 165};
  std::map<HtCapabilities, std::string> ht_capability_strings{
      {Channel::HT_20, "[HT20]"},
      {Channel::HT_40_MINUS, "[HT40-]"},
      {Channel::HT_40_PLUS, "[HT40+]"}};
  std::map<int, HtCapabilities> channel_ht_capabilities{
      {36, Channel::HT_40_PLUS},  {40, Channel::HT_40_MINUS},
      {44, Channel::HT_40_PLUS},  {48, Channel::HT_40_MINUS},
      {52, Channel::HT_40_PLUS},  {56, Channel::HT_40_MINUS},
      {60, Channel::HT_40_PLUS},  {64, Channel::HT_40_MINUS},
      {100, Channel::HT_40_PLUS}, {104, Channel::HT_40_MINUS},
      {108, Channel::HT_40_PLUS}, {112, Channel::HT_40_MINUS},
      {132, Channel::HT_40_PLUS}, {136, Channel::HT_40_MINUS},
      {140, Channel::HT_40_PLUS}, {144, Channel::HT_40_MINUS},
      {149, Channel::HT_40_PLUS}, {153, Channel::HT_40_MINUS},
      {157, Channel::HT_40_PLUS}, {161, Channel::HT_40_MINUS},
      {165, Channel::HT_20}};
  std::map<VhtWidth, int> vht_channel_widths{
      {Channel::WIDTH_20_OR_40_MHZ, 0},
      {Channel::WIDTH_80_MHZ, 1},
      {Channel::WIDTH_160_MHZ, 2},
      {Channel::WIDTH_80_PLUS_80_MHZ, 3}};
  std::map<int, int> channel_80mhz_centers{
      {36, 42},   {40, 42},   {44, 42},   {48, 42},   {52, 58},   {56, 58},
      {60, 58},   {64, 58},   {100, 106}, {104, 106}, {108, 106}, {112, 106},
      {132, 138}, {136, 138}, {140, 138}, {144, 138}, {149, 155}, {153, 155},
      {157, 155}, {161, 155}, {165, 0}};
  std::map<std::string, HtCapabilities> ht_capability_names{
      {"unspecified", Channel::HT_UNSPECIFIED},
      {"ht20", Channel::HT_20},
      {"ht40_minus", Channel::HT_40_MINUS},
      {"ht40_plus", Channel::HT_40_PLUS}};
  std::map<std::string, VhtWidth> vht_width_names{
      {"unspecified", Channel::WIDTH_UNSPECIFIED},
      {"width_20_or_40_mhz", Channel::WIDTH_20_OR_40_MHZ},
      {"width_80_mhz", Channel::WIDTH_80_MHZ},
      {"width_160_mhz", Channel::WIDTH_160_MHZ},
      {"width_80_plus_80_mhz", Channel::WIDTH_80_PLUS_80_MHZ}};
};

const Tables& GetTables() {
  static const Tables* tables = new Tables();
  return *tables;
}

template <typename Map, typename Key, typename Value>
bool Lookup(const Map& map, const Key& key, Value* out) {
  auto it = map.find(key);
  if (it == map.end()) return false;
  *out = it->second;
  return true;
}

template <typename Map, typename Value>
bool ReverseLookup(const Map& map, const Value& value, std::string* key) {
  for (const auto& entry : map) {
    if (entry.second == value) {
      *key = entry.first;
      return true;
    }
  }
  return false;
}

}  // namespace

bool Ieee80211::GetChannelAsHtCapability(int channel, HtCapabilities* out) {
  return Lookup(GetTables().channel_ht_capabilities, channel, out);
}

bool Ieee80211::GetChannelAs80mhzCenterFrequency(int channel, int* center) {
  return Lookup(GetTables().channel_80mhz_centers, channel, center);
}

bool Ieee80211::GetHtCapabilityAsString(HtCapabilities ht, std::string* out) {
  return Lookup(GetTables().ht_capability_strings, ht, out);
}

bool Ieee80211::GetVhtWidthAsChannelWidth(VhtWidth width, int* out) {
  return Lookup(GetTables().vht_channel_widths, width, out);
}

bool Ieee80211::HtCapabilityFromName(const std::string& name,
                                     HtCapabilities* out) {
  return Lookup(GetTables().ht_capability_names, name, out);
}

bool Ieee80211::HtCapabilityToName(HtCapabilities ht, std::string* name) {
  return ReverseLookup(GetTables().ht_capability_names, ht, name);
}

bool Ieee80211::VhtWidthFromName(const std::string& name, VhtWidth* out) {
  return Lookup(GetTables().vht_width_names, name, out);
}

bool Ieee80211::VhtWidthToName(VhtWidth width, std::string* name) {
  return ReverseLookup(GetTables().vht_width_names, width, name);
}

bool Ieee80211::IsValid2400MhzChannel(int channel) {
  return channel >= 1 && channel <= 14;
}

bool Ieee80211::IsValid5000MhzChannel(int channel) {
  return GetTables().valid_5000mhz_channels.count(channel) > 0;
}

bool Ieee80211::IsValid2400MhzChannel(const WirelessNetwork_Channel& channel) {
  return IsValid2400MhzChannel(channel.number());
}

bool Ieee80211::IsValid5000MhzChannel(const WirelessNetwork_Channel& channel) {
  if (!IsValid5000MhzChannel(channel.number())) return false;
  switch (channel.vht_width()) {
    case Channel::WIDTH_UNSPECIFIED:
      return true;
    case Channel::WIDTH_20_OR_40_MHZ:
    case Channel::WIDTH_80_MHZ:
    case Channel::WIDTH_160_MHZ:
      return channel.ht_capabilities() != Channel::HT_UNSPECIFIED &&
             channel.vht_center_frequency_0() > 0 &&
             channel.vht_center_frequency_1() <= 0;
    case Channel::WIDTH_80_PLUS_80_MHZ:
      return channel.ht_capabilities() != Channel::HT_UNSPECIFIED &&
             channel.vht_center_frequency_0() > 0 &&
             channel.vht_center_frequency_1() > 0;
  }
  return false;
}

}  // namespace ap
}  // namespace quorvane
