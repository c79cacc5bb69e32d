#include "ap-daemons/common/subnet_conflicts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/privileged.h"

namespace quorvane {
namespace ap {
namespace {

DeviceConfiguration LanConfiguration(const std::string& lan_address) {
  DeviceConfiguration config;
  config.mutable_local_network()->set_ip_address(lan_address);
  config.mutable_local_network()->set_netmask("255.255.255.0");
  return config;
}

TEST(SubnetConflictsTest, AlternateLanSubnetToggles) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.168.86.1", "192.168.85.1"},
      {"192.168.85.1", "192.168.86.1"},
      {"10.0.0.1", "192.168.86.1"},  // A user's own subnet.
      {"", "192.168.86.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const DeviceConfiguration current = LanConfiguration(c.first);
    DeviceConfiguration next = current;
    next.mutable_local_network()->set_setup_ip_address("192.168.84.1");
    UseAlternateLanSubnet(current, &next);
    EXPECT_EQ(c.second, next.local_network().ip_address());
    EXPECT_EQ("255.255.255.0", next.local_network().netmask());
    EXPECT_EQ("192.168.84.1", next.local_network().setup_ip_address());
  }

  // Only the LAN address is written, marking the local network present.
  DeviceConfiguration next;
  UseAlternateLanSubnet(DeviceConfiguration(), &next);
  EXPECT_EQ("192.168.86.1", next.local_network().ip_address());
  EXPECT_FALSE(next.local_network().has_netmask());
  EXPECT_FALSE(next.local_network().has_setup_ip_address());
}

TEST(SubnetConflictsTest, AlternateSetupSubnetToggles) {
  DeviceConfiguration current;  // No setup address: its default counts.
  DeviceConfiguration next;
  UseAlternateSetupSubnet(current, &next);
  EXPECT_EQ("192.168.83.1", next.local_network().setup_ip_address());
  EXPECT_FALSE(next.local_network().has_ip_address());
  current = next;
  UseAlternateSetupSubnet(current, &next);
  EXPECT_EQ("192.168.84.1", next.local_network().setup_ip_address());
  current.mutable_local_network()->set_setup_ip_address("10.5.0.1");
  UseAlternateSetupSubnet(current, &next);
  EXPECT_EQ("192.168.84.1", next.local_network().setup_ip_address());
}

// The WAN port "wan0" is made by the test in a namespace of its own.
class WanCollisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace_ = std::make_unique<aptest::ScopedNetworkNamespace>();
    if (!namespace_->entered()) {
      AP_SKIP_WITHOUT_PRIVILEGE("No network namespace: "
                                << namespace_->error());
    }
    ASSERT_TRUE(namespace_->Ip(
        {"link", "add", "wan0", "type", "veth", "peer", "name", "wan0-peer"}));
    ASSERT_TRUE(namespace_->Ip({"link", "set", "wan0", "up"}));
  }
  void TearDown() override { namespace_.reset(); }

  void SetWanAddress(const std::string& address) {
    ASSERT_TRUE(namespace_->Ip({"addr", "flush", "dev", "wan0"}));
    ASSERT_TRUE(namespace_->Ip({"addr", "add", address, "dev", "wan0"}));
  }

  std::unique_ptr<aptest::ScopedNetworkNamespace> namespace_;
};

TEST_F(WanCollisionTest, WanInsideLanSubnetCollides) {
  SetWanAddress("192.168.86.20/24");
  DeviceConfiguration config = LanConfiguration("192.168.86.1");
  EXPECT_TRUE(LanSubnetConflictsWithWan(config));
  EXPECT_FALSE(SetupSubnetConflictsWithWan(config));

  DeviceConfiguration next = config;
  UseAlternateLanSubnet(config, &next);
  EXPECT_EQ("192.168.85.1", next.local_network().ip_address());
  EXPECT_FALSE(LanSubnetConflictsWithWan(next));

  // A wider WAN subnet that holds the LAN collides as well.
  SetWanAddress("192.168.0.7/16");
  EXPECT_TRUE(LanSubnetConflictsWithWan(next));

  SetWanAddress("10.0.0.5/8");
  EXPECT_FALSE(LanSubnetConflictsWithWan(config));
}

TEST_F(WanCollisionTest, WanInsideSetupSubnetCollides) {
  SetWanAddress("192.168.84.77/24");
  DeviceConfiguration config = LanConfiguration("192.168.86.1");
  EXPECT_TRUE(SetupSubnetConflictsWithWan(config));  // Default setup address.
  EXPECT_FALSE(LanSubnetConflictsWithWan(config));

  DeviceConfiguration next = config;
  UseAlternateSetupSubnet(config, &next);
  EXPECT_EQ("192.168.83.1", next.local_network().setup_ip_address());
  EXPECT_FALSE(SetupSubnetConflictsWithWan(next));
}

TEST_F(WanCollisionTest, BridgeModeAndMissingWanAddressNeverCollide) {
  DeviceConfiguration config = LanConfiguration("192.168.86.1");
  kestro::IPAddress lan(kestro::IPAddress::kFamilyIPv4);
  ASSERT_TRUE(lan.SetAddressAndPrefixFromString("192.168.86.1/24"));

  // No address on wan0.
  EXPECT_FALSE(WanOverlapsSubnet(lan));
  EXPECT_FALSE(LanSubnetConflictsWithWan(config));
  EXPECT_FALSE(SetupSubnetConflictsWithWan(config));

  SetWanAddress("192.168.86.20/24");
  EXPECT_TRUE(WanOverlapsSubnet(lan));
  config.set_enable_bridge_mode(true);
  EXPECT_FALSE(LanSubnetConflictsWithWan(config));
  SetWanAddress("192.168.84.20/24");
  EXPECT_FALSE(SetupSubnetConflictsWithWan(config));

  // A LAN netmask of 0.0.0.0 gives no subnet to collide with.
  config.set_enable_bridge_mode(false);
  config.mutable_local_network()->set_netmask("0.0.0.0");
  EXPECT_FALSE(SetupSubnetConflictsWithWan(config));

  // No wan0 at all.
  ASSERT_TRUE(namespace_->Ip({"link", "del", "wan0"}));
  EXPECT_FALSE(WanOverlapsSubnet(lan));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
