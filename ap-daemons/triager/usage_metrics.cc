#include "ap-daemons/triager/usage_metrics.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/metrics/metrics_library.h"

namespace quorvane {
namespace ap {

namespace {

constexpr char kProcessMetricPrefix[] = "AccessPoint.Process";
constexpr char kRssBytes[] = "RssBytes";
constexpr int kMaxRssBytes = 1024 * 1024 * 1024;
constexpr int kMaxLargestFileSize = 100 * 1024 * 1024;
constexpr int kMaxFileCount = 50000;
constexpr int kBuckets = 50;

// The installed names of this system's programs share no prefix, so they
// are named one by one.
constexpr const char* kOwnPrograms[] = {
    "airkeeper",  "airprobe",   "deedgate",   "flockwarden", "glowbox",
    "helmsman",   "linkwright", "logcourier", "meshwatch",   "nameward",
    "nearhand",   "portico",    "prefixer",   "provisread",  "rebounder",
    "refitter",   "setwright",  "skydeed",    "statview",    "steerling",
    "switchyard", "tapdrain",   "triager",    "vigilard",
};
constexpr const char* kOtherMeasuredProcesses[] = {"speed-test", "ostrel",
                                                   "gustmark"};

}  // namespace

std::string GetProcessMetricName(const std::string& process_name) {
  CHECK(!process_name.empty());
  std::string cleaned;
  bool upper_next = true;
  for (char c : process_name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      upper_next = true;
      continue;
    }
    cleaned.push_back(upper_next ? std::toupper(static_cast<unsigned char>(c))
                                 : c);
    upper_next = false;
  }
  CHECK(!cleaned.empty());
  return base::StringPrintf("%s.%s.%s", kProcessMetricPrefix, cleaned.c_str(),
                            kRssBytes);
}

bool IsMeasuredProcess(const std::string& command_name) {
  for (const char* name : kOwnPrograms) {
    if (command_name == name) return true;
  }
  for (const char* name : kOtherMeasuredProcesses) {
    if (command_name == name) return true;
  }
  return false;
}

ProcessMemoryMetrics::ProcessMemoryMetrics(
    metrics::MetricsLibraryInterface* metrics, const std::string& proc_root)
    : metrics_(metrics), proc_root_(proc_root) {}

void ProcessMemoryMetrics::SendMetrics() {
  const int64_t page_size = sysconf(_SC_PAGESIZE);
  std::vector<base::FilePath> entries;
  // Links count as what they lead to ("self" is this daemon).
  base::ListDirectory(base::FilePath(proc_root_), &entries,
                      base::kDirectories | base::kSymlinks);
  for (const base::FilePath& entry : entries) {
    if (!base::DirectoryExists(entry)) continue;
    std::string name;
    if (!base::ReadFileToString(entry / "comm", &name)) continue;
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (name.empty() || !IsMeasuredProcess(name)) continue;
    std::string statm;
    if (!base::ReadFileToString(entry / "statm", &statm)) continue;
    const size_t first = statm.find(' ');
    if (first == std::string::npos) continue;
    const size_t second = statm.find(' ', first + 1);
    const std::string field = statm.substr(
        first + 1,
        second == std::string::npos ? std::string::npos : second - first - 1);
    int64_t pages = 0;
    if (!base::StringToInt64(field, &pages)) continue;
    metrics_->SendToVIX(
        GetProcessMetricName(name),
        static_cast<int>(std::min<int64_t>(pages * page_size, kMaxRssBytes)), 0,
        kMaxRssBytes, kBuckets);
  }
}

std::string GetFileSystemMetricName(FileSystemType type,
                                    const std::string& suffix) {
  return std::string(type == FileSystemType::kStateful
                         ? "AccessPoint.FileSystem.Stateful"
                         : "AccessPoint.FileSystem.Temporary") +
         suffix;
}

std::string GetFileCountMetricName(FileSystemType type) {
  return GetFileSystemMetricName(type, "FileCount");
}

std::string GetLargestFileSizeMetricName(FileSystemType type) {
  return GetFileSystemMetricName(type, "LargestFileSize");
}

void WalkFiles(const std::string& root, const FileVisitor& visit) {
  std::string directory = root;
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  DIR* dir = opendir(directory.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  const std::string prefix = directory == "/" ? "/" : directory + "/";
  std::vector<std::string> subdirectories;
  for (const std::string& name : names) {
    const std::string path = prefix + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      subdirectories.push_back(path);
      continue;
    }
    visit(directory, path, st.st_size);
  }
  for (const std::string& subdirectory : subdirectories) {
    WalkFiles(subdirectory, visit);
  }
}

void FileSystemDiagnostics::ReportMetrics(
    const std::string& root, FileSystemType type,
    const std::string& encrypted_block,
    metrics::MetricsLibraryInterface* metrics) {
  int64_t count = 0;
  int64_t largest = 0;
  WalkFiles(
      root, [&](const std::string&, const std::string& path, int64_t size) {
        if (path == encrypted_block) return;
        ++count;
        largest = std::max(largest, size);
        if (size >= kMaxLargestFileSize) {
          const bool ascii = std::all_of(
              path.begin(), path.end(),
              [](unsigned char c) { return c < 0x80 && std::isprint(c); });
          LOG(WARNING) << (ascii ? path : std::string()) << " is " << size
                       << " bytes";
        }
      });
  metrics->SendToVIX(GetLargestFileSizeMetricName(type),
                     static_cast<int>(std::min<int64_t>(largest, INT32_MAX)), 0,
                     kMaxLargestFileSize, kBuckets);
  metrics->SendToVIX(GetFileCountMetricName(type),
                     static_cast<int>(std::min<int64_t>(count, INT32_MAX)), 0,
                     kMaxFileCount, kBuckets);
}

}  // namespace ap
}  // namespace quorvane
