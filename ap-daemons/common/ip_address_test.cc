#include "ap-daemons/common/ip_address.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane {
namespace ap {
namespace {

kestro::IPAddress Address(const std::string& text) {
  kestro::IPAddress address(kestro::IPAddress::kFamilyIPv4);
  EXPECT_TRUE(address.SetAddressAndPrefixFromString(text)) << text;
  return address;
}

TEST(IpAddressTest, PrefixLengthFromNetmask) {
  const std::pair<const char*, int> cases[] = {
      {"255.255.255.0", 24},
      {"0.0.0.0", 0},
      {"255.255.255.255", 32},
      {"255.255.0.0", 16},
      {"255.255.255.128", 25},
      {"128.0.0.0", 1},
      {"255.255.255.254", 31},
      // Masks with holes, short forms, prefixes and trailing text are no
      // netmasks.
      {"255.0.255.0", -1},
      {"0.0.0.1", -1},
      {"255.255.255.1", -1},
      {"abc", -1},
      {"", -1},
      {"24", -1},
      {"255.255.255", -1},
      {"0xffffff00", -1},
      {"255.255.65280", -1},
      {"255.255.255.0 junk", -1},
      {"255.255.255.0\n", -1},
      {"255.255.255.256", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(c.second, GetPrefixLengthFromNetmask(c.first));
  }
}

TEST(IpAddressTest, SubnetsOverlap) {
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  } cases[] = {
      {"192.168.86.20/24", "192.168.86.1/24", true},
      {"192.168.86.20/24", "192.168.85.1/24", false},
      {"10.0.0.5/8", "192.168.86.1/24", false},
      {"192.168.0.9/16", "192.168.86.1/24", true},    // Wider WAN.
      {"192.168.86.20/28", "192.168.86.1/24", true},  // Narrower WAN.
      {"192.168.86.200/25", "192.168.86.1/25", false},
      {"192.168.86.1/24", "192.168.86.1/0", false},  // Prefix 0: no subnet.
      {"0.0.0.0/0", "192.168.86.1/24", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(c.overlap, SubnetsOverlap(Address(c.a), Address(c.b)));
    EXPECT_EQ(c.overlap, SubnetsOverlap(Address(c.b), Address(c.a)));
  }
}

TEST(IpAddressTest, MoveAddressToSubnet) {
  struct Case {
    const char* old_address;
    const char* gateway;
    const char* moved;
  } cases[] = {
      {"192.168.86.57/24", "192.168.85.1/24", "192.168.85.57/24"},
      {"192.168.85.200/24", "192.168.86.1/24", "192.168.86.200/24"},
      {"10.1.2.3/16", "172.16.9.1/16", "172.16.2.3/16"},
      {"10.1.2.3/32", "172.16.9.1/32", "172.16.9.1/32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.old_address);
    kestro::IPAddress out;
    ASSERT_TRUE(
        MoveAddressToSubnet(Address(c.old_address), Address(c.gateway), &out));
    EXPECT_EQ(Address(c.moved), out);
    EXPECT_EQ(kestro::IPAddress::kFamilyIPv4, out.family());
  }

  // Different prefixes leave the address alone.
  kestro::IPAddress out = Address("1.2.3.4/8");
  EXPECT_FALSE(MoveAddressToSubnet(Address("192.168.86.57/24"),
                                   Address("192.168.85.1/16"), &out));
  EXPECT_EQ(Address("1.2.3.4/8"), out);
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
