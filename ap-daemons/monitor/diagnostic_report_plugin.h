// Answers the cloud command "_apInsights._uploadDiagnosticReport": asks the
// diagnostics daemon for a full report through a pipe, reads it and uploads
// it as structured data. The command completes once the report is handed
// to the uploader and is aborted otherwise.

#ifndef AP_DAEMONS_MONITOR_DIAGNOSTIC_REPORT_PLUGIN_H_
#define AP_DAEMONS_MONITOR_DIAGNOSTIC_REPORT_PLUGIN_H_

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

  DiagnosticReportPlugin() = default;
  // With another read time limit (tests).
  explicit DiagnosticReportPlugin(base::TimeDelta read_timeout)
      : read_timeout_(read_timeout) {}

  void Start() override;
  void Stop() override;

  void UploadDiagnosticReport(
      org::salvetto::Tessaly::CommandProxyInterface* command);

 private:
  // Reads |fd| to end of stream within the time limit; false on a read
  // error or when the writer has not finished in time.
  bool ReadReport(int fd, std::string* bytes) const;

  const base::TimeDelta read_timeout_ = kReadTimeout;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_DIAGNOSTIC_REPORT_PLUGIN_H_
