#include "ap-daemons/monitor/periodic_plugin.h"

#include "platform/base/message_loop.h"

namespace quorvane {
namespace ap {

PeriodicPlugin::PeriodicPlugin(base::TimeDelta interval)
    : interval_(interval) {}

PeriodicPlugin::~PeriodicPlugin() = default;

void PeriodicPlugin::Start() {
  OnPeriodicStart();
  // The cancelable task is the only way a posted pass reaches this plugin,
  // so Stop (or this reset) leaves earlier copies with nothing to run.
  periodic_task_.Reset([this]() { PostDelayedTask(); });
  PostDelayedTask();
}

void PeriodicPlugin::Stop() { periodic_task_.Cancel(); }

void PeriodicPlugin::PostDelayedTask() {
  base::MessageLoop::current()->PostDelayedTask(periodic_task_.callback(),
                                                interval_);
  Run();
}

}  // namespace ap
}  // namespace quorvane
