// The threaded daemons' binding to the platform's C metrics library: one
// library handle for the process, asked before every sample whether the
// user allows metrics, and a cache of the metric names in the library's
// text form so that steady-state sends allocate nothing.

#ifndef AP_VIX_METRICS_H_
#define AP_VIX_METRICS_H_

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/metrics/c_metrics_library.h"

namespace quorvane {
namespace ap {
namespace vix {

// The library's functions that the binding calls (the platform's by
// default; tests put counters in their place).
struct MetricsLibraryFunctions {
  CMetricsLibrary (*create)();
  void (*init)(CMetricsLibrary);
  int (*are_metrics_enabled)(CMetricsLibrary);
  int (*send_to_vix)(CMetricsLibrary, const char*, int, int, int, int);
  int (*send_enum_to_vix)(CMetricsLibrary, const char*, int, int);

  static MetricsLibraryFunctions Platform();
};

class MetricsBinding {
 public:
  // Creates and initialises the library handle.
  explicit MetricsBinding(const MetricsLibraryFunctions& functions =
                              MetricsLibraryFunctions::Platform());
  MetricsBinding(const MetricsBinding&) = delete;
  MetricsBinding& operator=(const MetricsBinding&) = delete;

  // One histogram sample; nothing when metrics are disabled. Failures of
  // the library are not reported.
  void Send(std::string_view name, int sample, int min, int max, int buckets);
  // One enumerated sample in [0, max); nothing when metrics are disabled.
  void SendEnum(std::string_view name, int sample, int max);
  bool Enabled();

  size_t cached_names();

 private:
  const char* GetName(std::string_view name);
  const char* GetOrAllocateName(std::string_view name);

  const MetricsLibraryFunctions functions_;
  CMetricsLibrary handle_;
  std::shared_mutex mu_;
  // The key's own text is the NUL-terminated copy handed to the library.
  std::map<std::string, bool, std::less<>> names_;
};

// The process's binding, made on first use and never released.
MetricsBinding& Metrics();
inline void Send(std::string_view name, int sample, int min, int max,
                 int buckets) {
  Metrics().Send(name, sample, min, max, buckets);
}
inline void SendEnum(std::string_view name, int sample, int max) {
  Metrics().SendEnum(name, sample, max);
}

}  // namespace vix
}  // namespace ap
}  // namespace quorvane

#endif  // AP_VIX_METRICS_H_
