// The usage-metrics library: daemons hand it enumeration, histogram, sparse
// and boolean samples, and it appends each one as a record to the metrics
// event file, from which the uploader collects them. Whether samples are
// kept at all is the user's choice: while the opt-out file exists nothing
// is written.
//
// Event file records, one after another with nothing between them:
//   4 bytes   the record's length, little-endian, counting these 4 bytes
//   payload   the type, a zero byte, the sample's text, a zero byte
// The type is "histogram", "enum", "sparse" or "boolean"; the text holds
// the name and the values separated by single spaces:
//   histogram: <name> <sample> <min> <max> <buckets>
//   enum:      <name> <sample> <max>
//   sparse:    <name> <sample>
//   boolean:   <name> <0|1>
//
// Several processes append to the same file; each sample is one write under
// an exclusive lock, so records never interleave.

#ifndef PLATFORM_METRICS_METRICS_LIBRARY_H_
#define PLATFORM_METRICS_METRICS_LIBRARY_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/file_util.h"

namespace metrics {

// Fixed paths, moved under AP_FILESYSTEM_ROOT when it is set.
constexpr char kMetricsEventsPath[] = "/var/lib/metrics/vix-events";
constexpr char kMetricsDisabledPath[] = "/var/lib/ap/metrics/disabled";

// Samples are dropped while the event file is larger than this, so that a
// stalled uploader can't fill the disk.
constexpr int64_t kMaxEventsFileSize = 1024 * 1024;
constexpr size_t kMaxMetricNameLength = 256;

// One sample as stored in the event file.
struct MetricSample {
  enum class Type { kHistogram, kEnum, kSparse, kBoolean };

  Type type = Type::kSparse;
  std::string name;
  int sample = 0;
  int min = 0;      // Histograms only.
  int max = 0;      // Histograms and enumerations (exclusive for the latter).
  int buckets = 0;  // Histograms only.

  // The type and the sample's text, joined by a space: "enum Name 1 4".
  std::string ToLine() const;
  // Parses such a line; false on anything malformed.
  static bool FromLine(std::string_view line, MetricSample* sample);
  // The whole record as the event file holds it, length included.
  std::string ToRecord() const;
  // Parses a record's payload (after its length); false on anything
  // malformed.
  static bool FromPayload(std::string_view payload, MetricSample* sample);

  bool operator==(const MetricSample& other) const;
};

// Metric names are printable ASCII without spaces, 1 to 256 characters.
bool IsValidMetricName(std::string_view name);

// Reads every well-formed sample of an event file, in the order written;
// malformed records are skipped, and a record cut short ends the reading.
// False only when the file can't be read.
bool ReadMetricsEvents(const base::FilePath& path,
                       std::vector<MetricSample>* samples);

// What daemons hold, so that tests can give them a mock.
class MetricsLibraryInterface {
 public:
  virtual ~MetricsLibraryInterface() = default;

  virtual void Init() = 0;
  virtual bool AreMetricsEnabled() = 0;
  // A histogram sample in [min, max) spread over `nbuckets` buckets.
  virtual bool SendToVIX(const std::string& name, int sample, int min, int max,
                         int nbuckets) = 0;
  // An enumeration sample; `max` is the exclusive upper bound.
  virtual bool SendEnumToVIX(const std::string& name, int sample, int max) = 0;
  virtual bool SendSparseToVIX(const std::string& name, int sample) = 0;
  virtual bool SendBoolToVIX(const std::string& name, bool sample) = 0;
};

class MetricsLibrary : public MetricsLibraryInterface {
 public:
  MetricsLibrary() = default;
  MetricsLibrary(const MetricsLibrary&) = delete;
  MetricsLibrary& operator=(const MetricsLibrary&) = delete;
  ~MetricsLibrary() override = default;

  // Resolves the fixed paths under the filesystem root. Sends before Init
  // resolve them on first use.
  void Init() override;
  // Uses these paths instead of the fixed ones (tests).
  void SetPathsForTesting(const base::FilePath& events_path,
                          const base::FilePath& disabled_path);

  // True unless the opt-out file exists; asked again on every send, so a
  // change of the user's choice applies from the next sample.
  bool AreMetricsEnabled() override;

  // Each returns true when the sample was written. Invalid names or bounds,
  // disabled metrics, a full or unwritable event file give false.
  bool SendToVIX(const std::string& name, int sample, int min, int max,
                 int nbuckets) override;
  bool SendEnumToVIX(const std::string& name, int sample, int max) override;
  bool SendSparseToVIX(const std::string& name, int sample) override;
  bool SendBoolToVIX(const std::string& name, bool sample) override;

  const base::FilePath& events_path() const { return events_path_; }

 private:
  void EnsurePaths();
  bool Write(const MetricSample& sample);

  bool paths_set_ = false;
  base::FilePath events_path_;
  base::FilePath disabled_path_;
};

}  // namespace metrics

#endif  // PLATFORM_METRICS_METRICS_LIBRARY_H_
