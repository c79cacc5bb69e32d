// GET /api/v1/diagnostic-report: the diagnostics daemon's report (a gzip
// stream of a serialized DiagnosticReport), streamed to the client as the
// daemon writes it.

#ifndef AP_DAEMONS_PORTICO_DIAGNOSTIC_REPORT_REQUEST_HANDLER_H_
#define AP_DAEMONS_PORTICO_DIAGNOSTIC_REPORT_REQUEST_HANDLER_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "platform/base/weak_ptr.h"
#include "platform/dbus/object_manager.h"
#include "platform/metrics/metrics_library.h"
#include "platform/webserv/server.h"

namespace dbus {
class Bus;
class Response;
class ErrorResponse;
}  // namespace dbus

namespace org {
namespace salvetto {
namespace ap {
namespace Diagnostics {

constexpr char kServiceName[] = "org.salvetto.ap.Diagnostics";
constexpr char kObjectManagerPath[] = "/org/salvetto/ap/Diagnostics";
constexpr char kManagerInterface[] = "org.salvetto.ap.Diagnostics.Manager";

// Follows the diagnostics daemon's managed objects: its Manager is known
// from the moment the daemon announces it until it withdraws it or leaves
// the bus.
class ObjectManagerProxy : public dbus::ObjectManager::Interface {
 public:
  explicit ObjectManagerProxy(dbus::Bus* bus);
  ObjectManagerProxy(const ObjectManagerProxy&) = delete;
  ObjectManagerProxy& operator=(const ObjectManagerProxy&) = delete;
  ~ObjectManagerProxy() override;

  // Null while the daemon does not serve its Manager.
  dbus::ObjectProxy* GetManagerProxy() const;

  // dbus::ObjectManager::Interface:
  void ObjectAdded(const dbus::ObjectPath& object_path,
                   const std::string& interface_name) override;
  void ObjectRemoved(const dbus::ObjectPath& object_path,
                     const std::string& interface_name) override;

 private:
  dbus::ObjectManager* object_manager_;
  dbus::ObjectPath manager_path_;
};

}  // namespace Diagnostics
}  // namespace ap
}  // namespace salvetto
}  // namespace org

namespace quorvane {
namespace ap {

constexpr char kDiagnosticReportElapsedMetric[] =
    "AccessPoint.DiagnosticReport.ElapsedMs";

// GetReport is called without waiting: the answer starts (200, with the
// pipe's read end as the body, which the web router drains) as soon as the
// daemon writes or answers, so a report of any size flows while this
// process serves other requests. A daemon that answers with an error
// before writing anything gets 500 to the client. A bounded number of
// calls is unanswered at once; later requests wait here in arrival order,
// each starting its call as an earlier one is answered.
class DiagnosticReportRequestHandler : public webserv::RequestHandlerInterface {
 public:
  // Both must outlive the handler.
  DiagnosticReportRequestHandler(
      org::salvetto::ap::Diagnostics::ObjectManagerProxy* diagnostics,
      metrics::MetricsLibraryInterface* metrics);
  ~DiagnosticReportRequestHandler() override;

  void HandleRequest(std::unique_ptr<webserv::Request> request,
                     std::unique_ptr<webserv::Response> response) override;

 private:
  struct Report;
  struct Held {
    std::unique_ptr<webserv::Response> response;
    base::TimeTicks arrival;
  };

  // Calls GetReport for the request that came at |arrival|, with what is
  // left of its time.
  void StartReport(std::unique_ptr<webserv::Response> response,
                   base::TimeTicks arrival);
  // Starts the waiting requests that now have room, oldest first.
  void StartHeld();
  // The daemon wrote its first bytes or closed the pipe.
  void OnReadable(uint64_t id);
  void OnReply(uint64_t id, dbus::Response* response);
  void OnError(uint64_t id, dbus::ErrorResponse* error);
  // Starts the answer with the pipe as its body.
  void StartStream(Report* report);

  org::salvetto::ap::Diagnostics::ObjectManagerProxy* diagnostics_;
  metrics::MetricsLibraryInterface* metrics_;
  // Reports whose GetReport call has not been answered yet.
  std::map<uint64_t, std::unique_ptr<Report>> reports_;
  // Requests waiting for room among those calls, oldest first.
  std::deque<Held> held_;
  uint64_t next_id_ = 1;

  base::WeakPtrFactory<DiagnosticReportRequestHandler> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_PORTICO_DIAGNOSTIC_REPORT_REQUEST_HANDLER_H_
