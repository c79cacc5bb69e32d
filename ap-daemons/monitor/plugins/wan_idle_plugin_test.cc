// The WAN idle decision on virtual time: a scripted total from the traffic
// counters, the usage file in a temporary directory and the real WanIdle
// property, whose change notifications are what the bus would carry.

#include "ap-daemons/monitor/plugins/wan_idle_plugin.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ap-daemons/monitor/metrics_provider.h"
#include "ap-daemons/monitor/test_monitor.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/test_message_loop.h"
#include "platform/stavro/dbus/exported_property.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

class WanIdlePluginTest : public ::testing::Test {
 protected:
  WanIdlePluginTest() : dir_("wanidle") {
    // Starts at 10:07 UTC; runs at 10:22 (bucket 41), 10:37 (42), ...
    loop_.test_clock()->SetNow(base::Time::FromTimeT(1797501600 + 7 * 60));
    monitor_.set_metrics_provider(&provider_);
    wan_idle_.SetValue(false);
    wan_idle_.SetUpdateCallback(
        [this](const stavro::dbus_utils::ExportedPropertyBase*) {
          ++notifications_;
        });
  }

  std::string UsagePath() const { return dir_.path() + "/wan_idle_usage"; }
  void StartPlugin() {
    plugin_ = std::make_unique<WanIdlePlugin>(&wan_idle_, UsagePath(),
                                              loop_.test_clock());
    plugin_->Initialize(&monitor_);
    plugin_->Start();
  }
  // The next run, |bytes| after the previous one.
  void NextRun(uint64_t bytes) {
    provider_.total += bytes;
    loop_.FastForwardBy(WanIdlePlugin::kInterval);
  }
  UsageIntervals Usage() {
    std::string contents;
    base::ReadFileToString(base::FilePath(UsagePath()), &contents);
    UsageIntervals usage;
    usage.ParseFromString(contents);
    return usage;
  }

  base::TestMessageLoop loop_;
  aptest::ScopedTempDir dir_;
  TestMonitor monitor_;
  ScriptedMetricsProvider provider_;
  stavro::dbus_utils::ExportedProperty<bool> wan_idle_;
  int notifications_ = 0;
  std::unique_ptr<WanIdlePlugin> plugin_;
};

TEST_F(WanIdlePluginTest, FirstRunTakesABaselineAndTheSecondDecides) {
  provider_.total = 5000;
  logging::ScopedLogCapture log;
  StartPlugin();
  EXPECT_TRUE(log.Contains(logging::LOGGING_INFO, "WAN is initially idle"));
  EXPECT_FALSE(wan_idle_.value());
  EXPECT_EQ(notifications_, 0);
  EXPECT_FALSE(base::PathExists(base::FilePath(UsagePath())));

  // A fresh file: 95 buckets without history, so idle.
  NextRun(1234);
  EXPECT_TRUE(wan_idle_.value());
  EXPECT_EQ(notifications_, 1);
  EXPECT_FALSE(log.Contains("WAN is now"));
  const UsageIntervals usage = Usage();
  ASSERT_EQ(usage.total_bytes_size(), 96);
  EXPECT_EQ(usage.total_bytes(41), 1234u);  // 10:22

  // The same decision again: no signal, no line.
  NextRun(10);
  EXPECT_EQ(notifications_, 1);
  EXPECT_FALSE(log.Contains("WAN is now"));
  EXPECT_EQ(Usage().total_bytes(42), 10u);
}

TEST_F(WanIdlePluginTest, IdleBelowTwiceTheQuietestQuarterHour) {
  UsageIntervals usage;
  for (int i = 0; i < 96; ++i) usage.add_total_bytes(1000000);
  ASSERT_TRUE(
      base::WriteFile(base::FilePath(UsagePath()), usage.SerializeAsString()));
  StartPlugin();

  logging::ScopedLogCapture log;
  NextRun(1999999);
  EXPECT_TRUE(wan_idle_.value());
  EXPECT_EQ(Usage().total_bytes(41), 1499999u);
  EXPECT_EQ(notifications_, 1);

  NextRun(2000000);
  EXPECT_FALSE(wan_idle_.value());
  EXPECT_EQ(notifications_, 2);
  EXPECT_TRUE(
      log.Contains(logging::LOGGING_INFO, "WAN is now active: 2000000 bytes"));

  // A new plugin (a restarted set) keeps the 96 averages.
  plugin_->Stop();
  StartPlugin();
  NextRun(0);
  EXPECT_EQ(Usage().total_bytes_size(), 96);
  EXPECT_EQ(Usage().total_bytes(41), 1499999u);
  EXPECT_EQ(Usage().total_bytes(42), 1500000u);
  EXPECT_EQ(Usage().total_bytes(43), 500000u);
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
