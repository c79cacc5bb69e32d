#include "ap/common/mac_address.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/kestro/byte_string.h"

namespace quorvane {
namespace ap {
namespace {

const unsigned char kBytes[] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};

TEST(MacAddressTest, EverySeparatorFormParsesToOneAddress) {
  const kestro::ByteString expected(kBytes, sizeof(kBytes));
  for (const char* text : {"0A:1B:2C:3D:4E:5F", "0a-1b-2c-3d-4e-5f",
                           "0a1b-2c:3d4e5f", "0a1b2c3d4e5f", "0A1B2C3D4E5F",
                           ":0a:1b:2c:3d:4e:5f-", "0a::1b--2c3d4e5f"}) {
    SCOPED_TRACE(text);
    MacAddress mac;
    ASSERT_TRUE(MacAddress::ParseFromString(text, &mac));
    EXPECT_EQ(expected, mac.address());
    EXPECT_EQ("0a:1b:2c:3d:4e:5f", mac.ToString());
    EXPECT_EQ("0a1b2c3d4e5f", mac.ToHexString());
    EXPECT_EQ(mac, MacAddress(text));
  }
}

TEST(MacAddressTest, InvalidTextIsRefusedAndLeavesTheTargetEmpty) {
  for (const char* text :
       {"0a:1b:2c:3d:4e", "0a:1b:2c:3d:4e:5f:60", "0a1b2c3d4e5",
        "0a1b2c3d4e5f0", "0a:1b:2c:3d:4e:5g", "0a 1b 2c 3d 4e 5f",
        " 0a1b2c3d4e5f", "0a.1b.2c.3d.4e.5f", "", "0x0a1b2c3d4e"}) {
    SCOPED_TRACE(text);
    MacAddress mac("00:11:22:33:44:55");
    EXPECT_FALSE(MacAddress::ParseFromString(text, &mac));
    EXPECT_TRUE(mac.address().IsEmpty());
    EXPECT_FALSE(ConvertHexStringToByteString(text, nullptr));
    kestro::ByteString bytes(3);
    EXPECT_FALSE(ConvertHexStringToByteString(text, &bytes));
    EXPECT_TRUE(bytes.IsEmpty());
  }
}

TEST(MacAddressTest, ByteForm) {
  MacAddress mac("00:11:22:33:44:55");
  EXPECT_FALSE(
      MacAddress::ParseFromByteString(kestro::ByteString(kBytes, 5), &mac));
  EXPECT_FALSE(MacAddress::ParseFromByteString(kestro::ByteString(), &mac));
  EXPECT_EQ("001122334455", mac.ToHexString());  // Untouched.
  ASSERT_TRUE(
      MacAddress::ParseFromByteString(kestro::ByteString(kBytes, 6), &mac));
  EXPECT_EQ("0a:1b:2c:3d:4e:5f", mac.ToString());
  EXPECT_EQ(mac, MacAddress(kestro::ByteString(kBytes, 6)));
}

TEST(MacAddressTest, LocallyAdministeredIsBitTwoOfTheFirstByte) {
  const struct {
    const char* text;
    bool local;
  } kCases[] = {
      {"00:1a:11:22:ab:cd", false}, {"02:1a:11:22:ab:cd", true},
      {"01:1a:11:22:ab:cd", false},  // multicast only
      {"03:00:00:00:00:00", true},   {"fe:ff:ff:ff:ff:ff", true},
      {"fd:ff:ff:ff:ff:ff", false},  {"00:00:00:00:00:02", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.local, MacAddress(c.text).IsLocallyAdministered()) << c.text;
  }
  EXPECT_FALSE(MacAddress().IsLocallyAdministered());
}

TEST(MacAddressTest, HasPrefix) {
  const MacAddress mac("0a:1b:2c:3d:4e:5f");
  struct Case {
    const char* prefix;
    bool matches;
  } cases[] = {
      {"0a1b2c", true}, {"0a1b2d", false},      {"1b2c3d", false},
      {"", true},       {"0a1b2c3d4e5f", true}, {"0a1b2c3d4e5f00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(c.matches,
              mac.HasPrefix(kestro::ByteString::CreateFromHexString(c.prefix)));
  }
}

TEST(MacAddressTest, OrdersByBytes) {
  std::map<MacAddress, int> map;
  map[MacAddress("ff:00:00:00:00:00")] = 3;
  map[MacAddress("00:00:00:00:00:01")] = 1;
  map[MacAddress("00:00:01:00:00:00")] = 2;
  int last = 0;
  for (const auto& entry : map) {
    EXPECT_EQ(last + 1, entry.second);
    last = entry.second;
  }
  EXPECT_NE(MacAddress("00:00:00:00:00:01"), MacAddress("00:00:00:00:00:02"));
}

using MacAddressDeathTest = ::testing::Test;

TEST_F(MacAddressDeathTest, MisuseIsFatal) {
  EXPECT_DEATH(MacAddress("not a mac"), "Invalid MAC address: not a mac");
  EXPECT_DEATH(MacAddress(kestro::ByteString(kBytes, 5)),
               "Invalid MAC address: 0A1B2C3D4E");
  EXPECT_DEATH(MacAddress().ToString(), "!address_.IsEmpty\\(\\)");
  MacAddress failed;
  ASSERT_FALSE(MacAddress::ParseFromString("bad", &failed));
  EXPECT_DEATH(failed.ToHexString(), "!address_.IsEmpty\\(\\)");
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
