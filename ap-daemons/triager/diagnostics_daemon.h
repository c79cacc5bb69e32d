// triager: the diagnostics daemon. GetReport writes a gzip stream of this
// node's diagnostic report, with the reports of the mesh children it
// reaches and the crash-induced reports kept on disk, into the caller's
// descriptor. It also writes a report whenever the crash reporter announces
// a crashed process, and sends memory and file-system usage metrics.

#ifndef AP_DAEMONS_TRIAGER_DIAGNOSTICS_DAEMON_H_
#define AP_DAEMONS_TRIAGER_DIAGNOSTICS_DAEMON_H_

#include <dbus/dbus.h>

#include <memory>
#include <string>

#include "ap-daemons/common/station_map.h"
#include "ap-daemons/triager/report_fetcher.h"
#include "ap-daemons/triager/report_generator.h"
#include "ap-daemons/triager/usage_metrics.h"
#include "platform/base/time.h"
#include "platform/base/timer.h"
#include "platform/base/weak_ptr.h"
#include "platform/dbus/file_descriptor.h"
#include "platform/stavro/daemons/dbus_daemon.h"
#include "platform/stavro/dbus/dbus_method_response.h"
#include "platform/stavro/dbus/dbus_object.h"
#include "platform/stavro/streams/stream.h"

namespace metrics {
class MetricsLibraryInterface;
}  // namespace metrics

namespace quorvane {
namespace ap {

class ConfigurationMonitor;
class DiagnosticReport;

constexpr char kDiagnosticsServiceName[] = "org.salvetto.ap.Diagnostics";
constexpr char kDiagnosticsObjectManagerPath[] = "/org/salvetto/ap/Diagnostics";
constexpr char kDiagnosticsManagerPath[] =
    "/org/salvetto/ap/Diagnostics/Manager";
constexpr char kDiagnosticsManagerInterface[] =
    "org.salvetto.ap.Diagnostics.Manager";
constexpr char kCrashReportDirectory[] = "/var/spool/ap/crash";
// Crash-induced reports are not written more often than this per file.
constexpr int kCrashReportMinimumAgeSeconds = 3600;

class DiagnosticsDaemon : public stavro::DBusServiceDaemon {
 public:
  using GetReportResponse = stavro::dbus_utils::DBusMethodResponse<>;

  // |metrics| is not owned and outlives the daemon.
  explicit DiagnosticsDaemon(metrics::MetricsLibraryInterface* metrics);
  DiagnosticsDaemon(const DiagnosticsDaemon&) = delete;
  DiagnosticsDaemon& operator=(const DiagnosticsDaemon&) = delete;
  ~DiagnosticsDaemon() override;

 protected:
  int OnInit() override;
  void OnShutdown(int* exit_code) override;
  void RegisterDBusObjectsAsync(
      stavro::dbus_utils::AsyncEventSequencer* sequencer) override;

 private:
  struct ReportRequest;

  void GetReport(std::unique_ptr<GetReportResponse> response,
                 const dbus::FileDescriptor& fd);
  // Asks the children behind br-lan's leases for their reports and builds
  // ours: the report of every call |request| holds.
  void CollectReport(std::unique_ptr<ReportRequest> request);
  void GenerateLocalReport(DiagnosticReport* report);
  void OnChildReportsFetched(std::unique_ptr<ReportRequest> request,
                             const ReportFetcher::ReportMap& reports,
                             const ReportFetcher::ErrorMap& errors);
  void RunFileSystemDiagnostics();

  static DBusHandlerResult HandleCrashSignalThunk(DBusConnection* connection,
                                                  DBusMessage* message,
                                                  void* data);
  DBusHandlerResult HandleCrashSignal(DBusMessage* message);
  void WriteCrashReport();

  StationMap station_map_;
  std::unique_ptr<stavro::dbus_utils::DBusObject> dbus_object_;
  std::unique_ptr<ConfigurationMonitor> configuration_monitor_;
  base::RepeatingTimer file_system_timer_;
  int crash_report_slot_ = 0;
  ReportFetcher report_fetcher_;
  DiagnosticReportGenerator generator_;
  metrics::MetricsLibraryInterface* const metrics_library_;
  base::RepeatingTimer process_metrics_timer_;
  ProcessMemoryMetrics process_memory_metrics_;
  bool filter_added_ = false;
  // The report being collected, which GetReport calls join until it is
  // built; and the next one, which calls join until |next_collection_|,
  // when it starts.
  ReportRequest* collecting_ = nullptr;
  std::unique_ptr<ReportRequest> next_;
  base::TimeTicks next_collection_;
  base::OneShotTimer next_timer_;

  base::WeakPtrFactory<DiagnosticsDaemon> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_TRIAGER_DIAGNOSTICS_DAEMON_H_
