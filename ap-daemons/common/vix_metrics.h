// Metrics shared by the controller and the lights and gestures daemon.

#ifndef AP_DAEMONS_COMMON_VIX_METRICS_H_
#define AP_DAEMONS_COMMON_VIX_METRICS_H_

#include "platform/metrics/metrics_library.h"

namespace quorvane {
namespace ap {

constexpr char kPrioritizeEventMetric[] = "AccessPoint.PrioritizeEvent";

// Samples of kPrioritizeEventMetric.
enum PrioritizeEvent {
  kPrioritizeEventCommand = 0,
  kPrioritizeEventGesture = 1,
  kPrioritizeEventGestureFailed = 2,
  kPrioritizeEventMax = 3,  // Exclusive maximum.
};

void SendPrioritizeEvent(metrics::MetricsLibraryInterface* library,
                         PrioritizeEvent event);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_COMMON_VIX_METRICS_H_
