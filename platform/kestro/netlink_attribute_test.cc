#include "platform/kestro/netlink_attribute.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/kestro/nl80211_message.h"

namespace kestro {
namespace {

// Layout of every attribute type, byte for byte (little-endian host).
TEST(NetlinkAttributeTest, EncodesKernelLayout) {
  struct Case {
    const char* what;
    std::function<void(AttributeList*)> set;
    const char* hex;
  } cases[] = {
      {"u8", [](AttributeList* l) { l->SetU8AttributeValue(7, 0x2a); },
       "050007002A000000"},
      {"u16", [](AttributeList* l) { l->SetU16AttributeValue(5, 0x1234); },
       "0600050034120000"},
      {"u32", [](AttributeList* l) { l->SetU32AttributeValue(3, 0x01020304); },
       "0800030004030201"},
      {"u64",
       [](AttributeList* l) {
         l->SetU64AttributeValue(23, 0x0102030405060708ull);
       },
       "0C0017000807060504030201"},
      {"flag", [](AttributeList* l) { l->SetFlagAttributeValue(4, true); },
       "04000400"},
      {"false flag is absent",
       [](AttributeList* l) { l->SetFlagAttributeValue(4, false); }, ""},
      {"string", [](AttributeList* l) { l->SetStringAttributeValue(33, "US"); },
       "0700210055530000"},
      {"raw",
       [](AttributeList* l) {
         l->SetRawAttributeValue(
             6, ByteString::CreateFromHexString("0A1B2C3D4E5F"));
       },
       "0A0006000A1B2C3D4E5F0000"},
      {"empty raw",
       [](AttributeList* l) { l->SetRawAttributeValue(0, ByteString()); },
       "04000000"},
      {"unset attribute is absent",
       [](AttributeList* l) { l->CreateU32Attribute(1, "unset"); }, ""},
      {"nested",
       [](AttributeList* l) {
         l->CreateNestedAttribute(44, "freqs");
         AttributeListRefPtr inner;
         l->GetNestedAttributeList(44, &inner);
         inner->SetU32AttributeValue(0, 5745);
       },
       "0C002C000800000071160000"},
      {"empty nested with a value",
       [](AttributeList* l) {
         l->CreateNestedAttribute(45, "ssids");
         l->SetNestedAttributeHasAValue(45);
       },
       "04002D00"},
  };
  for (const auto& c : cases) {
    AttributeList list;
    c.set(&list);
    EXPECT_EQ(c.hex, list.Encode().HexEncode()) << c.what;
  }
}

TEST(NetlinkAttributeTest, RoundTripsEveryTypeIncludingNestedLists) {
  AttributeList list;
  ASSERT_TRUE(list.SetU8AttributeValue(1, 200));
  ASSERT_TRUE(list.SetU16AttributeValue(2, 65000));
  ASSERT_TRUE(list.SetU32AttributeValue(3, 4000000000u));
  ASSERT_TRUE(list.SetU64AttributeValue(4, 0xfedcba9876543210ull));
  ASSERT_TRUE(list.SetFlagAttributeValue(5, true));
  ASSERT_TRUE(list.SetStringAttributeValue(6, "wlan-5000mhz"));
  ASSERT_TRUE(list.SetRawAttributeValue(7, ByteString("\x72\x00\x01", 3)));
  // A list of rules, each a nested list, two levels deep.
  ASSERT_TRUE(list.CreateNestedAttribute(8, "rules"));
  AttributeListRefPtr rules;
  ASSERT_TRUE(list.GetNestedAttributeList(8, &rules));
  for (int i = 2; i >= 0; --i) {  // created out of order on purpose
    ASSERT_TRUE(rules->CreateNestedAttribute(i, "rule"));
    AttributeListRefPtr rule;
    ASSERT_TRUE(rules->GetNestedAttributeList(i, &rule));
    ASSERT_TRUE(rule->SetU32AttributeValue(NL80211_ATTR_FREQ_RANGE_START,
                                           5000000u + i));
    ASSERT_TRUE(rule->CreateNestedAttribute(100, "deeper"));
    AttributeListRefPtr deeper;
    ASSERT_TRUE(rule->GetNestedAttributeList(100, &deeper));
    ASSERT_TRUE(deeper->SetU8AttributeValue(1, static_cast<uint8_t>(i)));
  }

  AttributeList decoded;
  ASSERT_TRUE(decoded.Decode(list.Encode()));
  EXPECT_EQ(list.Encode(), decoded.Encode());

  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  std::string text;
  ByteString raw;
  EXPECT_TRUE(decoded.GetU8AttributeValue(1, &u8));
  EXPECT_EQ(200, u8);
  EXPECT_TRUE(decoded.GetU16AttributeValue(2, &u16));
  EXPECT_EQ(65000, u16);
  EXPECT_TRUE(decoded.GetU32AttributeValue(3, &u32));
  EXPECT_EQ(4000000000u, u32);
  EXPECT_TRUE(decoded.GetU64AttributeValue(4, &u64));
  EXPECT_EQ(0xfedcba9876543210ull, u64);
  EXPECT_TRUE(decoded.IsFlagAttributeTrue(5));
  EXPECT_FALSE(decoded.IsFlagAttributeTrue(99));
  EXPECT_TRUE(decoded.GetStringAttributeValue(6, &text));
  EXPECT_EQ("wlan-5000mhz", text);
  EXPECT_TRUE(decoded.GetRawAttributeValue(7, &raw));
  EXPECT_EQ("720001", raw.HexEncode());

  AttributeListConstRefPtr decoded_rules;
  ASSERT_TRUE(decoded.ConstGetNestedAttributeList(8, &decoded_rules));
  std::vector<int> ids;
  for (AttributeIdIterator it(*decoded_rules); !it.AtEnd(); it.Advance()) {
    ids.push_back(it.GetId());
    AttributeListConstRefPtr rule;
    ASSERT_TRUE(decoded_rules->ConstGetNestedAttributeList(it.GetId(), &rule));
    EXPECT_TRUE(
        rule->GetU32AttributeValue(NL80211_ATTR_FREQ_RANGE_START, &u32));
    EXPECT_EQ(5000000u + it.GetId(), u32);
    AttributeListConstRefPtr deeper;
    ASSERT_TRUE(rule->ConstGetNestedAttributeList(100, &deeper));
    EXPECT_TRUE(deeper->GetU8AttributeValue(1, &u8));
    EXPECT_EQ(it.GetId(), u8);
  }
  EXPECT_EQ((std::vector<int>{0, 1, 2}), ids);
}

TEST(NetlinkAttributeTest, TypeMismatchesFail) {
  AttributeList list;
  ASSERT_TRUE(list.SetU32AttributeValue(1, 5));
  EXPECT_FALSE(list.SetU8AttributeValue(1, 5));
  EXPECT_FALSE(list.SetStringAttributeValue(1, "x"));
  uint8_t u8;
  EXPECT_FALSE(list.GetU8AttributeValue(1, &u8));
  EXPECT_FALSE(list.CreateU32Attribute(1, "again"));
  EXPECT_FALSE(list.SetNestedAttributeHasAValue(1));

  // Decoded payloads of the wrong size do not pass for a number.
  AttributeList wire;
  wire.SetU16AttributeValue(2, 7);
  AttributeList decoded;
  ASSERT_TRUE(decoded.Decode(wire.Encode()));
  uint32_t u32;
  EXPECT_FALSE(decoded.GetU32AttributeValue(2, &u32));
  AttributeListRefPtr nested;
  EXPECT_TRUE(decoded.GetNestedAttributeList(2, &nested) == false ||
              nested->IsEmpty());
}

TEST(NetlinkAttributeTest, MalformedInputIsRejected) {
  struct Case {
    const char* what;
    const char* hex;
    bool ok;
  } cases[] = {
      {"length below header", "02000100", false},
      {"length past end", "0C0001000000", false},
      {"trailing short padding", "0500010007000000", true},
      {"empty", "", true},
      {"nested flag bit masked",
       "08000180"
       "2A000000",
       true},
  };
  for (const auto& c : cases) {
    AttributeList list;
    EXPECT_EQ(c.ok, list.Decode(ByteString::CreateFromHexString(c.hex)))
        << c.what;
  }
  AttributeList list;
  ASSERT_TRUE(list.Decode(ByteString::CreateFromHexString("080001802A000000")));
  EXPECT_TRUE(list.HasAttribute(1));
}

}  // namespace
}  // namespace kestro
