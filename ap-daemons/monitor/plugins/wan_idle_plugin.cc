#include "ap-daemons/monitor/plugins/wan_idle_plugin.h"

#include "ap-daemons/monitor/metrics_provider.h"
#include "ap-daemons/monitor/monitor.h"
#include "platform/base/clock.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/stavro/dbus/exported_property.h"

namespace quorvane {
namespace ap {

WanIdlePlugin::WanIdlePlugin(
    stavro::dbus_utils::ExportedProperty<bool>* wan_idle)
    : WanIdlePlugin(wan_idle, base::RootedPath(kUsagePath).string(),
                    base::DefaultClock()) {}

WanIdlePlugin::WanIdlePlugin(
    stavro::dbus_utils::ExportedProperty<bool>* wan_idle,
    const std::string& usage_path, base::Clock* clock)
    : PeriodicPlugin(kInterval),
      wan_idle_(wan_idle),
      clock_(clock),
      traffic_level_monitor_(usage_path, kBucketCount) {}

WanIdlePlugin::~WanIdlePlugin() = default;

void WanIdlePlugin::Run() {
  MetricsProvider* provider = monitor()->metrics_provider();
  const uint64_t total = provider ? provider->GetTotalBytes() : 0;
  if (last_total_bytes_ == kNoTotal) {
    // A baseline only: the property keeps what it said.
    LOG(INFO) << "WAN is initially idle";
    last_total_bytes_ = total;
    return;
  }
  const uint64_t delta = total - last_total_bytes_;
  last_total_bytes_ = total;

  traffic_level_monitor_.AddSample(clock_->Now(), delta);
  const bool idle = traffic_level_monitor_.IsTrafficLow(delta);
  // The property announces a change only when its value changes.
  wan_idle_->SetValue(idle);
  if (idle_ != idle) {
    LOG(INFO) << "WAN is now " << (idle ? "idle: " : "active: ") << delta
              << " bytes";
    idle_ = idle;
  }
}

}  // namespace ap
}  // namespace quorvane
