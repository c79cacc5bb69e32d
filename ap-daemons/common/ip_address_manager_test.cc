// The address manager against the kernel in a network namespace of the
// test's own.

#include "ap-daemons/common/ip_address_manager.h"

#include <gtest/gtest.h>
#include <linux/if_addr.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/base/message_loop.h"
#include "platform/base/process.h"
#include "platform/kestro/rtnl_handler.h"
#include "testing/privileged.h"
#include "testing/run_loop.h"

namespace quorvane {
namespace ap {
namespace {

class IpAddressManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace_ = std::make_unique<aptest::ScopedNetworkNamespace>();
    if (!namespace_->entered()) {
      AP_SKIP_WITHOUT_PRIVILEGE("No network namespace: " << namespace_->error());
    }
    ASSERT_TRUE(Ip({"link", "add", "lan-a", "type", "veth", "peer", "name", "lan-a-peer"}));
    ASSERT_TRUE(Ip({"link", "add", "lan-b", "type", "veth", "peer", "name", "lan-b-peer"}));
    ASSERT_TRUE(Ip({"link", "set", "lan-a", "up"}));
    ASSERT_TRUE(Ip({"link", "set", "lan-b", "up"}));
    ASSERT_TRUE(Ip({"addr", "add", "10.1.0.1/24", "dev", "lan-a"}));
    ASSERT_TRUE(Ip({"addr", "add", "10.2.0.1/24", "dev", "lan-b"}));
  }

  void TearDown() override {
    manager_.reset();
    rtnl_.reset();
    namespace_.reset();
  }

  bool Ip(const std::vector<std::string>& arguments) {
    return namespace_->Ip(arguments);
  }

  // A manager of |interfaces|, once the dump has filled it.
  void StartManager(const std::vector<std::string>& interfaces,
                    const std::string& expected_address) {
    rtnl_ = std::make_unique<kestro::RTNLHandler>();
    manager_ = std::make_unique<IpAddressManager>(interfaces, rtnl_.get());
    ASSERT_TRUE(aptest::RunLoopUntil(
        [&] { return manager_->IsLocalAddress(expected_address); }));
  }

  std::vector<std::string> Addresses(const std::string& interface) {
    std::vector<std::string> result;
    for (const AddressRecord& record : manager_->GetAddresses(interface)) {
      result.push_back(record.address.ToString() + "/" +
                       std::to_string(record.address.prefix()));
    }
    return result;
  }

  base::MessageLoop loop_;
  std::unique_ptr<aptest::ScopedNetworkNamespace> namespace_;
  std::unique_ptr<kestro::RTNLHandler> rtnl_;
  std::unique_ptr<IpAddressManager> manager_;
};

TEST_F(IpAddressManagerTest, ListsFromTheDumpAndFollowsTheKernel) {
  ASSERT_NO_FATAL_FAILURE(StartManager({"lan-a", "missing0"}, "10.1.0.1"));
  EXPECT_EQ(Addresses("lan-a"), std::vector<std::string>{"10.1.0.1/24"});
  // Not managed, or not there at all.
  EXPECT_FALSE(manager_->IsLocalAddress("10.2.0.1"));
  EXPECT_TRUE(Addresses("lan-b").empty());
  EXPECT_TRUE(Addresses("missing0").empty());

  // Texts that are not bare addresses match nothing.
  for (const char* text : {"localhost", "10.1.0.1:80", "[10.1.0.1]", ""}) {
    EXPECT_FALSE(manager_->IsLocalAddress(text)) << text;
  }

  // One address with two prefixes is two records; either keeps it local.
  ASSERT_TRUE(Ip({"addr", "add", "10.1.0.1/16", "dev", "lan-a"}));
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return Addresses("lan-a").size() == 2; }));
  EXPECT_EQ(Addresses("lan-a"),
            (std::vector<std::string>{"10.1.0.1/24", "10.1.0.1/16"}));
  ASSERT_TRUE(Ip({"addr", "del", "10.1.0.1/24", "dev", "lan-a"}));
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return Addresses("lan-a").size() == 1; }));
  EXPECT_EQ(Addresses("lan-a"), std::vector<std::string>{"10.1.0.1/16"});
  EXPECT_TRUE(manager_->IsLocalAddress("10.1.0.1"));
  ASSERT_TRUE(Ip({"addr", "del", "10.1.0.1/16", "dev", "lan-a"}));
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return Addresses("lan-a").empty(); }));
  EXPECT_FALSE(manager_->IsLocalAddress("10.1.0.1"));

  // An interface made after the manager is followed from its first
  // address on.
  ASSERT_TRUE(Ip({"link", "add", "missing0", "type", "veth", "peer", "name", "missing0-peer"}));
  ASSERT_TRUE(Ip({"link", "set", "missing0", "up"}));
  ASSERT_TRUE(Ip({"addr", "add", "10.3.0.1/24", "dev", "missing0"}));
  ASSERT_TRUE(aptest::RunLoopUntil(
      [&] { return manager_->IsLocalAddress("10.3.0.1"); }));
  EXPECT_EQ(Addresses("missing0"), std::vector<std::string>{"10.3.0.1/24"});
}

// A bridge deleted and made again comes back under a new index; a name
// given to another interface takes its addresses along.
TEST_F(IpAddressManagerTest, FollowsAnInterfaceMadeAgainOrRenamed) {
  auto make_bridge = [&](const std::string& address) {
    return Ip({"link", "add", "br-x", "type", "bridge"}) &&
           Ip({"link", "set", "br-x", "up"}) &&
           Ip({"addr", "add", address, "dev", "br-x"});
  };
  ASSERT_TRUE(make_bridge("10.5.0.1/24"));
  ASSERT_NO_FATAL_FAILURE(StartManager({"br-x", "lan-a"}, "10.5.0.1"));
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(Ip({"link", "del", "br-x"}));
    ASSERT_TRUE(aptest::RunLoopUntil(
        [&] { return !manager_->IsLocalAddress("10.5.0.1"); }));
    ASSERT_TRUE(make_bridge("10.5.0.1/24"));
    ASSERT_TRUE(aptest::RunLoopUntil(
        [&] { return manager_->IsLocalAddress("10.5.0.1"); }))
        << "round " << round;
    // The old index's records went with it.
    const std::vector<std::string> addresses = Addresses("br-x");
    EXPECT_EQ(std::count(addresses.begin(), addresses.end(), "10.5.0.1/24"), 1)
        << addresses.size();
  }
  // The interface that held lan-a's name keeps its address but is no
  // longer followed; the one given the name is.
  ASSERT_TRUE(Ip({"link", "set", "lan-a", "down"}));
  ASSERT_TRUE(Ip({"link", "set", "lan-a", "name", "lan-a-old"}));
  ASSERT_TRUE(aptest::RunLoopUntil(
      [&] { return !manager_->IsLocalAddress("10.1.0.1"); }));
  ASSERT_TRUE(Ip({"link", "set", "lan-b", "down"}));
  ASSERT_TRUE(Ip({"link", "set", "lan-b", "name", "lan-a"}));
  ASSERT_TRUE(aptest::RunLoopUntil(
      [&] { return manager_->IsLocalAddress("10.2.0.1"); }));
  ASSERT_TRUE(Ip({"addr", "add", "10.2.0.7/24", "dev", "lan-a"}));
  ASSERT_TRUE(aptest::RunLoopUntil(
      [&] { return manager_->IsLocalAddress("10.2.0.7"); }));
  EXPECT_FALSE(manager_->IsLocalAddress("10.1.0.1"));
}

TEST_F(IpAddressManagerTest, FlagChangesUpdateTheRecordInPlace) {
  ASSERT_TRUE(
      Ip({"addr", "add", "2001:db8::1/64", "dev", "lan-a", "nodad"}));
  ASSERT_NO_FATAL_FAILURE(StartManager({"lan-a"}, "2001:db8::1"));
  auto find = [&]() -> const AddressRecord* {
    static std::vector<AddressRecord> records;
    records = manager_->GetAddresses("lan-a");
    for (const AddressRecord& record : records) {
      if (record.address.ToString() == "2001:db8::1") return &record;
    }
    return nullptr;
  };
  ASSERT_NE(find(), nullptr);
  size_t count = manager_->GetAddresses("lan-a").size();
  EXPECT_FALSE(find()->flags & IFA_F_NOPREFIXROUTE);

  ASSERT_TRUE(Ip({"addr", "change", "2001:db8::1/64", "dev", "lan-a",
                  "nodad", "noprefixroute"}));
  ASSERT_TRUE(aptest::RunLoopUntil(
      [&] { return find() && (find()->flags & IFA_F_NOPREFIXROUTE); }));
  EXPECT_EQ(manager_->GetAddresses("lan-a").size(), count);
  // The IPv6 address matches only as IPv6.
  EXPECT_TRUE(manager_->IsLocalAddress("2001:db8:0::1"));
  EXPECT_FALSE(manager_->IsLocalAddress("[2001:db8::1]"));
}

std::string IpAddrShow(const std::string& interface) {
  base::ProcessResult result =
      base::RunProcess({"ip", "-6", "addr", "show", "dev", interface});
  return result.output;
}

TEST_F(IpAddressManagerTest, AddAndDeleteAskTheKernel) {
  ASSERT_NO_FATAL_FAILURE(StartManager({"lan-a"}, "10.1.0.1"));
  kestro::IPAddress timed("2001:db8::10");
  timed.set_prefix(64);
  kestro::IPAddress permanent("2001:db8::20");
  permanent.set_prefix(64);
  manager_->AddAddress("lan-a", timed, 300, 600);
  manager_->AddAddress("lan-a", permanent, IpAddressManager::kInfiniteLifetime,
                       IpAddressManager::kInfiniteLifetime);
  // The lists follow the kernel's own notifications.
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    return manager_->IsLocalAddress("2001:db8::10") &&
           manager_->IsLocalAddress("2001:db8::20");
  }));
  std::string shown = IpAddrShow("lan-a");
  size_t timed_at = shown.find("2001:db8::10/64");
  size_t permanent_at = shown.find("2001:db8::20/64");
  ASSERT_NE(timed_at, std::string::npos) << shown;
  ASSERT_NE(permanent_at, std::string::npos) << shown;
  std::string timed_lines = shown.substr(timed_at, 200);
  std::string permanent_lines = shown.substr(permanent_at, 200);
  EXPECT_TRUE(std::regex_search(
      timed_lines, std::regex("valid_lft (59[0-9]|600)sec "
                              "preferred_lft (29[0-9]|300)sec")))
      << shown;
  EXPECT_NE(permanent_lines.find("valid_lft forever preferred_lft forever"),
            std::string::npos)
      << shown;

  manager_->DeleteAddress("lan-a", timed);
  ASSERT_TRUE(aptest::RunLoopUntil(
      [&] { return !manager_->IsLocalAddress("2001:db8::10"); }));
  EXPECT_EQ(IpAddrShow("lan-a").find("2001:db8::10/"), std::string::npos);

  // Unknown interfaces send nothing.
  manager_->AddAddress("missing0", timed, 300, 600);
  manager_->DeleteAddress("missing0", permanent);
  EXPECT_TRUE(manager_->IsLocalAddress("2001:db8::20"));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
