#include "ap/vix/metrics.h"

#include <mutex>

namespace quorvane {
namespace ap {
namespace vix {

MetricsLibraryFunctions MetricsLibraryFunctions::Platform() {
  return {CMetricsLibraryNew, CMetricsLibraryInit,
          CMetricsLibraryAreMetricsEnabled, CMetricsLibrarySendToVIX,
          CMetricsLibrarySendEnumToVIX};
}

MetricsBinding::MetricsBinding(const MetricsLibraryFunctions& functions)
    : functions_(functions), handle_(functions_.create()) {
  functions_.init(handle_);
}

bool MetricsBinding::Enabled() {
  return functions_.are_metrics_enabled(handle_) == 1;
}

void MetricsBinding::Send(std::string_view name, int sample, int min, int max,
                          int buckets) {
  // Asked every time, so a change of the user's consent counts at once.
  if (!Enabled()) return;
  functions_.send_to_vix(handle_, GetOrAllocateName(name), sample, min, max,
                         buckets);
}

void MetricsBinding::SendEnum(std::string_view name, int sample, int max) {
  if (!Enabled()) return;
  functions_.send_enum_to_vix(handle_, GetOrAllocateName(name), sample, max);
}

const char* MetricsBinding::GetName(std::string_view name) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = names_.find(name);
  return it == names_.end() ? nullptr : it->first.c_str();
}

const char* MetricsBinding::GetOrAllocateName(std::string_view name) {
  if (const char* cached = GetName(name)) return cached;
  std::unique_lock<std::shared_mutex> lock(mu_);
  // Another task may have added it since the shared lookup.
  return names_.emplace(std::string(name), true).first->first.c_str();
}

size_t MetricsBinding::cached_names() {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return names_.size();
}

MetricsBinding& Metrics() {
  static MetricsBinding* binding = new MetricsBinding;
  return *binding;
}

}  // namespace vix
}  // namespace ap
}  // namespace quorvane
