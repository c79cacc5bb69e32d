// Answers the cloud command "_apInsights._uploadDiagnosticReport": asks the
// diagnostics daemon for a full report through a pipe, reads it and uploads
// it as structured data. The command completes once the report is handed
// to the uploader and is aborted otherwise.

#ifndef AP_DAEMONS_MONITOR_PLUGINS_DIAGNOSTIC_REPORT_PLUGIN_H_
#define AP_DAEMONS_MONITOR_PLUGINS_DIAGNOSTIC_REPORT_PLUGIN_H_

#include <string>

#include "ap-daemons/monitor/plugin.h"
#include "platform/base/time.h"

namespace org {
namespace salvetto {
namespace Tessaly {
class CommandProxyInterface;
}  // namespace Tessaly
}  // namespace salvetto
}  // namespace org

namespace quorvane {
namespace ap {

class DiagnosticReportPlugin : public Plugin {
 public:
  static constexpr char kCommandName[] = "_apInsights._uploadDiagnosticReport";
  // The longest the report may take to arrive once the diagnostics daemon
  // has answered; the monitor's loop is held meanwhile.
  static constexpr base::TimeDelta kReadTimeout = base::TimeDelta::Seconds(60);

  // The most bytes a report may have, compressed as it arrives and again
  // once inflated: the diagnostics daemon's output is not trusted to be
  // small, and the whole report is held in memory.
  static constexpr size_t kMaxReportSize = 16 * 1024 * 1024;

  DiagnosticReportPlugin() = default;
  // With other limits (tests).
  explicit DiagnosticReportPlugin(base::TimeDelta read_timeout,
                                  size_t max_report_size = kMaxReportSize)
      : read_timeout_(read_timeout), max_report_size_(max_report_size) {}

  void Start() override;
  void Stop() override;

  void UploadDiagnosticReport(
      org::salvetto::Tessaly::CommandProxyInterface* command);

 private:
  // Reads |fd| to end of stream within the time and size limits; false on
  // a read error, when the writer has not finished in time or when the
  // report is too large.
  bool ReadReport(int fd, std::string* bytes) const;

  const base::TimeDelta read_timeout_ = kReadTimeout;
  const size_t max_report_size_ = kMaxReportSize;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGINS_DIAGNOSTIC_REPORT_PLUGIN_H_
