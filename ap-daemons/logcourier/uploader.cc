#include "ap-daemons/logcourier/uploader.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "ap-daemons/common/oauth2_manager.h"
#include "ap/common/cloud_device.h"
#include "ap/common/safe_file.h"
#include "ap/common/system_clock_client.h"
#include "platform/base/base64.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/metrics/metrics_library.h"
#include "platform/stavro/dbus/data_serialization.h"
#include "platform/stavro/http/http_request.h"

namespace quorvane {
namespace ap {

const char kStartTimePath[] = "/tmp/ap/tallyrum/uploader.start_time";
const char kLsbReleasePath[] = "/etc/lsb-release";

namespace {

constexpr char kMetricsEndpoint[] = "metrics:batchCreatePoints";
constexpr char kStructuredLogsEndpoint[] = "structuredLogs";
constexpr char kWriteLogsEndpoint[] = "writeLogs";

constexpr char kRequestPointCountMetric[] =
    "AccessPoint.TallyrumMetrics.RequestPointCount";
constexpr char kRequestWireSizeMetric[] =
    "AccessPoint.TallyrumMetrics.RequestWireSize";
constexpr char kRequestWireSizePerPointMetric[] =
    "AccessPoint.TallyrumMetrics.RequestWireSizePerPoint";
constexpr char kResponseStatusCodeMetric[] =
    "AccessPoint.TallyrumMetrics.ResponseStatusCode";
constexpr char kLogRequestWireSizeMetric[] =
    "AccessPoint.TallyrumStructuredLog.RequestWireSize";
constexpr char kLogResponseStatusCodeMetric[] =
    "AccessPoint.TallyrumStructuredLog.ResponseStatusCode";

// The start-time file counts microseconds from 1601-01-01 00:00:00 UTC.
constexpr int64_t kWindowsEpochDeltaMicroseconds = 11644473600LL * 1000000;
// A stored start time from before 1970 or after 2106 is none.
constexpr int64_t kLatestStartTimeMicroseconds =
    kWindowsEpochDeltaMicroseconds + (int64_t{1} << 32) * 1000000;
// The decimal number, with room to spare.
constexpr size_t kMaxStartTimeFileSize = 64;

// Joins URL path segments with exactly one "/" between neighbours.
std::string JoinUrl(const std::vector<std::string>& parts) {
  std::string url;
  for (const std::string& part : parts) {
    if (url.empty()) {
      url = part;
      continue;
    }
    while (!url.empty() && url.back() == '/') url.pop_back();
    size_t start = part.find_first_not_of('/');
    url += '/';
    if (start != std::string::npos) url += part.substr(start);
  }
  return url;
}

// Sets |key| in |object|, a dotted key naming nested objects ("a.b" is the
// member "b" of the object "a").
void SetPath(nlohmann::json* object, const std::string& key,
             nlohmann::json value) {
  nlohmann::json* node = object;
  size_t start = 0;
  for (size_t dot = key.find('.'); dot != std::string::npos;
       dot = key.find('.', start)) {
    nlohmann::json& child = (*node)[key.substr(start, dot - start)];
    if (!child.is_object()) child = nlohmann::json::object();
    node = &child;
    start = dot + 1;
  }
  (*node)[key.substr(start)] = std::move(value);
}

nlohmann::json Seconds(base::Time time) {
  return nlohmann::json{{"seconds", static_cast<int64_t>(time.ToTimeT())}};
}

template <typename T>
bool TakeInteger(const stavro::Any& any, int64_t* out) {
  if (!any.IsTypeCompatible<T>()) return false;
  *out = static_cast<int64_t>(any.Get<T>());
  return true;
}

}  // namespace

Uploader::Uploader(CloudDevice* cloud_device, OAuth2Manager* oauth2_manager,
                   metrics::MetricsLibraryInterface* metrics_library,
                   SystemClockClient* system_clock_client,
                   const std::string& url,
                   std::shared_ptr<stavro::http::Transport> transport,
                   base::Clock* clock)
    : Uploader(cloud_device, oauth2_manager, metrics_library,
               system_clock_client, url, std::move(transport), clock,
               base::RootedPath(kStartTimePath),
               base::RootedPath(kLsbReleasePath)) {}

Uploader::Uploader(CloudDevice* cloud_device, OAuth2Manager* oauth2_manager,
                   metrics::MetricsLibraryInterface* metrics_library,
                   SystemClockClient* system_clock_client,
                   const std::string& url,
                   std::shared_ptr<stavro::http::Transport> transport,
                   base::Clock* clock, const base::FilePath& start_time_path,
                   const base::FilePath& lsb_release_path)
    : cloud_device_(cloud_device),
      oauth2_manager_(oauth2_manager),
      metrics_library_(metrics_library),
      system_clock_client_(system_clock_client),
      url_(url),
      transport_(std::move(transport)),
      clock_(clock),
      start_time_path_(start_time_path) {
  LoadStartTime();
  CHECK(lsb_release_.Load(lsb_release_path.string()))
      << "Unable to load lsb-release";
}

Uploader::~Uploader() = default;

bool Uploader::ReadyToUpload() {
  return !oauth2_manager_->GetAccessToken().empty() &&
         system_clock_client_->HasNetworkTime();
}

bool Uploader::GetDeviceId(std::string* device_id) {
  // An empty identifier names no device: nothing can be sent for it.
  return cloud_device_->CheckDeviceRegistered(device_id, nullptr) &&
         !device_id->empty();
}

void Uploader::RecordMetric(const std::string& name, const Labels& labels,
                            const stavro::Any& value) {
  if (!ReadyToUpload()) return;
  Value typed;
  int64_t integer = 0;
  if (value.IsTypeCompatible<std::string>()) {
    typed = value.Get<std::string>();
  } else if (value.IsTypeCompatible<double>()) {
    typed = value.Get<double>();
  } else if (value.IsTypeCompatible<bool>()) {
    typed = value.Get<bool>();
  } else if (TakeInteger<uint8_t>(value, &integer) ||
             TakeInteger<int16_t>(value, &integer) ||
             TakeInteger<uint16_t>(value, &integer) ||
             TakeInteger<int32_t>(value, &integer) ||
             TakeInteger<uint32_t>(value, &integer) ||
             TakeInteger<int64_t>(value, &integer) ||
             TakeInteger<uint64_t>(value, &integer)) {
    typed = integer;
  } else {
    // Named as on the bus ("as", "(si)", "o"), where the value came from.
    LOG(ERROR) << "Unknown type: "
               << stavro::dbus_utils::GetVariantSignature(value);
    return;
  }
  incoming_points_.push_back(
      {next_sequence_++, name, labels, std::move(typed), clock_->Now()});
  // Points wait here while the device is not registered: keep no more than
  // a batch can carry.
  if (incoming_points_.size() > kMaxPendingPoints) incoming_points_.pop_front();
}

void Uploader::RecordStructuredData(const std::string& type_url,
                                    const std::string& bytes) {
  EnqueueLog(LogKind::kStructured, type_url, bytes);
}

void Uploader::RecordOfflineData(const std::string& type_url,
                                 const std::string& bytes) {
  EnqueueLog(LogKind::kOffline, type_url, bytes);
}

void Uploader::EnqueueLog(LogKind kind, const std::string& type_url,
                          const std::string& bytes) {
  if (!ReadyToUpload()) return;
  log_items_.push_back(
      {kind, type_url,
       base::Base64UrlEncode(bytes, base::Base64UrlPadding::kInclude),
       clock_->Now()});
  if (log_items_.size() > kMaxLogItems) log_items_.pop_front();
}

void Uploader::PrunePoints(std::deque<MetricPoint>* points) {
  const base::Time cutoff = clock_->Now() - kMaxPointAge;
  while (!points->empty() && !(points->front().timestamp > cutoff)) {
    points->pop_front();
  }
  while (points->size() > kMaxPendingPoints) points->pop_front();
}

void Uploader::Upload() {
  PrunePoints(&incoming_points_);
  std::string device_id;
  if (!GetDeviceId(&device_id)) return;
  if (!ReadyToUpload()) return;

  UploadLog();

  for (MetricPoint& point : incoming_points_) {
    pending_points_.push_back(std::move(point));
  }
  incoming_points_.clear();
  PrunePoints(&pending_points_);
  if (pending_points_.empty()) return;

  if (!start_time_) {
    base::Time first = pending_points_.front().timestamp;
    LOG(INFO) << "Set start time from first point timestamp: "
              << first.ToTimeT();
    SaveStartTime(first);
  }

  // Byte-wise name order; each name's points in queue order.
  std::map<std::string, std::vector<const MetricPoint*>> groups;
  for (const MetricPoint& point : pending_points_) {
    groups[point.name].push_back(&point);
  }
  nlohmann::json metric_points = nlohmann::json::array();
  for (const auto& [name, group] : groups) {
    nlohmann::json points = nlohmann::json::array();
    for (const MetricPoint* point : group) {
      nlohmann::json labels = nlohmann::json::object();
      for (const auto& [label, value] : point->labels) {
        SetPath(&labels, label, value);
      }
      nlohmann::json entry = {{"labels", std::move(labels)},
                              {"startTime", Seconds(*start_time_)},
                              {"endTime", Seconds(point->timestamp)}};
      std::visit(
          [&entry](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::string>) {
              entry["stringValue"] = value;
            } else if constexpr (std::is_same_v<T, double>) {
              entry["doubleValue"] = value;
            } else if constexpr (std::is_same_v<T, bool>) {
              entry["boolValue"] = value;
            } else {
              entry["int64Value"] = std::to_string(value);
            }
          },
          point->value);
      points.push_back(std::move(entry));
    }
    metric_points.push_back(
        {{"metricName", name}, {"points", std::move(points)}});
  }
  const int count = static_cast<int>(metric_points.size());
  nlohmann::json body = {{"metricPoints", std::move(metric_points)}};

  const int wire_size = static_cast<int>(body.dump().size());
  metrics_library_->SendSparseToVIX(kRequestPointCountMetric, count);
  metrics_library_->SendSparseToVIX(kRequestWireSizeMetric, wire_size);
  metrics_library_->SendSparseToVIX(kRequestWireSizePerPointMetric,
                                    wire_size / count);

  const uint64_t last_sequence = pending_points_.back().sequence;
  base::WeakPtr<Uploader> weak = weak_ptr_factory_.GetWeakPtr();
  stavro::http::PostJson(
      JoinUrl({url_, device_id, kMetricsEndpoint}), &body,
      {{"Authorization", "Bearer " + oauth2_manager_->GetAccessToken()}},
      transport_,
      [weak, last_sequence](stavro::http::RequestID,
                            std::unique_ptr<stavro::http::Response> response) {
        if (weak) weak->OnMetricsUploaded(last_sequence, std::move(response));
      },
      [weak](stavro::http::RequestID, const stavro::Error* error) {
        if (weak) weak->OnMetricsUploadError(error);
      });
}

void Uploader::OnMetricsUploaded(
    uint64_t last_sequence, std::unique_ptr<stavro::http::Response> response) {
  metrics_library_->SendSparseToVIX(kResponseStatusCodeMetric,
                                    response->GetStatusCode());
  if (!oauth2_manager_->CheckResponse(*response)) {
    LOG(INFO) << "Upload failed due to expired access token";
    return;
  }
  if (!response->IsSuccessful()) {
    // The body may echo what was sent: only the status goes in the log.
    LOG_LIMITED(WARNING) << "Error uploading metrics: "
                         << response->GetStatusCode() << " "
                         << base::Quoted(response->GetStatusText());
  }
  // Sent or refused, the batch is done with; points queued after it was
  // made wait for the next one.
  while (!pending_points_.empty() &&
         pending_points_.front().sequence <= last_sequence) {
    pending_points_.pop_front();
  }
}

void Uploader::OnMetricsUploadError(const stavro::Error* error) {
  LOG_LIMITED(ERROR) << "Error uploading metrics: "
                     << (error ? error->GetMessage() : std::string());
}

void Uploader::UploadLog() {
  std::string device_id;
  if (!GetDeviceId(&device_id)) return;
  if (log_upload_in_progress_ || log_items_.empty()) return;
  const std::string access_token = oauth2_manager_->GetAccessToken();
  if (access_token.empty()) return;

  const LogItem& item = log_items_.front();
  log_upload_in_progress_ = true;
  nlohmann::json body;
  std::string endpoint;
  if (item.kind == LogKind::kStructured) {
    body = {{"typeUrl", item.type_url}, {"value", item.value}};
    endpoint = kStructuredLogsEndpoint;
    metrics_library_->SendSparseToVIX(kLogRequestWireSizeMetric,
                                      static_cast<int>(item.value.size()));
  } else {
    body = nlohmann::json::object();
    SetPath(&body, "properties.softwareVersion",
            GetLsbReleaseValue("QUORVANE_RELEASE_VERSION"));
    SetPath(&body, "properties.updateChannel",
            GetLsbReleaseValue("QUORVANE_RELEASE_TRACK"));
    SetPath(&body, "properties.hardwareId",
            GetLsbReleaseValue("QUORVANE_RELEASE_BOARD"));
    body["deviceTimestamp"] = Seconds(item.timestamp);
    body["writeLog"] = nlohmann::json::array(
        {{{"typeUrl", item.type_url}, {"value", item.value}}});
    endpoint = kWriteLogsEndpoint;
  }
  base::WeakPtr<Uploader> weak = weak_ptr_factory_.GetWeakPtr();
  stavro::http::PostJson(
      JoinUrl({url_, device_id, endpoint}), &body,
      {{"Authorization", "Bearer " + access_token}}, transport_,
      [weak](stavro::http::RequestID,
             std::unique_ptr<stavro::http::Response> response) {
        if (weak) weak->OnLogUploaded(std::move(response));
      },
      [weak](stavro::http::RequestID, const stavro::Error* error) {
        if (weak) weak->OnLogUploadError(error);
      });
}

void Uploader::OnLogUploaded(std::unique_ptr<stavro::http::Response> response) {
  log_upload_in_progress_ = false;
  metrics_library_->SendSparseToVIX(kLogResponseStatusCodeMetric,
                                    response->GetStatusCode());
  oauth2_manager_->CheckResponse(*response);
  if (response->IsSuccessful()) {
    if (!log_items_.empty()) log_items_.pop_front();
    UploadLog();
    return;
  }
  LOG_LIMITED(WARNING) << "Error uploading log: " << response->GetStatusCode()
                       << " " << base::Quoted(response->GetStatusText());
}

void Uploader::OnLogUploadError(const stavro::Error* error) {
  log_upload_in_progress_ = false;
  LOG_LIMITED(ERROR) << "Error uploading log: "
                     << (error ? error->GetMessage() : std::string());
}

void Uploader::LoadStartTime() {
  std::string text;
  int64_t value = 0;
  // Only from a directory of this daemon's own: under /tmp anyone can make
  // one of that name first and put a start time of their own in it.
  if (!PrepareOwnDirectory(start_time_path_.parent_path()) ||
      !ReadFileInSharedDirectory(start_time_path_, kMaxStartTimeFileSize,
                                 &text) ||
      !base::StringToInt64(text, &value)) {
    return;
  }
  if (value < kWindowsEpochDeltaMicroseconds ||
      value > kLatestStartTimeMicroseconds) {
    LOG(WARNING) << "Ignoring a stored start time out of range";
    return;
  }
  start_time_ =
      base::Time::UnixEpoch() +
      base::TimeDelta::Microseconds(value - kWindowsEpochDeltaMicroseconds);
  LOG(INFO) << "Loaded start time: " << start_time_->ToTimeT();
}

void Uploader::SaveStartTime(base::Time time) {
  const std::string serialized =
      std::to_string((time - base::Time::UnixEpoch()).InMicroseconds() +
                     kWindowsEpochDeltaMicroseconds);
  // /tmp may have been emptied since the image made the directory. A
  // failed write costs only the start time's survival across a restart; a
  // directory refused is logged there, once.
  if (PrepareOwnDirectory(start_time_path_.parent_path()) &&
      !base::WriteFileAtomicallyUnflushed(start_time_path_, serialized)) {
    LOG(ERROR) << "Unable to save start time to " << start_time_path_
               << "; keeping it in memory";
  }
  start_time_ = time;
  LOG(INFO) << "Saved start time: " << time.ToTimeT();
}

std::string Uploader::GetLsbReleaseValue(const std::string& key) const {
  std::string value;
  return lsb_release_.GetString(key, &value) ? value : "unknown";
}

}  // namespace ap
}  // namespace quorvane
