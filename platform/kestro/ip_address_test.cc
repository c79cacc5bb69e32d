#include "platform/kestro/ip_address.h"

#include <gtest/gtest.h>

namespace kestro {
namespace {

TEST(IPAddressTest, ParseAndPrint) {
  IPAddress v4("192.168.1.20");
  ASSERT_TRUE(v4.IsValid());
  EXPECT_EQ(IPAddress::kFamilyIPv4, v4.family());
  EXPECT_EQ("192.168.1.20", v4.ToString());

  IPAddress v6("fe80::1");
  ASSERT_TRUE(v6.IsValid());
  EXPECT_EQ(IPAddress::kFamilyIPv6, v6.family());
  EXPECT_EQ(16u, v6.address().GetLength());
  EXPECT_EQ("fe80::1", v6.ToString());

  for (const char* bad : {"", "1.2.3", "1.2.3.256", "host", "1.2.3.4/24"}) {
    EXPECT_FALSE(IPAddress(bad).IsValid()) << bad;
  }
  // A family that is already set must match.
  IPAddress only_v4(IPAddress::kFamilyIPv4);
  EXPECT_FALSE(only_v4.SetAddressFromString("::1"));
  // Bytes of the wrong length are not a valid address.
  EXPECT_FALSE(IPAddress(IPAddress::kFamilyIPv4, ByteString(3)).IsValid());
}

TEST(IPAddressTest, PrefixFromTextAndMask) {
  IPAddress address;
  ASSERT_TRUE(address.SetAddressAndPrefixFromString("10.1.2.3/24"));
  EXPECT_EQ(24u, address.prefix());
  EXPECT_FALSE(address.SetAddressAndPrefixFromString("10.1.2.3/33"));
  EXPECT_FALSE(address.SetAddressAndPrefixFromString("10.1.2.3/"));
  EXPECT_FALSE(address.SetAddressAndPrefixFromString("10.1.2.3"));

  struct Case {
    const char* mask;
    unsigned int prefix;
  } cases[] = {{"255.255.255.0", 24},   {"255.255.240.0", 20}, {"0.0.0.0", 0},
               {"255.255.255.255", 32}, {"255.0.255.0", 8},    {"garbage", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.prefix, IPAddress::GetPrefixLengthFromMask(
                            IPAddress::kFamilyIPv4, c.mask))
        << c.mask;
  }
  EXPECT_EQ("FFFFF000",
            IPAddress::GetAddressMaskFromPrefix(IPAddress::kFamilyIPv4, 20)
                .HexEncode());
}

TEST(IPAddressTest, CanReachAddressUsesOwnPrefix) {
  IPAddress local;
  ASSERT_TRUE(local.SetAddressAndPrefixFromString("192.168.86.1/24"));
  EXPECT_TRUE(local.CanReachAddress(IPAddress("192.168.86.200")));
  EXPECT_FALSE(local.CanReachAddress(IPAddress("192.168.87.1")));
  EXPECT_FALSE(local.CanReachAddress(IPAddress("::1")));
  EXPECT_FALSE(local.CanReachAddress(IPAddress("bogus")));
  EXPECT_EQ("192.168.86.0", local.GetNetworkPart().ToString());
  EXPECT_EQ("192.168.86.255", local.GetDefaultBroadcast().ToString());

  IPAddress whole;
  ASSERT_TRUE(whole.SetAddressAndPrefixFromString("10.0.0.1/0"));
  EXPECT_TRUE(whole.CanReachAddress(IPAddress("8.8.8.8")));
}

}  // namespace
}  // namespace kestro
