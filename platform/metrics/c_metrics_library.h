/* The metrics library for the threaded daemons: plain functions on a handle.
 * Each send returns 1 when the sample was written and 0 otherwise. A handle
 * may be used from several threads at once once it is initialised. */

#ifndef PLATFORM_METRICS_C_METRICS_LIBRARY_H_
#define PLATFORM_METRICS_C_METRICS_LIBRARY_H_

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CMetricsLibraryOpaque* CMetricsLibrary;

CMetricsLibrary CMetricsLibraryNew(void);
void CMetricsLibraryDelete(CMetricsLibrary handle);
void CMetricsLibraryInit(CMetricsLibrary handle);
int CMetricsLibraryAreMetricsEnabled(CMetricsLibrary handle);
int CMetricsLibrarySendToVIX(CMetricsLibrary handle, const char* name,
                             int sample, int min, int max, int nbuckets);
int CMetricsLibrarySendEnumToVIX(CMetricsLibrary handle, const char* name,
                                 int sample, int max);
int CMetricsLibrarySendSparseToVIX(CMetricsLibrary handle, const char* name,
                                   int sample);
int CMetricsLibrarySendBoolToVIX(CMetricsLibrary handle, const char* name,
                                 int sample);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_METRICS_C_METRICS_LIBRARY_H_ */
