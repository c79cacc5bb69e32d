// DHCP host names, option texts and addresses copied from the lease file
// into the station records: the real lease monitor follows a file in a
// temporary directory, the real station map keeps the records.

#include "ap-daemons/monitor/plugins/dhcp_hostname_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap-daemons/monitor/test_monitor.h"
#include "ap/common/dhcp_lease_monitor.h"
#include "ap/common/mac_address.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/file_util.h"
#include "platform/base/test_message_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using ::testing::ElementsAre;

class DhcpHostnamePluginTest : public ::testing::Test {
 protected:
  DhcpHostnamePluginTest() : dir_("dhcpname") {
    map_ = CreateTestStationMap(&monitor_, dir_.path(), loop_.test_clock());
    monitor_.set_station_map(map_.get());
  }
  ~DhcpHostnamePluginTest() override {
    if (plugin_) plugin_->Stop();
  }

  std::string LeasePath() const { return dir_.path() + "/dnsmasq.leases"; }
  void WriteLeases(const std::string& contents) {
    ASSERT_TRUE(base::WriteFile(base::FilePath(LeasePath()), contents));
    loop_.RunUntilIdle();
    loop_.FastForwardBy(DhcpLeaseMonitor::kDeliveryDelay);
  }
  void StartPlugin() {
    plugin_ = std::make_unique<DhcpHostnamePlugin>(LeasePath());
    plugin_->Initialize(&monitor_);
    plugin_->Start();
    loop_.RunUntilIdle();
    loop_.FastForwardBy(DhcpLeaseMonitor::kDeliveryDelay);
  }
  const Station* Record(const std::string& mac) {
    return map_->FindStation(MacAddress(mac));
  }

  base::TestMessageLoop loop_;
  aptest::ScopedTempDir dir_;
  TestMonitor monitor_;
  std::unique_ptr<MutableStationMap> map_;
  std::unique_ptr<DhcpHostnamePlugin> plugin_;
};

TEST_F(DhcpHostnamePluginTest, LeaseFileFillsTheRecords) {
  WriteLeases(
      "1797500000 0a:1b:2c:3d:4e:5f 192.168.86.20 pixel 01:0a 1,3,6,15\n");
  StartPlugin();
  const Station* phone = Record("0a1b2c3d4e5f");
  ASSERT_NE(phone, nullptr);
  EXPECT_EQ(phone->dhcp_hostname(), "pixel");
  EXPECT_EQ(phone->dhcp_options(), "1,3,6,15");
  EXPECT_THAT(phone->ip_addresses(), ElementsAre("192.168.86.20"));

  // The file is rewritten: "*" keeps the earlier name and options, a new
  // address replaces every address the record had, and two lines for one
  // client leave the later one's address and name.
  WriteLeases(
      "1797500100 0a:1b:2c:3d:4e:5f 192.168.86.21 * 01:0a *\n"
      "1797500100 02:00:00:00:00:01 192.168.86.30 laptop 01:0b *\n"
      "1797500100 02:00:00:00:00:01 192.168.86.31 laptop2 01:0b *\n");
  EXPECT_EQ(phone->dhcp_hostname(), "pixel");
  EXPECT_EQ(phone->dhcp_options(), "1,3,6,15");
  EXPECT_THAT(phone->ip_addresses(), ElementsAre("192.168.86.21"));
  const Station* laptop = Record("020000000001");
  ASSERT_NE(laptop, nullptr);
  EXPECT_EQ(laptop->dhcp_hostname(), "laptop2");
  EXPECT_FALSE(laptop->has_dhcp_options());
  EXPECT_THAT(laptop->ip_addresses(), ElementsAre("192.168.86.31"));

  // Saved with the station map's next save.
  loop_.FastForwardBy(MutableStationMap::kSyncDelay);
  std::string contents;
  ASSERT_TRUE(base::ReadFileToString(
      base::FilePath(dir_.path() + "/station_map"), &contents));
  StationList saved;
  ASSERT_TRUE(saved.ParseFromString(contents));
  EXPECT_EQ(saved.station_size(), 2);
}

TEST_F(DhcpHostnamePluginTest, CurrentAddressFirstKeepsTheOthers) {
  Station* record = map_->FindOrAddStation(MacAddress("0a1b2c3d4e5f"));
  record->add_ip_addresses("192.168.86.20");
  record->add_ip_addresses("192.168.86.99");
  WriteLeases("1 0a:1b:2c:3d:4e:5f 192.168.86.20 * * *\n");
  StartPlugin();
  EXPECT_THAT(record->ip_addresses(),
              ElementsAre("192.168.86.20", "192.168.86.99"));
  EXPECT_FALSE(record->has_dhcp_hostname());
}

TEST_F(DhcpHostnamePluginTest, BadLinesHideNoOtherLease) {
  // Foreign lines and a client of another hardware type are skipped; the
  // leases before and after them are recorded.
  WriteLeases(
      "duid 00:01:00:01\n"
      "1 0a:1b:2c:3d:4e:5f 192.168.86.20 pixel * *\n"
      "1 20:0a:1b:2c:3d:4e:5f 192.168.86.40 ib * *\n"
      "1 02:00:00:00:00:01 192.168.86.41 laptop * *\n");
  StartPlugin();
  ASSERT_NE(Record("0a1b2c3d4e5f"), nullptr);
  EXPECT_EQ(Record("0a1b2c3d4e5f")->dhcp_hostname(), "pixel");
  ASSERT_NE(Record("020000000001"), nullptr);
  EXPECT_EQ(Record("020000000001")->dhcp_hostname(), "laptop");
  EXPECT_THAT(Record("020000000001")->ip_addresses(),
              ElementsAre("192.168.86.41"));
}

TEST_F(DhcpHostnamePluginTest, NoRecordsAfterStop) {
  StartPlugin();
  plugin_->Stop();
  WriteLeases("1 0a:1b:2c:3d:4e:5f 192.168.86.20 pixel * *\n");
  EXPECT_EQ(Record("0a1b2c3d4e5f"), nullptr);
  // A restart reads the file again.
  plugin_->Start();
  loop_.RunUntilIdle();
  loop_.FastForwardBy(DhcpLeaseMonitor::kDeliveryDelay);
  EXPECT_NE(Record("0a1b2c3d4e5f"), nullptr);
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
