// Usage metrics of the action modules.

#ifndef ACTIONS_LOCAL_ACTIONS_METRICS_H_
#define ACTIONS_LOCAL_ACTIONS_METRICS_H_

#include <string>

namespace quorvane {
namespace actions {

class Metrics {
 public:
  virtual ~Metrics() = default;
  // An enumerated sample in [0, |bound|).
  virtual void SendEnumToVix(const std::string& name, int sample,
                             int bound) = 0;
  virtual void SendToVix(const std::string& name, int sample, int min, int max,
                         int buckets) = 0;
};

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_LOCAL_ACTIONS_METRICS_H_
