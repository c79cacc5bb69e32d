// The taxonomy upload on virtual time: what each 12-hour run records from
// the station map.

#include "ap-daemons/monitor/plugins/taxonomy_plugin.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/external/signatures.pb.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap-daemons/monitor/test_monitor.h"
#include "ap/common/encoding.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/test_message_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using tolvane::tallyrum::taxonomy::TaxonomySignatures;

class TaxonomyPluginTest : public ::testing::Test {
 protected:
  TaxonomyPluginTest() : dir_("taxonomy") {
    map_ = CreateTestStationMap(&monitor_, dir_.path(), loop_.test_clock());
    monitor_.set_station_map(map_.get());
  }
  ~TaxonomyPluginTest() override {
    if (plugin_) plugin_->Stop();
  }

  void StartPlugin() {
    plugin_ = std::make_unique<TaxonomyPlugin>();
    plugin_->Initialize(&monitor_);
    plugin_->Start();
  }
  Station* AddRecord(const std::string& mac, const std::string& dhcp,
                     const std::string& wifi) {
    Station* record = map_->FindOrAddStation(MacAddress(mac));
    if (!dhcp.empty()) record->set_dhcp_options(dhcp);
    if (!wifi.empty()) record->set_hostapd_taxonomy(wifi);
    return record;
  }
  TaxonomySignatures Upload(size_t index) {
    TaxonomySignatures message;
    EXPECT_LT(index, monitor_.uploads().size());
    if (index >= monitor_.uploads().size()) return message;
    const TestMonitor::Upload& upload = monitor_.uploads()[index];
    EXPECT_EQ(upload.method, "RecordStructuredData");
    EXPECT_EQ(upload.type_url,
              "type.salvetto.com/tolvane.tallyrum.taxonomy.TaxonomySignatures");
    EXPECT_TRUE(message.ParseFromString(upload.serialized));
    return message;
  }
  std::string Id(const std::string& mac) {
    std::string id;
    EXPECT_TRUE(map_->GetStationId(MacAddress(mac), &id));
    return id;
  }

  base::TestMessageLoop loop_;
  aptest::ScopedTempDir dir_;
  TestMonitor monitor_;
  std::unique_ptr<MutableStationMap> map_;
  std::unique_ptr<TaxonomyPlugin> plugin_;
};

TEST_F(TaxonomyPluginTest, EmptyUploadAtStartThenEveryTwelveHours) {
  AddRecord("020000000001", "", "");
  StartPlugin();
  ASSERT_EQ(monitor_.uploads().size(), 1u);
  EXPECT_TRUE(monitor_.uploads()[0].serialized.empty());
  EXPECT_EQ(Upload(0).devices_size(), 0);

  AddRecord("020000000002", "", "wifi4|probe:0");
  loop_.FastForwardBy(TaxonomyPlugin::kInterval - base::TimeDelta::Seconds(1));
  EXPECT_EQ(monitor_.uploads().size(), 1u);
  loop_.FastForwardBy(base::TimeDelta::Seconds(1));
  ASSERT_EQ(monitor_.uploads().size(), 2u);
  EXPECT_EQ(Upload(1).devices_size(), 1);
  loop_.FastForwardBy(TaxonomyPlugin::kInterval);
  EXPECT_EQ(monitor_.uploads().size(), 3u);
}

TEST_F(TaxonomyPluginTest, DevicesInAddressOrderDhcpBeforeWifi) {
  // Added out of order; records of every age count.
  AddRecord("0a0000000003", "1,3,6,15", "wifi4|probe:0,1|assoc:0,1");
  Station* old = AddRecord("020000000001", "", "wifi4|probe:0");
  old->set_last_seen_seconds_since_epoch(1);
  AddRecord("050000000002", "1,3,6,12,15,28,42", "");
  AddRecord("060000000004", "", "");
  StartPlugin();

  const TaxonomySignatures message = Upload(0);
  ASSERT_EQ(message.devices_size(), 3);
  const struct {
    std::string mac;
    std::vector<std::pair<std::string, std::string>> signatures;
  } kExpected[] = {
      {"020000000001", {{"wifi", "wifi4|probe:0"}}},
      {"050000000002", {{"dhcp", "1,3,6,12,15,28,42"}}},
      {"0a0000000003",
       {{"dhcp", "1,3,6,15"}, {"wifi", "wifi4|probe:0,1|assoc:0,1"}}},
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(kExpected[i].mac);
    const auto& device = message.devices(i);
    EXPECT_EQ(device.shmac(), Id(kExpected[i].mac));
    ASSERT_EQ(device.signatures_size(),
              static_cast<int>(kExpected[i].signatures.size()));
    for (int j = 0; j < device.signatures_size(); ++j) {
      const auto& [type, text] = kExpected[i].signatures[j];
      EXPECT_EQ(device.signatures(j).signature_type(), type);
      EXPECT_EQ(device.signatures(j).signature(), text);
      EXPECT_EQ(device.signatures(j).signature_hash(), Sha256HexString(text));
    }
  }
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
