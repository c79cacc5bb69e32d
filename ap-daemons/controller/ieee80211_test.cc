#include "ap-daemons/controller/ieee80211.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane {
namespace ap {
namespace {

using Channel = WirelessNetwork_Channel;

TEST(Ieee80211Test, ValidChannelsPerBand) {
  struct Case {
    int channel;
    bool valid_2400;
    bool valid_5000;
  } cases[] = {
      {0, false, false},   {1, true, false},    {6, true, false},
      {14, true, false},   {15, false, false},  {-1, false, false},
      {36, false, true},   {64, false, true},   {100, false, true},
      {112, false, true},  {116, false, false}, {120, false, false},
      {124, false, false}, {128, false, false}, {132, false, true},
      {144, false, true},  {149, false, true},  {165, false, true},
      {169, false, false}, {38, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    EXPECT_EQ(c.valid_2400, Ieee80211::IsValid2400MhzChannel(c.channel));
    EXPECT_EQ(c.valid_5000, Ieee80211::IsValid5000MhzChannel(c.channel));
    Channel message;
    message.set_number(c.channel);
    EXPECT_EQ(c.valid_2400, Ieee80211::IsValid2400MhzChannel(message));
    EXPECT_EQ(c.valid_5000, Ieee80211::IsValid5000MhzChannel(message));
  }
}

TEST(Ieee80211Test, Valid2400MhzChannelIgnoresOtherFields) {
  Channel channel;
  channel.set_number(6);
  channel.set_vht_width(Channel::WIDTH_80_PLUS_80_MHZ);
  EXPECT_TRUE(Ieee80211::IsValid2400MhzChannel(channel));
}

TEST(Ieee80211Test, ChannelToHtCapabilityAndCenter) {
  struct Case {
    int channel;
    bool found;
    Channel::HtCapabilities ht;
    int center;
  } cases[] = {
      {36, true, Channel::HT_40_PLUS, 42},
      {40, true, Channel::HT_40_MINUS, 42},
      {44, true, Channel::HT_40_PLUS, 42},
      {48, true, Channel::HT_40_MINUS, 42},
      {64, true, Channel::HT_40_MINUS, 58},
      {100, true, Channel::HT_40_PLUS, 106},
      {136, true, Channel::HT_40_MINUS, 138},
      {144, true, Channel::HT_40_MINUS, 138},
      {149, true, Channel::HT_40_PLUS, 155},
      {161, true, Channel::HT_40_MINUS, 155},
      {165, true, Channel::HT_20, 0},
      {116, false, Channel::HT_UNSPECIFIED, -7},
      {6, false, Channel::HT_UNSPECIFIED, -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    Channel::HtCapabilities ht = Channel::HT_UNSPECIFIED;
    int center = -7;
    EXPECT_EQ(c.found, Ieee80211::GetChannelAsHtCapability(c.channel, &ht));
    EXPECT_EQ(c.ht, ht);
    EXPECT_EQ(c.found,
              Ieee80211::GetChannelAs80mhzCenterFrequency(c.channel, &center));
    EXPECT_EQ(c.center, center);
  }
}

TEST(Ieee80211Test, HostapdForms) {
  std::string text = "untouched";
  EXPECT_FALSE(
      Ieee80211::GetHtCapabilityAsString(Channel::HT_UNSPECIFIED, &text));
  EXPECT_EQ("untouched", text);
  ASSERT_TRUE(Ieee80211::GetHtCapabilityAsString(Channel::HT_20, &text));
  EXPECT_EQ("[HT20]", text);
  ASSERT_TRUE(Ieee80211::GetHtCapabilityAsString(Channel::HT_40_MINUS, &text));
  EXPECT_EQ("[HT40-]", text);
  ASSERT_TRUE(Ieee80211::GetHtCapabilityAsString(Channel::HT_40_PLUS, &text));
  EXPECT_EQ("[HT40+]", text);

  int width = -1;
  EXPECT_FALSE(
      Ieee80211::GetVhtWidthAsChannelWidth(Channel::WIDTH_UNSPECIFIED, &width));
  EXPECT_EQ(-1, width);
  const std::pair<Channel::VhtWidth, int> widths[] = {
      {Channel::WIDTH_20_OR_40_MHZ, 0},
      {Channel::WIDTH_80_MHZ, 1},
      {Channel::WIDTH_160_MHZ, 2},
      {Channel::WIDTH_80_PLUS_80_MHZ, 3}};
  for (const auto& w : widths) {
    ASSERT_TRUE(Ieee80211::GetVhtWidthAsChannelWidth(w.first, &width));
    EXPECT_EQ(w.second, width);
  }
}

TEST(Ieee80211Test, HtCapabilityNames) {
  const std::pair<const char*, Channel::HtCapabilities> names[] = {
      {"unspecified", Channel::HT_UNSPECIFIED},
      {"ht20", Channel::HT_20},
      {"ht40_minus", Channel::HT_40_MINUS},
      {"ht40_plus", Channel::HT_40_PLUS}};
  for (const auto& n : names) {
    SCOPED_TRACE(n.first);
    Channel::HtCapabilities ht = Channel::HT_20;
    ASSERT_TRUE(Ieee80211::HtCapabilityFromName(n.first, &ht));
    EXPECT_EQ(n.second, ht);
    std::string name;
    ASSERT_TRUE(Ieee80211::HtCapabilityToName(n.second, &name));
    EXPECT_EQ(n.first, name);
  }
  for (const char* bad : {"HT40_PLUS", "ht40+", "", "[HT20]"}) {
    SCOPED_TRACE(bad);
    Channel::HtCapabilities ht = Channel::HT_20;
    EXPECT_FALSE(Ieee80211::HtCapabilityFromName(bad, &ht));
    EXPECT_EQ(Channel::HT_20, ht);
  }
}

TEST(Ieee80211Test, VhtWidthNames) {
  const std::pair<const char*, Channel::VhtWidth> names[] = {
      {"unspecified", Channel::WIDTH_UNSPECIFIED},
      {"width_20_or_40_mhz", Channel::WIDTH_20_OR_40_MHZ},
      {"width_80_mhz", Channel::WIDTH_80_MHZ},
      {"width_160_mhz", Channel::WIDTH_160_MHZ},
      {"width_80_plus_80_mhz", Channel::WIDTH_80_PLUS_80_MHZ}};
  for (const auto& n : names) {
    SCOPED_TRACE(n.first);
    Channel::VhtWidth width = Channel::WIDTH_160_MHZ;
    ASSERT_TRUE(Ieee80211::VhtWidthFromName(n.first, &width));
    EXPECT_EQ(n.second, width);
    std::string name;
    ASSERT_TRUE(Ieee80211::VhtWidthToName(n.second, &name));
    EXPECT_EQ(n.first, name);
  }
  Channel::VhtWidth width = Channel::WIDTH_160_MHZ;
  EXPECT_FALSE(Ieee80211::VhtWidthFromName("WIDTH_80_MHZ", &width));
  EXPECT_FALSE(Ieee80211::VhtWidthFromName("80", &width));
  EXPECT_EQ(Channel::WIDTH_160_MHZ, width);
}

TEST(Ieee80211Test, FiveGigahertzChannelMessageRules) {
  struct Case {
    const char* what;
    int number;
    Channel::VhtWidth width;
    Channel::HtCapabilities ht;
    int center0;
    int center1;
    bool valid;
  } cases[] = {
      {"80 MHz", 36, Channel::WIDTH_80_MHZ, Channel::HT_40_PLUS, 42, 0, true},
      {"80 MHz without HT", 36, Channel::WIDTH_80_MHZ, Channel::HT_UNSPECIFIED,
       42, 0, false},
      {"80 MHz with second centre", 36, Channel::WIDTH_80_MHZ,
       Channel::HT_40_PLUS, 42, 58, false},
      {"80 MHz negative second centre", 36, Channel::WIDTH_80_MHZ,
       Channel::HT_40_PLUS, 42, -3, true},
      {"80 MHz without centre", 36, Channel::WIDTH_80_MHZ, Channel::HT_40_PLUS,
       0, 0, false},
      {"80+80 MHz", 36, Channel::WIDTH_80_PLUS_80_MHZ, Channel::HT_40_PLUS, 42,
       155, true},
      {"80+80 MHz one centre", 36, Channel::WIDTH_80_PLUS_80_MHZ,
       Channel::HT_40_PLUS, 42, 0, false},
      {"20/40 MHz", 44, Channel::WIDTH_20_OR_40_MHZ, Channel::HT_20, 44, 0,
       true},
      {"160 MHz", 100, Channel::WIDTH_160_MHZ, Channel::HT_40_PLUS, 114, 0,
       true},
      {"unspecified width ignores the rest", 36, Channel::WIDTH_UNSPECIFIED,
       Channel::HT_UNSPECIFIED, 0, 99, true},
      {"centre not compared with the table", 36, Channel::WIDTH_80_MHZ,
       Channel::HT_40_MINUS, 155, 0, true},
      {"invalid number", 116, Channel::WIDTH_UNSPECIFIED,
       Channel::HT_UNSPECIFIED, 0, 0, false},
      {"invalid number with valid width", 120, Channel::WIDTH_80_MHZ,
       Channel::HT_40_PLUS, 122, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Channel channel;
    channel.set_number(c.number);
    channel.set_vht_width(c.width);
    channel.set_ht_capabilities(c.ht);
    channel.set_vht_center_frequency_0(c.center0);
    channel.set_vht_center_frequency_1(c.center1);
    EXPECT_EQ(c.valid, Ieee80211::IsValid5000MhzChannel(channel));
  }
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
