// What the controller reports to the usage-metrics service: how the device
// is configured (sent at start and every 24 hours) and its own events.

#ifndef AP_DAEMONS_CONTROLLER_CONTROLLER_METRICS_H_
#define AP_DAEMONS_CONTROLLER_CONTROLLER_METRICS_H_

#include "ap/proto/runtime_state.pb.h"
#include "ap/proto/storage.pb.h"
#include "platform/metrics/metrics_library.h"

namespace quorvane {
namespace ap {

constexpr char kControllerEventMetric[] =
    "AccessPoint.Controller.ControllerEvent";

// Samples of kControllerEventMetric.
enum ControllerEvent {
  kControllerEventStarted = 0,
  kControllerEventWifiApplied = 1,
  kControllerEventConversionFailed = 2,
  kControllerEventRestartFailed = 3,
  kControllerEventMax = 4,  // Exclusive maximum.
};

// Sends the configuration metrics of `configuration` (and the prioritized
// device flag of `runtime_state`), in their fixed order.
void SendConfigurationMetrics(metrics::MetricsLibraryInterface* library,
                              const DeviceConfiguration& configuration,
                              const RuntimeState& runtime_state);

void SendControllerEvent(metrics::MetricsLibraryInterface* library,
                         ControllerEvent event);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_CONTROLLER_CONTROLLER_METRICS_H_
