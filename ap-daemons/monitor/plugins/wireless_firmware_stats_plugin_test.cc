// Firmware crash and reset events from the hourly readings of the debugfs
// counters, over fixture files in a temporary directory, on virtual time.

#include "ap-daemons/monitor/plugins/wireless_firmware_stats_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/monitor/test_monitor.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/test_message_loop.h"
#include "platform/metrics/metrics_library_mock.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::NiceMock;

class WirelessFirmwareStatsPluginTest : public ::testing::Test {
 protected:
  WirelessFirmwareStatsPluginTest() : debugfs_("fwstats") {}

  void SetUp() override {
    ON_CALL(metrics_, SendEnumToVIX(_, _, _))
        .WillByDefault([this](const std::string& name, int sample, int max) {
          samples_.push_back(name + "=" + std::to_string(sample) + "/" +
                             std::to_string(max));
          return true;
        });
    monitor_.set_metrics_library(&metrics_);
  }
  void TearDown() override {
    if (plugin_) plugin_->Stop();
  }

  void SetCounters(const std::string& phy, int crash, int warm, int cold) {
    const base::FilePath directory(debugfs_.path() + "/" + phy + "/ath10k");
    ASSERT_TRUE(base::CreateDirectory(directory));
    ASSERT_TRUE(base::WriteFile(
        directory / "fw_reset_stats",
        "fw_crash_counter\t\t" + std::to_string(crash) +
            "\nfw_warm_reset_counter\t\t" + std::to_string(warm) +
            "\nfw_cold_reset_counter\t\t" + std::to_string(cold) + "\n"));
  }
  void StartPlugin(bool auxiliary) {
    plugin_ = std::make_unique<WirelessFirmwareStatsPlugin>(auxiliary,
                                                            debugfs_.path());
    plugin_->Initialize(&monitor_);
    plugin_->Start();
  }
  // The samples of the next hourly reading.
  std::vector<std::string> NextHour() {
    samples_.clear();
    loop_.FastForwardBy(WirelessFirmwareStatsPlugin::kInterval);
    return samples_;
  }

  base::TestMessageLoop loop_;
  aptest::ScopedTempDir debugfs_;
  NiceMock<metrics::MetricsLibraryMock> metrics_;
  TestMonitor monitor_;
  std::vector<std::string> samples_;
  std::unique_ptr<WirelessFirmwareStatsPlugin> plugin_;
};

TEST_F(WirelessFirmwareStatsPluginTest, NewEventsOfTheHourPerRadio) {
  SetCounters("phy0", 3, 0, 1);
  SetCounters("phy1", 0, 0, 0);
  StartPlugin(/*auxiliary=*/false);
  // The first reading is the baseline.
  EXPECT_THAT(samples_, IsEmpty());
  EXPECT_THAT(NextHour(), IsEmpty());

  SetCounters("phy0", 5, 0, 1);
  SetCounters("phy1", 0, 1, 2);
  loop_.FastForwardBy(WirelessFirmwareStatsPlugin::kInterval -
                      base::TimeDelta::Seconds(1));
  EXPECT_THAT(samples_, IsEmpty());
  loop_.FastForwardBy(base::TimeDelta::Seconds(1));
  EXPECT_THAT(samples_, ElementsAre("AccessPoint.2400MhzRadio.=0/3",
                                    "AccessPoint.2400MhzRadio.=0/3",
                                    "AccessPoint.5000MhzRadio.=1/3",
                                    "AccessPoint.5000MhzRadio.=2/3",
                                    "AccessPoint.5000MhzRadio.=2/3"));

  // A driver reload restarts the counters: nothing for the counters that
  // fell, the others still count.
  SetCounters("phy0", 0, 0, 2);
  EXPECT_THAT(NextHour(), ElementsAre("AccessPoint.2400MhzRadio.=2/3"));
  EXPECT_THAT(NextHour(), IsEmpty());
}

TEST_F(WirelessFirmwareStatsPluginTest, TheAuxiliaryRadioOnlyWhenThereIsOne) {
  SetCounters("phy2", 0, 0, 0);
  StartPlugin(/*auxiliary=*/false);
  SetCounters("phy2", 4, 4, 4);
  EXPECT_THAT(NextHour(), IsEmpty());
  plugin_->Stop();

  StartPlugin(/*auxiliary=*/true);
  SetCounters("phy2", 5, 4, 4);
  EXPECT_THAT(NextHour(), ElementsAre("AccessPoint.AuxRadio.=0/3"));
}

TEST_F(WirelessFirmwareStatsPluginTest, AGapInTheReadingsStartsANewBaseline) {
  SetCounters("phy0", 1, 1, 1);
  StartPlugin(/*auxiliary=*/false);
  ASSERT_TRUE(base::WriteFile(
      base::FilePath(debugfs_.path() + "/phy0/ath10k/fw_reset_stats"),
      "garbage"));
  EXPECT_THAT(NextHour(), IsEmpty());
  SetCounters("phy0", 3, 3, 3);
  EXPECT_THAT(NextHour(), IsEmpty());
  SetCounters("phy0", 4, 3, 3);
  EXPECT_THAT(NextHour(), ElementsAre("AccessPoint.2400MhzRadio.=0/3"));
}

// A counter that jumps across most of its range is a driver reporting
// nonsense: it must not hold the monitor's loop for billions of samples.
TEST_F(WirelessFirmwareStatsPluginTest, AHugeJumpIsCapped) {
  SetCounters("phy1", -2147483647 - 1, 0, 0);
  StartPlugin(/*auxiliary=*/false);
  SetCounters("phy1", 2147483647, 0, 0);
  logging::ScopedLogCapture log;
  EXPECT_EQ(
      NextHour().size(),
      static_cast<size_t>(WirelessFirmwareStatsPlugin::kMaxEventsPerReading));
  EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING, "Firmware counter of "));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
