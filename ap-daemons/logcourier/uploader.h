// Holds the telemetry other daemons hand to logcourier and sends it to the
// cloud's metric and log service: every tick of the daemon's timer sends
// the oldest log item (the rest follow one after the other as each one
// succeeds) and all pending metric points as one batch, each as a JSON POST
// with an OAuth2 bearer token, to URLs below the service URL and the
// device's cloud identifier.
//
// Data is accepted only while it could be sent (an access token is held and
// the clock came from the network); the queues live in memory only. The
// one value kept in a file is the start time of all uploaded points.

#ifndef AP_DAEMONS_LOGCOURIER_UPLOADER_H_
#define AP_DAEMONS_LOGCOURIER_UPLOADER_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/base/clock.h"
#include "platform/base/file_util.h"
#include "platform/base/time.h"
#include "platform/base/weak_ptr.h"
#include "platform/stavro/any.h"
#include "platform/stavro/http/http_transport.h"
#include "platform/stavro/key_value_store.h"

namespace metrics {
class MetricsLibraryInterface;
}  // namespace metrics

namespace quorvane {
namespace ap {

class CloudDevice;
class OAuth2Manager;
class SystemClockClient;

extern const char kStartTimePath[];
extern const char kLsbReleasePath[];

// Bounds of the points awaiting upload after every pruning.
constexpr size_t kMaxPendingPoints = 1000;
constexpr base::TimeDelta kMaxPointAge = base::TimeDelta::Seconds(1800);
constexpr size_t kMaxLogItems = 20;

class Uploader {
 public:
  using Labels = std::map<std::string, std::string>;

  // The files default to their fixed paths under the filesystem root.
  Uploader(CloudDevice* cloud_device, OAuth2Manager* oauth2_manager,
           metrics::MetricsLibraryInterface* metrics_library,
           SystemClockClient* system_clock_client, const std::string& url,
           std::shared_ptr<stavro::http::Transport> transport,
           base::Clock* clock = base::DefaultClock());
  Uploader(CloudDevice* cloud_device, OAuth2Manager* oauth2_manager,
           metrics::MetricsLibraryInterface* metrics_library,
           SystemClockClient* system_clock_client, const std::string& url,
           std::shared_ptr<stavro::http::Transport> transport,
           base::Clock* clock, const base::FilePath& start_time_path,
           const base::FilePath& lsb_release_path);
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;
  ~Uploader();

  // Each queues the data, or drops it silently while not ready.
  void RecordMetric(const std::string& name, const Labels& labels,
                    const stavro::Any& value);
  void RecordStructuredData(const std::string& type_url,
                            const std::string& bytes);
  void RecordOfflineData(const std::string& type_url, const std::string& bytes);

  // One tick of the daemon's upload timer.
  void Upload();

  size_t incoming_point_count() const { return incoming_points_.size(); }
  size_t pending_point_count() const { return pending_points_.size(); }
  size_t log_item_count() const { return log_items_.size(); }

 private:
  using Value = std::variant<std::string, double, bool, int64_t>;

  struct MetricPoint {
    // Increases by one with every point queued: a reply clears exactly the
    // points its batch carried.
    uint64_t sequence;
    std::string name;
    Labels labels;
    Value value;
    base::Time timestamp;
  };

  enum class LogKind { kStructured = 0, kOffline = 1 };

  struct LogItem {
    LogKind kind;
    std::string type_url;
    std::string value;  // Base64 with the URL-safe alphabet.
    base::Time timestamp;
  };

  bool ReadyToUpload();
  void EnqueueLog(LogKind kind, const std::string& type_url,
                  const std::string& bytes);
  // Drops the points older than kMaxPointAge, then the oldest beyond
  // kMaxPendingPoints.
  void PrunePoints(std::deque<MetricPoint>* points);
  void UploadLog();
  void OnLogUploaded(std::unique_ptr<stavro::http::Response> response);
  void OnLogUploadError(const stavro::Error* error);
  void OnMetricsUploaded(uint64_t last_sequence,
                         std::unique_ptr<stavro::http::Response> response);
  void OnMetricsUploadError(const stavro::Error* error);
  void LoadStartTime();
  void SaveStartTime(base::Time time);
  std::string GetLsbReleaseValue(const std::string& key) const;
  // The device identifier; false while the device is not registered or the
  // cloud-registration daemon does not answer.
  bool GetDeviceId(std::string* device_id);

  CloudDevice* cloud_device_;
  std::optional<base::Time> start_time_;
  std::deque<MetricPoint> incoming_points_;
  std::deque<MetricPoint> pending_points_;
  std::deque<LogItem> log_items_;
  bool log_upload_in_progress_ = false;
  OAuth2Manager* oauth2_manager_;
  metrics::MetricsLibraryInterface* metrics_library_;
  SystemClockClient* system_clock_client_;
  const std::string url_;
  std::shared_ptr<stavro::http::Transport> transport_;
  stavro::KeyValueStore lsb_release_;
  base::Clock* clock_;
  const base::FilePath start_time_path_;
  uint64_t next_sequence_ = 0;
  base::WeakPtrFactory<Uploader> weak_ptr_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_LOGCOURIER_UPLOADER_H_
