#include "ap/nameward/dhcp.h"

#include <gtest/gtest.h>

#include <fstream>

#include "ap/syslog/log.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace nameward {
namespace {

TEST(CheckMappingTest, AcceptsOneLabelOrLanNamesOnly) {
  struct Case {
    std::string host;
    std::string address;
    std::optional<std::string> name;
    std::string log;
  } cases[] = {
      {"laptop", "192.168.86.23", "laptop.lan", ""},
      {"Laptop", "192.168.86.23", "laptop.lan", ""},
      {"laptop.lan", "192.168.86.23", "laptop.lan", ""},
      {"laptop.home", "192.168.86.23", std::nullopt,
       "Invalid hostname. Too many labels: \"laptop.home\""},
      {"a.b.lan", "192.168.86.23", std::nullopt, "Too many labels"},
      {"", "192.168.86.23", std::nullopt, "Hostname was empty."},
      {"laptop", "", std::nullopt, "IP in lease was nil."},
  };
  for (const Case& c : cases) {
    syslog::LogCapture log;
    EXPECT_EQ(CheckMapping(c.host, c.address, "aa:bb:cc:dd:ee:ff"), c.name)
        << c.host;
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Contains(c.log)) << c.host;
    }
  }
  syslog::LogCapture log;
  EXPECT_EQ(CheckMapping("tv", "192.168.86.9", "not-a-mac"), "tv.lan");
  EXPECT_TRUE(log.Contains("Error parsing MAC: \"not-a-mac\""));
}

TEST(MonitorTest, TablesStayConsistentAcrossRenewalsAndConflicts) {
  Monitor monitor("/nonexistent");
  monitor.ModifyLanEntry("laptop.lan", "192.168.86.23", "aa:aa:aa:aa:aa:01");
  // Renewal with a new address: the old reverse entry goes.
  monitor.ModifyLanEntry("laptop.lan", "192.168.86.24", "aa:aa:aa:aa:aa:01");
  EXPECT_EQ(monitor.GetIp("laptop"), "192.168.86.24");
  EXPECT_EQ(monitor.GetName("192.168.86.23"), std::nullopt);
  EXPECT_EQ(monitor.GetName("192.168.86.24"), "laptop.lan");
  // Another client takes the name: the first one's entries go.
  monitor.ModifyLanEntry("laptop.lan", "192.168.86.30", "aa:aa:aa:aa:aa:02");
  EXPECT_EQ(monitor.GetName("192.168.86.24"), std::nullopt);
  EXPECT_EQ(monitor.lease_count(), 1u);
  // Names are case-insensitive, with or without the lan label.
  EXPECT_EQ(monitor.GetIp("LAPTOP.Lan"), "192.168.86.30");
  EXPECT_EQ(monitor.GetIp("Laptop"), "192.168.86.30");

  syslog::LogCapture log;
  monitor.DeleteLanEntry("laptop.lan", "192.168.86.30", "aa:aa:aa:aa:aa:01");
  EXPECT_TRUE(log.Contains("Invalid deletion of DHCP entry."));
  EXPECT_EQ(monitor.GetIp("laptop"), "192.168.86.30");
  monitor.DeleteLanEntry("laptop.lan", "192.168.86.30", "aa:aa:aa:aa:aa:02");
  EXPECT_EQ(monitor.GetIp("laptop"), std::nullopt);
  EXPECT_EQ(monitor.lease_count(), 0u);
}

TEST(MonitorTest, SpecialNamesWinAndReverseGivesTheLastName) {
  Monitor monitor("/nonexistent");
  monitor.ModifyLanEntry("router.lan", "192.168.86.50", "aa:aa:aa:aa:aa:01");
  monitor.ModifySpecialEntry("router.lan", "192.168.86.1");
  monitor.ModifySpecialEntry("other.lan", "192.168.86.1");
  EXPECT_EQ(monitor.GetIp("router.lan"), "192.168.86.1");
  EXPECT_EQ(monitor.GetName("192.168.86.1"), "other.lan");
  monitor.DeleteSpecialEntry("router.lan", "192.168.86.1");
  EXPECT_EQ(monitor.GetIp("router.lan"), "192.168.86.50");
}

// The device's names move with the LAN address: the old address must not
// keep answering reverse lookups with them.
TEST(MonitorTest, MovingSpecialNamesDropsTheOldReverseName) {
  Monitor monitor("/nonexistent");
  monitor.ModifyLanEntry("tablet.lan", "192.168.86.1", "aa:aa:aa:aa:aa:01");
  for (const char* address : {"192.168.86.1", "10.0.0.1"}) {
    monitor.ModifySpecialEntry("router.lan", address);
    monitor.ModifySpecialEntry("other.lan", address);
  }
  EXPECT_EQ(monitor.GetName("10.0.0.1"), "other.lan");
  // The old address falls through to the leases.
  EXPECT_EQ(monitor.GetName("192.168.86.1"), "tablet.lan");
  // Moving one of two names leaves the other's reverse name alone.
  monitor.ModifySpecialEntry("router.lan", "10.0.0.2");
  EXPECT_EQ(monitor.GetName("10.0.0.1"), "other.lan");
  EXPECT_EQ(monitor.GetName("10.0.0.2"), "router.lan");
}

TEST(MonitorTest, ReadsTheLeaseFileAndToleratesItsAbsence) {
  aptest::ScopedTempDir dir;
  const std::string path = dir.path() + "/dnsmasq.leases";
  Monitor monitor(path);
  // dnsmasq writes the file on its first lease: none yet is no error.
  EXPECT_FALSE(monitor.ReadLeaseFile(path));
  EXPECT_EQ(monitor.lease_count(), 0u);

  std::ofstream(path)
      << "1700000000 AA:BB:CC:DD:EE:01 192.168.86.23 laptop 01:aa\n"
         "1700000000 aa:bb:cc:dd:ee:02 192.168.86.24 * *\n"
         "garbage\n"
         "1700000000 aa:bb:cc:dd:ee:03 192.168.86.25 phone.lan *\n"
         "1700000000 aa:bb:cc:dd:ee:03 192.168.86.26 phone *\n";
  EXPECT_FALSE(monitor.ReadLeaseFile(path));
  EXPECT_EQ(monitor.GetIp("laptop.lan"), "192.168.86.23");
  EXPECT_EQ(monitor.GetName("192.168.86.23"), "laptop.lan");
  // The later line of a MAC wins; the nameless client is skipped.
  EXPECT_EQ(monitor.GetIp("phone.lan"), "192.168.86.26");
  EXPECT_EQ(monitor.lease_count(), 2u);

  // Other read errors stay errors.
  EXPECT_TRUE(monitor.ReadLeaseFile(dir.path() + "/dnsmasq.leases/x"));
}

}  // namespace
}  // namespace nameward
}  // namespace ap
}  // namespace quorvane
