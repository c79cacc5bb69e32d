#include "ap-daemons/monitor/plugin.h"

#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

void Plugin::Initialize(Monitor* monitor) {
  CHECK(!monitor_) << "Initialize called twice";
  monitor_ = monitor;
}

Monitor* Plugin::monitor() const {
  CHECK(monitor_) << "Initialize not called";
  return monitor_;
}

}  // namespace ap
}  // namespace quorvane
