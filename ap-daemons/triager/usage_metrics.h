// The diagnostics daemon's periodic usage metrics: the resident memory of
// the system's own processes, and the file count and largest file of the
// stateful partition and of /tmp.

#ifndef AP_DAEMONS_TRIAGER_USAGE_METRICS_H_
#define AP_DAEMONS_TRIAGER_USAGE_METRICS_H_

#include <cstdint>
#include <functional>
#include <string>

namespace metrics {
class MetricsLibraryInterface;
}  // namespace metrics

namespace quorvane {
namespace ap {

constexpr char kStatefulPartitionPath[] = "/mnt/stateful_partition/";
constexpr char kEncryptedBlockPath[] =
    "/mnt/stateful_partition/encrypted.block";

// The metric name of a process's resident set: "AccessPoint.Process." + the
// name with its first character and every character after a run of
// non-alphanumerics upper-cased and those runs removed + ".RssBytes".
// |process_name| must not be empty.
std::string GetProcessMetricName(const std::string& process_name);

// Whether a process of this command name is measured: the system's own
// programs and the throughput probe's helpers.
bool IsMeasuredProcess(const std::string& command_name);

// Sends the resident set of every measured process under |proc_root|.
class ProcessMemoryMetrics {
 public:
  // |proc_root| is the process table, "/proc" on the device.
  ProcessMemoryMetrics(metrics::MetricsLibraryInterface* metrics,
                       const std::string& proc_root);
  ProcessMemoryMetrics(const ProcessMemoryMetrics&) = delete;
  ProcessMemoryMetrics& operator=(const ProcessMemoryMetrics&) = delete;

  void SendMetrics();

 private:
  metrics::MetricsLibraryInterface* const metrics_;
  const std::string proc_root_;
};

enum class FileSystemType { kStateful = 0, kTemporary = 1 };

std::string GetFileSystemMetricName(FileSystemType type,
                                    const std::string& suffix);
std::string GetFileCountMetricName(FileSystemType type);
std::string GetLargestFileSizeMetricName(FileSystemType type);

// Calls |visit| with the directory (without a trailing "/"), path and size
// of every entry below |root| that is no directory; symbolic links are
// listed as themselves, not followed. The entries of one directory come
// together, in name order, before those of its subdirectories.
using FileVisitor = std::function<void(const std::string& directory,
                                       const std::string& path, int64_t size)>;
void WalkFiles(const std::string& root, const FileVisitor& visit);

class FileSystemDiagnostics {
 public:
  // Walks |root| and sends its file count and largest file size under the
  // names of |type|. |encrypted_block| (the stateful partition's encrypted
  // image, as seen below |root|) takes no part in either.
  static void ReportMetrics(const std::string& root, FileSystemType type,
                            const std::string& encrypted_block,
                            metrics::MetricsLibraryInterface* metrics);
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_TRIAGER_USAGE_METRICS_H_
