// The base of every observation the monitor makes. The plugin set creates
// a plugin, hands it the monitor interface once (Initialize), starts it,
// and later stops and destroys it; a stopped plugin is never started again
// by the set, which makes a new one instead.

#ifndef AP_DAEMONS_MONITOR_PLUGIN_H_
#define AP_DAEMONS_MONITOR_PLUGIN_H_

namespace quorvane {
namespace ap {

class Monitor;

class Plugin {
 public:
  Plugin() = default;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;
  virtual ~Plugin() = default;

  // Once, right before the first Start; a second call is a programming
  // error.
  void Initialize(Monitor* monitor);

  // Begin and end the plugin's work: timers, handlers, sockets, cloud
  // commands. Stop always runs before destruction.
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // Every 24 hours, from the daemon's daily timer.
  virtual void ReportDailyMetrics() {}

 protected:
  // The monitor interface; using it before Initialize is a programming
  // error.
  Monitor* monitor() const;

 private:
  Monitor* monitor_ = nullptr;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGIN_H_
