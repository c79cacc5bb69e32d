#include "ap-daemons/common/vix_metrics.h"

namespace quorvane {
namespace ap {

void SendPrioritizeEvent(metrics::MetricsLibraryInterface* library,
                         PrioritizeEvent event) {
  library->SendEnumToVIX(kPrioritizeEventMetric, event, kPrioritizeEventMax);
}

}  // namespace ap
}  // namespace quorvane
