// Usage metrics of nearhand on the platform's metrics library.

#ifndef ACTIONS_LOCAL_ACTIONS_QUORVANE_QUORVANE_METRICS_H_
#define ACTIONS_LOCAL_ACTIONS_QUORVANE_QUORVANE_METRICS_H_

#include <string>

#include "actions/local-actions/metrics.h"
#include "platform/metrics/metrics_library.h"

namespace quorvane {
namespace actions {

class QuorvaneMetrics : public Metrics {
 public:
  QuorvaneMetrics() { library_.Init(); }

  void SendEnumToVix(const std::string& name, int sample, int bound) override {
    library_.SendEnumToVIX(name, sample, bound);
  }
  void SendToVix(const std::string& name, int sample, int min, int max,
                 int buckets) override {
    library_.SendToVIX(name, sample, min, max, buckets);
  }

 private:
  metrics::MetricsLibrary library_;
};

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_LOCAL_ACTIONS_QUORVANE_QUORVANE_METRICS_H_
