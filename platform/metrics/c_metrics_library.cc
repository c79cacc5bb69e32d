#include "platform/metrics/c_metrics_library.h"

#include "platform/metrics/metrics_library.h"

struct CMetricsLibraryOpaque {
  metrics::MetricsLibrary library;
};

extern "C" {

CMetricsLibrary CMetricsLibraryNew(void) { return new CMetricsLibraryOpaque; }

void CMetricsLibraryDelete(CMetricsLibrary handle) { delete handle; }

void CMetricsLibraryInit(CMetricsLibrary handle) { handle->library.Init(); }

int CMetricsLibraryAreMetricsEnabled(CMetricsLibrary handle) {
  return handle->library.AreMetricsEnabled() ? 1 : 0;
}

int CMetricsLibrarySendToVIX(CMetricsLibrary handle, const char* name,
                             int sample, int min, int max, int nbuckets) {
  if (!name) return 0;
  return handle->library.SendToVIX(name, sample, min, max, nbuckets) ? 1 : 0;
}

int CMetricsLibrarySendEnumToVIX(CMetricsLibrary handle, const char* name,
                                 int sample, int max) {
  if (!name) return 0;
  return handle->library.SendEnumToVIX(name, sample, max) ? 1 : 0;
}

int CMetricsLibrarySendSparseToVIX(CMetricsLibrary handle, const char* name,
                                   int sample) {
  if (!name) return 0;
  return handle->library.SendSparseToVIX(name, sample) ? 1 : 0;
}

int CMetricsLibrarySendBoolToVIX(CMetricsLibrary handle, const char* name,
                                 int sample) {
  if (!name) return 0;
  return handle->library.SendBoolToVIX(name, sample != 0) ? 1 : 0;
}

}  // extern "C"
