#include "ap/common/dhcp_lease_monitor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/test_message_loop.h"

namespace quorvane {
namespace ap {
namespace {

// A lease as text: MAC (12 digits), address, host name, options.
struct Lease {
  std::string mac;
  std::string ip;
  std::string hostname;
  std::string options;
  bool operator==(const Lease& o) const {
    return mac == o.mac && ip == o.ip && hostname == o.hostname &&
           options == o.options;
  }
};

std::ostream& operator<<(std::ostream& os, const Lease& l) {
  return os << "{" << l.mac << " " << l.ip << " '" << l.hostname << "' '"
            << l.options << "'}";
}

std::vector<Lease> ToLeases(const std::vector<DhcpLeaseEntry>& entries) {
  std::vector<Lease> leases;
  for (const DhcpLeaseEntry& entry : entries) {
    EXPECT_EQ(kestro::IPAddress::kFamilyIPv4, entry.ip_address.family());
    leases.push_back({entry.mac_address.ToHexString(),
                      entry.ip_address.ToString(), entry.hostname,
                      entry.dhcp_options});
  }
  return leases;
}

struct ParseCase {
  const char* name;
  std::string contents;
  bool result;
  std::vector<Lease> leases;
};

TEST(DhcpLeaseParseTest, Table) {
  const std::string kGood =
      "1700000000 0a:1b:2c:3d:4e:5f 192.168.86.20 laptop 01:0a:1b:2c:3d:4e:5f "
      "1,3,6,15\n";
  const Lease kGoodLease{"0a1b2c3d4e5f", "192.168.86.20", "laptop", "1,3,6,15"};
  const ParseCase kCases[] = {
      {"empty", "", true, {}},
      {"one lease", kGood, true, {kGoodLease}},
      {"stars leave host name and options empty",
       "0 00:11:22:33:44:55 10.0.0.2 * * *\n",
       true,
       {{"001122334455", "10.0.0.2", "", ""}}},
      {"infinite lease and other MAC forms, no final line feed",
       "0 AA-BB-CC-DD-EE-FF 10.0.0.3 phone ff:00 1,3\n"
       "0 aabbccddee01 10.0.0.4 tv * 6",
       true,
       {{"aabbccddeeff", "10.0.0.3", "phone", "1,3"},
        {"aabbccddee01", "10.0.0.4", "tv", "6"}}},
      {"first and fifth fields never matter",
       "garbage 00:11:22:33:44:55 10.0.0.2 h anything o\n",
       true,
       {{"001122334455", "10.0.0.2", "h", "o"}}},
      {"surrounding white space is trimmed",
       "\t0 00:11:22:33:44:55 10.0.0.2 h * o  \r\n",
       true,
       {{"001122334455", "10.0.0.2", "h", "o"}}},
      {"foreign lines are skipped",
       "duid 00:01:00:01:2a:2b:2c:2d:00:11:22:33:44:55\n"
       "\n"
       "0 1234 2001:db8::5 ipv6host 00:01:00:01\n"
       "0 00:11:22:33:44:55 10.0.0.2 five fields\n"
       "0  00:11:22:33:44:55 10.0.0.2 h * o\n"
       "0 00:11:22:33:44:55 10.0.0.2 h * o extra\n" +
           kGood,
       true,
       {kGoodLease}},
      {"address with three numbers is skipped, later leases kept",
       kGood + "0 00:11:22:33:44:55 10.0.2 h * o\n" + kGood,
       false,
       {kGoodLease, kGoodLease}},
      {"IPv6 address in a six-field line is skipped",
       "0 00:11:22:33:44:55 2001:db8::5 h * o\n" + kGood,
       false,
       {kGoodLease}},
      {"MAC with a hardware-type prefix is skipped",
       kGood + "0 01:00:11:22:33:44:55 10.0.0.2 h * o\n",
       false,
       {kGoodLease}},
      {"MAC that is not hexadecimal is skipped",
       "0 zz:11:22:33:44:55 10.0.0.2 h * o\n",
       false,
       {}},
  };
  for (const ParseCase& c : kCases) {
    std::vector<DhcpLeaseEntry> entries;
    EXPECT_EQ(c.result, DhcpLeaseMonitor::ParseLeases(c.contents, &entries))
        << c.name;
    EXPECT_EQ(c.leases, ToLeases(entries)) << c.name;
  }
}

TEST(DhcpLeaseParseTest, AppendsToTheList) {
  std::vector<DhcpLeaseEntry> entries(1);
  ASSERT_TRUE(DhcpLeaseMonitor::ParseLeases(
      "0 00:11:22:33:44:55 10.0.0.2 h * o\n", &entries));
  EXPECT_EQ(2u, entries.size());
}

class DhcpLeaseMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
    lease_file_ = (temp_dir_.GetPath() / "dnsmasq.leases").string();
  }

  void StartMonitor() {
    monitor_ = std::make_unique<DhcpLeaseMonitor>(
        [this](const std::vector<DhcpLeaseEntry>& entries) {
          deliveries_.push_back(ToLeases(entries));
        },
        lease_file_);
  }

  static std::string Line(int n) {
    return "0 00:11:22:33:44:0" + std::to_string(n) + " 10.0.0." +
           std::to_string(n) + " host" + std::to_string(n) + " * *\n";
  }
  static Lease LeaseFor(int n) {
    return {"00112233440" + std::to_string(n), "10.0.0." + std::to_string(n),
            "host" + std::to_string(n), ""};
  }

  base::TestMessageLoop loop_;
  base::ScopedTempDir temp_dir_;
  std::string lease_file_;
  std::unique_ptr<DhcpLeaseMonitor> monitor_;
  std::vector<std::vector<Lease>> deliveries_;
};

TEST_F(DhcpLeaseMonitorTest, FirstListShortlyAfterStart) {
  ASSERT_TRUE(base::WriteFile(lease_file_, Line(1)));
  StartMonitor();
  loop_.FastForwardBy(base::TimeDelta::Milliseconds(99));
  EXPECT_TRUE(deliveries_.empty());
  loop_.FastForwardBy(base::TimeDelta::Milliseconds(1));
  ASSERT_EQ(1u, deliveries_.size());
  EXPECT_EQ(std::vector<Lease>{LeaseFor(1)}, deliveries_[0]);
  loop_.FastForwardBy(base::TimeDelta::Seconds(10));
  EXPECT_EQ(1u, deliveries_.size());
}

TEST_F(DhcpLeaseMonitorTest, MissingFileGivesAnEmptyListThenTheCreatedOne) {
  StartMonitor();
  loop_.FastForwardBy(base::TimeDelta::Milliseconds(100));
  ASSERT_EQ(1u, deliveries_.size());
  EXPECT_TRUE(deliveries_[0].empty());

  ASSERT_TRUE(base::WriteFile(lease_file_, Line(1) + Line(2)));
  loop_.FastForwardBy(base::TimeDelta::Milliseconds(100));
  ASSERT_EQ(2u, deliveries_.size());
  EXPECT_EQ((std::vector<Lease>{LeaseFor(1), LeaseFor(2)}), deliveries_[1]);
}

// A burst of writes gives one delivery, 100 ms after the last, holding the
// complete list of the last content.
TEST_F(DhcpLeaseMonitorTest, BurstGivesOneCompleteDelivery) {
  ASSERT_TRUE(base::WriteFile(lease_file_, ""));
  StartMonitor();
  loop_.FastForwardBy(base::TimeDelta::Milliseconds(100));
  ASSERT_EQ(1u, deliveries_.size());

  std::string contents;
  for (int i = 1; i <= 9; ++i) {
    contents += Line(i);
    ASSERT_TRUE(base::WriteFile(lease_file_, contents));
    loop_.FastForwardBy(base::TimeDelta::Milliseconds(5));
  }
  // dnsmasq drops a lease: the list shrinks, it is not a difference.
  contents = Line(2) + Line(9);
  ASSERT_TRUE(base::WriteFile(lease_file_, contents));
  loop_.FastForwardBy(base::TimeDelta::Milliseconds(99));
  EXPECT_EQ(1u, deliveries_.size());
  loop_.FastForwardBy(base::TimeDelta::Milliseconds(1));
  ASSERT_EQ(2u, deliveries_.size());
  EXPECT_EQ((std::vector<Lease>{LeaseFor(2), LeaseFor(9)}), deliveries_[1]);
}

TEST_F(DhcpLeaseMonitorTest, BadLineHidesNoOtherLease) {
  ASSERT_TRUE(base::WriteFile(
      lease_file_, Line(1) + "0 00:11:22:33:44:55 10.0.2 h * o\n" + Line(2)));
  StartMonitor();
  loop_.FastForwardBy(base::TimeDelta::Milliseconds(100));
  ASSERT_EQ(1u, deliveries_.size());
  EXPECT_EQ((std::vector<Lease>{LeaseFor(1), LeaseFor(2)}), deliveries_[0]);
}

TEST_F(DhcpLeaseMonitorTest, DestroyedMonitorDeliversNothing) {
  ASSERT_TRUE(base::WriteFile(lease_file_, Line(1)));
  StartMonitor();
  monitor_.reset();  // Before the first read ran.
  loop_.FastForwardBy(base::TimeDelta::Seconds(1));

  StartMonitor();
  loop_.FastForwardBy(base::TimeDelta::Milliseconds(50));
  monitor_.reset();  // Between read and delivery.
  ASSERT_TRUE(base::AppendToFile(lease_file_, Line(2)));
  loop_.FastForwardBy(base::TimeDelta::Seconds(1));
  EXPECT_TRUE(deliveries_.empty());
}

TEST(DhcpLeaseGetLeasesTest, ReadsTheFileUnderTheFilesystemRoot) {
  base::ScopedTempDir root;
  ASSERT_TRUE(root.CreateUniqueTempDir());
  setenv(base::kFilesystemRootVariable, root.GetPath().c_str(), 1);
  std::vector<DhcpLeaseEntry> entries;
  EXPECT_FALSE(DhcpLeaseMonitor::GetLeases(&entries));

  const base::FilePath file =
      base::RootedPath(DhcpLeaseMonitor::kLeaseFilePath);
  ASSERT_TRUE(base::CreateDirectory(file.parent_path()));
  ASSERT_TRUE(
      base::WriteFile(file, "0 00:11:22:33:44:55 10.0.0.2 nas * 1,3\n"));
  EXPECT_TRUE(DhcpLeaseMonitor::GetLeases(&entries));
  unsetenv(base::kFilesystemRootVariable);
  EXPECT_EQ((std::vector<Lease>{{"001122334455", "10.0.0.2", "nas", "1,3"}}),
            ToLeases(entries));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
