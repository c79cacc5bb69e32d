#include "platform/metrics/metrics_library.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/base/eintr_wrapper.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/string_util.h"

namespace metrics {

namespace {

constexpr char kHistogram[] = "histogram";
constexpr char kEnum[] = "enum";
constexpr char kSparse[] = "sparse";
constexpr char kBoolean[] = "boolean";

bool ParseInt(std::string_view text, int* value) {
  return base::StringToInt(text, value);
}

}  // namespace

std::string MetricSample::ToLine() const {
  std::string line;
  switch (type) {
    case Type::kHistogram:
      line = std::string(kHistogram) + " " + name + " " +
             std::to_string(sample) + " " + std::to_string(min) + " " +
             std::to_string(max) + " " + std::to_string(buckets);
      break;
    case Type::kEnum:
      line = std::string(kEnum) + " " + name + " " + std::to_string(sample) +
             " " + std::to_string(max);
      break;
    case Type::kSparse:
      line = std::string(kSparse) + " " + name + " " + std::to_string(sample);
      break;
    case Type::kBoolean:
      line = std::string(kBoolean) + " " + name + " " + (sample ? "1" : "0");
      break;
  }
  return line;
}

bool MetricSample::FromLine(std::string_view line, MetricSample* out) {
  std::vector<std::string_view> fields = base::SplitStringPiece(
      line, " ", base::KEEP_WHITESPACE, base::SPLIT_WANT_ALL);
  if (fields.size() < 3 || !IsValidMetricName(fields[1])) return false;
  MetricSample sample;
  sample.name = std::string(fields[1]);
  if (!ParseInt(fields[2], &sample.sample)) return false;
  if (fields[0] == kHistogram) {
    sample.type = Type::kHistogram;
    if (fields.size() != 6 || !ParseInt(fields[3], &sample.min) ||
        !ParseInt(fields[4], &sample.max) ||
        !ParseInt(fields[5], &sample.buckets)) {
      return false;
    }
  } else if (fields[0] == kEnum) {
    sample.type = Type::kEnum;
    if (fields.size() != 4 || !ParseInt(fields[3], &sample.max)) return false;
  } else if (fields[0] == kSparse) {
    sample.type = Type::kSparse;
    if (fields.size() != 3) return false;
  } else if (fields[0] == kBoolean) {
    sample.type = Type::kBoolean;
    if (fields.size() != 3 || (sample.sample != 0 && sample.sample != 1))
      return false;
  } else {
    return false;
  }
  *out = std::move(sample);
  return true;
}

std::string MetricSample::ToRecord() const {
  const std::string line = ToLine();
  const size_t space = line.find(' ');
  std::string payload =
      line.substr(0, space) + '\0' + line.substr(space + 1) + '\0';
  const uint32_t length = static_cast<uint32_t>(payload.size() + 4);
  std::string record;
  for (int shift = 0; shift < 32; shift += 8) {
    record.push_back(static_cast<char>((length >> shift) & 0xff));
  }
  return record + payload;
}

bool MetricSample::FromPayload(std::string_view payload, MetricSample* out) {
  // The type, a zero byte, the text and its terminating zero byte.
  if (payload.size() < 2 || payload.back() != '\0') return false;
  const std::string_view body = payload.substr(0, payload.size() - 1);
  const size_t zero = body.find('\0');
  if (zero == std::string_view::npos) return false;
  const std::string_view type = body.substr(0, zero);
  const std::string_view text = body.substr(zero + 1);
  if (text.find('\0') != std::string_view::npos) return false;
  return FromLine(std::string(type) + " " + std::string(text), out);
}

bool MetricSample::operator==(const MetricSample& other) const {
  return type == other.type && name == other.name && sample == other.sample &&
         min == other.min && max == other.max && buckets == other.buckets;
}

bool IsValidMetricName(std::string_view name) {
  if (name.empty() || name.size() > kMaxMetricNameLength) return false;
  for (char c : name) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

bool ReadMetricsEvents(const base::FilePath& path,
                       std::vector<MetricSample>* samples) {
  samples->clear();
  std::string contents;
  if (!base::ReadFileToString(path, &contents)) return false;
  size_t offset = 0;
  while (contents.size() - offset >= 4) {
    uint32_t length = 0;
    for (int i = 3; i >= 0; --i) {
      length = (length << 8) | static_cast<uint8_t>(contents[offset + i]);
    }
    if (length < 4 || length > contents.size() - offset) break;
    MetricSample sample;
    if (MetricSample::FromPayload(
            std::string_view(contents).substr(offset + 4, length - 4),
            &sample)) {
      samples->push_back(sample);
    }
    offset += length;
  }
  return true;
}

void MetricsLibrary::Init() {
  if (paths_set_) return;
  events_path_ = base::RootedPath(kMetricsEventsPath);
  disabled_path_ = base::RootedPath(kMetricsDisabledPath);
  paths_set_ = true;
}

void MetricsLibrary::SetPathsForTesting(const base::FilePath& events_path,
                                        const base::FilePath& disabled_path) {
  events_path_ = events_path;
  disabled_path_ = disabled_path;
  paths_set_ = true;
}

void MetricsLibrary::EnsurePaths() {
  if (!paths_set_) Init();
}

bool MetricsLibrary::AreMetricsEnabled() {
  EnsurePaths();
  return !base::PathExists(disabled_path_);
}

bool MetricsLibrary::SendToVIX(const std::string& name, int sample, int min,
                               int max, int nbuckets) {
  if (min >= max || nbuckets < 1) {
    LOG(WARNING) << "Invalid histogram bounds for " << name;
    return false;
  }
  MetricSample s;
  s.type = MetricSample::Type::kHistogram;
  s.name = name;
  s.sample = sample;
  s.min = min;
  s.max = max;
  s.buckets = nbuckets;
  return Write(s);
}

bool MetricsLibrary::SendEnumToVIX(const std::string& name, int sample,
                                   int max) {
  if (max < 1) {
    LOG(WARNING) << "Invalid enumeration maximum for " << name;
    return false;
  }
  MetricSample s;
  s.type = MetricSample::Type::kEnum;
  s.name = name;
  s.sample = sample;
  s.max = max;
  return Write(s);
}

bool MetricsLibrary::SendSparseToVIX(const std::string& name, int sample) {
  MetricSample s;
  s.type = MetricSample::Type::kSparse;
  s.name = name;
  s.sample = sample;
  return Write(s);
}

bool MetricsLibrary::SendBoolToVIX(const std::string& name, bool sample) {
  MetricSample s;
  s.type = MetricSample::Type::kBoolean;
  s.name = name;
  s.sample = sample ? 1 : 0;
  return Write(s);
}

bool MetricsLibrary::Write(const MetricSample& sample) {
  if (!IsValidMetricName(sample.name)) {
    LOG(WARNING) << "Invalid metric name";
    return false;
  }
  if (!AreMetricsEnabled()) return false;
  // The directory is part of the image on a device; create it for fresh roots.
  base::CreateDirectory(events_path_.parent_path());
  base::ScopedFD fd(HANDLE_EINTR(open(
      events_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)));
  if (!fd.is_valid()) {
    PLOG(WARNING) << "Cannot open " << events_path_.string();
    return false;
  }
  if (HANDLE_EINTR(flock(fd.get(), LOCK_EX)) != 0) {
    PLOG(WARNING) << "Cannot lock " << events_path_.string();
    return false;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || st.st_size >= kMaxEventsFileSize) {
    return false;  // The lock goes with the descriptor.
  }
  // Readers take the file as a run of length-prefixed records, so a record
  // goes in whole or not at all: one write, and a short one (a full disk, a
  // file-size limit) is cut back to where the record began.
  const std::string record = sample.ToRecord();
  const ssize_t written =
      HANDLE_EINTR(write(fd.get(), record.data(), record.size()));
  if (written == static_cast<ssize_t>(record.size())) return true;
  if (written < 0) PLOG(WARNING) << "Cannot write " << events_path_.string();
  if (written > 0 && HANDLE_EINTR(ftruncate(fd.get(), st.st_size)) != 0) {
    PLOG(WARNING) << "Cannot cut back " << events_path_.string();
  }
  return false;
}

}  // namespace metrics
