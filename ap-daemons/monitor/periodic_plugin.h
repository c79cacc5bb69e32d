// A plugin that does one pass of work at start and then every interval.
// The next pass is posted before the current one runs, so passes are one
// interval apart from start to start however long a pass takes.

#ifndef AP_DAEMONS_MONITOR_PERIODIC_PLUGIN_H_
#define AP_DAEMONS_MONITOR_PERIODIC_PLUGIN_H_

#include "ap-daemons/monitor/plugin.h"
#include "platform/base/cancelable_callback.h"
#include "platform/base/time.h"

namespace quorvane {
namespace ap {

class PeriodicPlugin : public Plugin {
 public:
  explicit PeriodicPlugin(base::TimeDelta interval);
  ~PeriodicPlugin() override;

  // OnPeriodicStart, then a first Run at once. A second Start without Stop
  // replaces the schedule: only the newest chain of passes continues.
  void Start() override;
  // A pass already posted does nothing when it falls due.
  void Stop() override;

 protected:
  // One pass of the plugin's work.
  virtual void Run() = 0;
  // At the beginning of every Start, before the first Run (plugins that
  // take cloud commands register them here).
  virtual void OnPeriodicStart() {}

  base::TimeDelta interval() const { return interval_; }

 private:
  // Posts the next pass, then runs this one.
  void PostDelayedTask();

  const base::TimeDelta interval_;
  base::CancelableClosure periodic_task_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PERIODIC_PLUGIN_H_
