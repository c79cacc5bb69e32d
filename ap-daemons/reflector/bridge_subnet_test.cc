#include "ap-daemons/reflector/bridge_subnet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "ap/common/network_interfaces.h"
#include "platform/base/clock.h"
#include "platform/kestro/ip_address.h"

namespace quorvane {
namespace ap {
namespace {

// One bridge whose address the test sets ("" for none); counts lookups.
class OneBridge : public NetworkInterfaces {
 public:
  bool GetAddress(const std::string& interface_name,
                  kestro::IPAddress* address) const override {
    ++lookups;
    if (interface_name != "br-test" || own.empty()) return false;
    kestro::IPAddress parsed;
    if (!parsed.SetAddressAndPrefixFromString(own)) return false;
    *address = parsed;
    return true;
  }

  std::string own;
  mutable int lookups = 0;
};

in_addr Address(const char* text) {
  in_addr address = {};
  EXPECT_EQ(1, inet_pton(AF_INET, text, &address)) << text;
  return address;
}

// The same answers as the subnet check of an address with its prefix.
TEST(BridgeSubnetTest, ContainsTheSendersOfTheBridgesSubnet) {
  struct Case {
    const char* own;
    const char* sender;
    bool contains;
  } cases[] = {
      {"192.168.86.1/24", "192.168.86.200", true},
      {"192.168.86.1/24", "192.168.86.1", true},
      {"192.168.86.1/24", "192.168.87.1", false},
      {"192.168.86.1/24", "0.0.0.0", false},
      {"10.1.2.3/8", "10.255.0.1", true},
      {"10.1.2.3/8", "11.0.0.1", false},
      {"192.168.86.1/32", "192.168.86.1", true},
      {"192.168.86.1/32", "192.168.86.2", false},
      {"192.168.86.1/0", "8.8.8.8", true},
      {"", "192.168.86.200", false},
  };
  for (const Case& c : cases) {
    OneBridge bridge;
    bridge.own = c.own;
    base::SimpleTestClock clock;
    BridgeSubnet subnet("br-test", &bridge, &clock);
    EXPECT_EQ(c.contains, subnet.Contains(Address(c.sender)))
        << c.own << " " << c.sender;
    kestro::IPAddress own;
    if (own.SetAddressAndPrefixFromString(c.own)) {
      EXPECT_EQ(c.contains,
                own.CanReachAddress(kestro::IPAddress(std::string(c.sender))));
    }
  }
}

// A flood costs one lookup a second, and a new address (or its loss)
// counts within a second.
TEST(BridgeSubnetTest, ReadsTheBridgeAtMostOnceASecond) {
  OneBridge bridge;
  bridge.own = "192.168.86.1/24";
  base::SimpleTestClock clock;
  BridgeSubnet subnet("br-test", &bridge, &clock);
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(subnet.Contains(Address("192.168.86.7")));
  }
  EXPECT_EQ(1, bridge.lookups);

  bridge.own = "10.0.0.1/24";
  clock.Advance(base::TimeDelta::Milliseconds(999));
  EXPECT_TRUE(subnet.Contains(Address("192.168.86.7")));
  clock.Advance(base::TimeDelta::Milliseconds(1));
  EXPECT_FALSE(subnet.Contains(Address("192.168.86.7")));
  EXPECT_TRUE(subnet.Contains(Address("10.0.0.9")));
  EXPECT_EQ(2, bridge.lookups);

  bridge.own = "";
  clock.Advance(base::TimeDelta::Seconds(1));
  EXPECT_FALSE(subnet.Contains(Address("10.0.0.9")));
  bridge.own = "10.0.0.1/24";
  clock.Advance(base::TimeDelta::Seconds(1));
  EXPECT_TRUE(subnet.Contains(Address("10.0.0.9")));
  EXPECT_EQ(4, bridge.lookups);
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
