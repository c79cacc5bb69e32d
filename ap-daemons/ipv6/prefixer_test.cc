// The IPv6 address daemon against the kernel of a network namespace of the
// test's own: in process with a test clock, and as a process driven by the
// connection manager's fake.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ap-daemons/ipv6/ipv6_daemon.h"
#include "platform/base/clock.h"
#include "platform/base/message_loop.h"
#include "platform/base/process.h"
#include "platform/dbus/bus.h"
#include "platform/kestro/rtnl_handler.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_plovenix.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/privileged.h"
#include "testing/run_loop.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::PlovenixControl;

// One IPv6 address as `ip -6 addr` shows it: "ADDRESS/LENGTH" with its
// lifetimes in seconds ("forever" as -1).
struct KernelAddress {
  int64_t valid = -1;
  int64_t preferred = -1;
  bool permanent = false;
};

int64_t Lifetime(const nlohmann::json& value) {
  return value.is_number() ? value.get<int64_t>() : -1;
}

// The IPv6 addresses of |interface| in the calling thread's namespace.
std::map<std::string, KernelAddress> KernelAddresses(
    const std::string& interface) {
  std::map<std::string, KernelAddress> result;
  std::string output;
  if (!base::GetAppOutput({"ip", "-j", "-6", "addr", "show", "dev", interface},
                          &output)) {
    return result;
  }
  nlohmann::json links = nlohmann::json::parse(output, nullptr, false);
  if (!links.is_array()) return result;
  for (const auto& link : links) {
    if (!link.contains("addr_info")) continue;
    for (const auto& info : link["addr_info"]) {
      KernelAddress address;
      address.valid = Lifetime(info.value("valid_life_time", nlohmann::json()));
      address.preferred =
          Lifetime(info.value("preferred_life_time", nlohmann::json()));
      address.permanent = address.valid == 4294967295LL;
      result[info.value("local", "") + "/" +
             std::to_string(info.value("prefixlen", 0))] = address;
    }
  }
  return result;
}

std::vector<std::string> Ipv4Addresses(const std::string& interface) {
  std::string output;
  base::GetAppOutput({"ip", "-o", "-4", "addr", "show", "dev", interface},
                     &output);
  std::vector<std::string> result;
  size_t at = 0;
  while ((at = output.find(" inet ", at)) != std::string::npos) {
    at += 6;
    result.push_back(output.substr(at, output.find(' ', at) - at));
  }
  return result;
}

// A node's namespace: br-lan and wan0 with IPv4 addresses, and a
// link-local address the kernel keeps for ever.
class NodeNamespace {
 public:
  bool Create() {
    namespace_ = std::make_unique<aptest::ScopedNetworkNamespace>();
    return namespace_->entered();
  }
  bool AddInterfaces() {
    return namespace_->IpLine("link set lo up") &&
           namespace_->IpLine("link add br-lan type bridge") &&
           namespace_->IpLine("addr add 192.168.86.1/24 dev br-lan") &&
           namespace_->IpLine("-6 addr add fe80::1/64 dev br-lan nodad") &&
           namespace_->IpLine("link set br-lan up") &&
           namespace_->IpLine("link add wan0 type veth peer name wan0-peer") &&
           namespace_->IpLine("link set wan0-peer up") &&
           namespace_->IpLine("addr add 198.51.100.7/24 dev wan0") &&
           namespace_->IpLine("link set wan0 up");
  }
  const std::string& error() const { return namespace_->error(); }
  aptest::ScopedNetworkNamespace* get() { return namespace_.get(); }

 private:
  std::unique_ptr<aptest::ScopedNetworkNamespace> namespace_;
};

Dhcpv6Lease Lease(const std::string& address, unsigned int length,
                  base::Time valid_until, base::Time preferred_until) {
  Dhcpv6Lease lease;
  lease.address = kestro::IPAddress(address);
  lease.address.set_prefix(length);
  lease.lease_expiration = valid_until;
  lease.preferred_expiration = preferred_until;
  return lease;
}

class Ipv6DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) AP_SKIP_WITHOUT_PRIVILEGE("needs root");
    if (!node_.Create()) {
      AP_SKIP_WITHOUT_PRIVILEGE("no network namespace: " << node_.error());
    }
    ASSERT_TRUE(node_.AddInterfaces());
    clock_.SetNow(base::Time::Now());
    rtnl_ = std::make_unique<kestro::RTNLHandler>();
    daemon_ = std::make_unique<Ipv6Daemon>(&clock_, rtnl_.get());
    ASSERT_TRUE(aptest::RunLoopUntil([&] {
      return daemon_->address_manager().IsLocalAddress("fe80::1") &&
             daemon_->address_manager().IsLocalAddress("198.51.100.7");
    }));
  }

  void TearDown() override {
    daemon_.reset();
    rtnl_.reset();
  }

  // Runs the loop until the kernel's IPv6 addresses of |interface| pass
  // |check| and the daemon's own view lists the same ones, so the next
  // update sees the kernel's changes.
  bool Settle(
      const std::string& interface,
      const std::function<bool(std::map<std::string, KernelAddress>&)>& check) {
    return aptest::RunLoopUntil([&] {
      std::map<std::string, KernelAddress> kernel = KernelAddresses(interface);
      if (!check(kernel)) return false;
      size_t known = 0;
      for (const AddressRecord& record :
           daemon_->address_manager().GetAddresses(interface)) {
        if (record.address.family() != kestro::IPAddress::kFamilyIPv6) continue;
        if (!kernel.count(record.address.ToString() + "/" +
                          std::to_string(record.address.prefix()))) {
          return false;
        }
        ++known;
      }
      return known == kernel.size();
    });
  }

  base::Time In(int seconds) {
    return clock_.Now() + base::TimeDelta::Seconds(seconds);
  }

  NodeNamespace node_;
  base::SimpleTestClock clock_;
  std::unique_ptr<kestro::RTNLHandler> rtnl_;
  std::unique_ptr<Ipv6Daemon> daemon_;
};

using Addresses = std::map<std::string, KernelAddress>;

// Checks for Settle: these addresses present, those absent.
std::function<bool(Addresses&)> Shows(const std::vector<std::string>& present,
                                      const std::vector<std::string>& absent) {
  return [present, absent](Addresses& addresses) {
    for (const std::string& address : present) {
      if (!addresses.count(address)) return false;
    }
    for (const std::string& address : absent) {
      if (addresses.count(address)) return false;
    }
    return true;
  };
}

TEST_F(Ipv6DaemonTest, FollowsTheLeasesAndLeavesOtherAddressesAlone) {
  // An address of an earlier delegation, not permanent.
  ASSERT_TRUE(node_.get()->IpLine(
      "-6 addr add 2001:db8:9::1/64 dev br-lan valid_lft 600 preferred_lft "
      "300 nodad"));
  ASSERT_TRUE(Settle("br-lan", Shows({"2001:db8:9::1/64", "fe80::1/64"}, {})));

  daemon_->UpdateAddresses("br-lan",
                           {Lease("2001:db8:1::1", 64, In(3600), In(1800)),
                            Lease("2001:db8:2::1", 64, In(600), In(300))});
  ASSERT_TRUE(Settle("br-lan", Shows({"2001:db8:1::1/64", "2001:db8:2::1/64"},
                                     {"2001:db8:9::1/64"})));
  Addresses addresses = KernelAddresses("br-lan");
  // The kernel counts down from what was sent.
  EXPECT_NEAR(addresses["2001:db8:1::1/64"].valid, 3600, 5);
  EXPECT_NEAR(addresses["2001:db8:1::1/64"].preferred, 1800, 5);
  EXPECT_NEAR(addresses["2001:db8:2::1/64"].valid, 600, 5);
  EXPECT_NEAR(addresses["2001:db8:2::1/64"].preferred, 300, 5);
  EXPECT_TRUE(addresses["fe80::1/64"].permanent);

  // A lease that went away, and one with the same bytes but another
  // prefix length.
  daemon_->UpdateAddresses("br-lan",
                           {Lease("2001:db8:1::1", 56, In(3600), In(1800))});
  ASSERT_TRUE(
      Settle("br-lan", Shows({"2001:db8:1::1/56", "fe80::1/64"},
                             {"2001:db8:1::1/64", "2001:db8:2::1/64"})));

  // No leases at all: only the link-local addresses stay; IPv4 never moves.
  daemon_->UpdateAddresses("br-lan", {});
  ASSERT_TRUE(Settle("br-lan", [](Addresses& addresses) {
    for (const auto& [address, lifetimes] : addresses) {
      if (address.rfind("fe80:", 0) != 0) return false;
    }
    return addresses.count("fe80::1/64") == 1;
  }));
  EXPECT_EQ(Ipv4Addresses("br-lan"),
            std::vector<std::string>{"192.168.86.1/24"});
}

TEST_F(Ipv6DaemonTest, ExpiredLeasesAreNeverAddedAndTheirAddressesGo) {
  daemon_->UpdateAddresses("wan0",
                           {Lease("2001:db8::5", 128, In(7200), In(3600)),
                            Lease("2001:db8::6", 128, In(-10), In(-20)),
                            Lease("2001:db8::7", 128, In(0), In(0))});
  ASSERT_TRUE(Settle("wan0", Shows({"2001:db8::5/128"}, {})));
  // Let a wrongly sent add reach the kernel before looking.
  ASSERT_TRUE(daemon_->address_manager().IsLocalAddress("2001:db8::5"));
  Addresses addresses = KernelAddresses("wan0");
  EXPECT_EQ(addresses.count("2001:db8::6/128"), 0u);
  EXPECT_EQ(addresses.count("2001:db8::7/128"), 0u);

  // Time passes: the lease of ::5 has run out when the connection manager
  // reports the same list again.
  clock_.SetNow(In(7300));
  daemon_->UpdateAddresses("wan0",
                           {Lease("2001:db8::5", 128, In(-100), In(-3700))});
  ASSERT_TRUE(Settle("wan0", Shows({}, {"2001:db8::5/128"})));
  EXPECT_EQ(Ipv4Addresses("wan0"), std::vector<std::string>{"198.51.100.7/24"});
}

TEST_F(Ipv6DaemonTest, APassedPreferredLifetimeIsZero) {
  // Deprecated but still valid: the kernel keeps it with preferred_lft 0.
  daemon_->UpdateAddresses("wan0",
                           {Lease("2001:db8::8", 128, In(600), In(-30))});
  ASSERT_TRUE(Settle("wan0", Shows({"2001:db8::8/128"}, {})));
  Addresses addresses = KernelAddresses("wan0");
  EXPECT_EQ(addresses["2001:db8::8/128"].preferred, 0);
  EXPECT_NEAR(addresses["2001:db8::8/128"].valid, 600, 5);
}

TEST_F(Ipv6DaemonTest, AnAddressAboutToExpireIsAddedAgainWithWhatIsLeft) {
  daemon_->UpdateAddresses("wan0",
                           {Lease("2001:db8::9", 128, In(600), In(300))});
  ASSERT_TRUE(Settle("wan0", Shows({"2001:db8::9/128"}, {})));
  // Three seconds left: deleted, then added again for those seconds.
  daemon_->UpdateAddresses("wan0", {Lease("2001:db8::9", 128, In(3), In(3))});
  ASSERT_TRUE(Settle("wan0", [](Addresses& addresses) {
    return addresses.count("2001:db8::9/128") &&
           addresses["2001:db8::9/128"].valid <= 3;
  }));
}

#ifdef AP_PREFIXER_PATH

// prefixer as the device runs it: the leases come from the connection
// manager's DHCPv6 configuration of wan0.
class PrefixerProcessTest : public ::testing::Test {
 protected:
  base::MessageLoop loop_;
  void SetUp() override {
    if (geteuid() != 0) AP_SKIP_WITHOUT_PRIVILEGE("needs root");
    // The namespace first, while the process has one thread.
    if (!node_.Create()) {
      AP_SKIP_WITHOUT_PRIVILEGE("no network namespace: " << node_.error());
    }
    ASSERT_TRUE(node_.AddInterfaces());
    ASSERT_TRUE(bus_daemon_.Start());
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    ASSERT_TRUE(
        aptest::StartFakes(&fakes_, bus_.get(), {aptest::FakePlovenix::kName}));
    control_ = std::make_unique<PlovenixControl>(bus_.get());
    ASSERT_TRUE(control_->AddWan("198.51.100.7", "198.51.100.1"));
    ASSERT_TRUE(control_->AddDhcpv6());
    ASSERT_TRUE(prefixer_.Start({AP_PREFIXER_PATH}));
  }

  void TearDown() override {
    if (prefixer_.IsRunning()) prefixer_.Terminate();
    if (bus_) bus_->ShutdownAndBlock();
    fakes_.Terminate();
    bus_daemon_.Stop();
  }

  // Announces |prefixes| and |addresses| until the kernel shows what
  // |done| waits for (prefixer misses reports sent before it watches).
  bool Report(const PlovenixControl::Dhcpv6Leases& prefixes,
              const PlovenixControl::Dhcpv6Leases& addresses,
              const std::function<bool()>& done) {
    for (int i = 0; i < 100; ++i) {
      if (!control_->SetDhcpv6DelegatedPrefixes(prefixes) ||
          !control_->SetDhcpv6Addresses(addresses)) {
        return false;
      }
      for (int j = 0; j < 5; ++j) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!prefixer_.IsRunning()) return false;
    }
    return false;
  }

  NodeNamespace node_;
  aptest::PrivateBus bus_daemon_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_;
  std::unique_ptr<PlovenixControl> control_;
  aptest::ChildProcess prefixer_;
};

TEST_F(PrefixerProcessTest, PutsTheConnectionManagersLeasesIntoTheKernel) {
  using Lease = PlovenixControl;
  ASSERT_TRUE(
      Report({Lease::MakeDhcpv6Lease("2001:db8:1::1", 64, 3600, 1800),
              // Expired: never added.
              Lease::MakeDhcpv6Lease("2001:db8:3::1", 64, -5, -5)},
             {Lease::MakeDhcpv6Lease("2001:db8::5", 128, 7200, 3600)}, [] {
               return KernelAddresses("br-lan").count("2001:db8:1::1/64") &&
                      KernelAddresses("wan0").count("2001:db8::5/128");
             }));
  auto lan = KernelAddresses("br-lan");
  EXPECT_NEAR(lan["2001:db8:1::1/64"].valid, 3600, 5);
  EXPECT_NEAR(lan["2001:db8:1::1/64"].preferred, 1800, 5);
  EXPECT_EQ(lan.count("2001:db8:3::1/64"), 0u);
  EXPECT_TRUE(lan["fe80::1/64"].permanent);
  auto wan = KernelAddresses("wan0");
  EXPECT_NEAR(wan["2001:db8::5/128"].valid, 7200, 5);
  EXPECT_NEAR(wan["2001:db8::5/128"].preferred, 3600, 5);

  // The delegation goes away; the WAN address stays.
  ASSERT_TRUE(Report(
      {}, {Lease::MakeDhcpv6Lease("2001:db8::5", 128, 7200, 3600)},
      [] { return KernelAddresses("br-lan").count("2001:db8:1::1/64") == 0; }));
  EXPECT_EQ(KernelAddresses("br-lan").count("fe80::1/64"), 1u);
  EXPECT_EQ(KernelAddresses("wan0").count("2001:db8::5/128"), 1u);
  EXPECT_EQ(Ipv4Addresses("br-lan"),
            std::vector<std::string>{"192.168.86.1/24"});
  EXPECT_EQ(Ipv4Addresses("wan0"), std::vector<std::string>{"198.51.100.7/24"});
  EXPECT_TRUE(prefixer_.IsRunning());
}

#endif  // AP_PREFIXER_PATH

}  // namespace
}  // namespace ap
}  // namespace quorvane
