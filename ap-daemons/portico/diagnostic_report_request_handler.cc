#include "ap-daemons/portico/diagnostic_report_request_handler.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "ap/common/dbus_pipe.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/time.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "platform/stavro/http/http_transport.h"
#include "platform/stavro/streams/stream.h"
#include "platform/webserv/request.h"
#include "platform/webserv/response.h"

namespace org {
namespace salvetto {
namespace ap {
namespace Diagnostics {

ObjectManagerProxy::ObjectManagerProxy(dbus::Bus* bus)
    : object_manager_(bus->GetObjectManager(
          kServiceName, dbus::ObjectPath(kObjectManagerPath))) {
  object_manager_->RegisterInterface(kManagerInterface, this);
}

ObjectManagerProxy::~ObjectManagerProxy() {
  object_manager_->UnregisterInterface(kManagerInterface);
}

dbus::ObjectProxy* ObjectManagerProxy::GetManagerProxy() const {
  if (!manager_path_.IsValid()) return nullptr;
  return object_manager_->GetObjectProxy(manager_path_);
}

void ObjectManagerProxy::ObjectAdded(const dbus::ObjectPath& object_path,
                                     const std::string& interface_name) {
  if (interface_name == kManagerInterface) manager_path_ = object_path;
}

void ObjectManagerProxy::ObjectRemoved(const dbus::ObjectPath& object_path,
                                       const std::string& interface_name) {
  if (interface_name == kManagerInterface && object_path == manager_path_) {
    manager_path_ = dbus::ObjectPath();
  }
}

}  // namespace Diagnostics
}  // namespace ap
}  // namespace salvetto
}  // namespace org

namespace quorvane {
namespace ap {

namespace {

constexpr char kGenerateFailed[] = "Failed to generate diagnostic report";
constexpr char kUnavailable[] = "Diagnostics service unavailable";

// The diagnostics daemon builds one report at a time and hands it to every
// call that came while it was built, so how many calls wait there decides
// nothing but what they cost: each holds a pipe, and each is an answer the
// bus expects on our connection, of which it lets a connection have 128
// unanswered. Past this many, requests wait here, holding no descriptor,
// and start their calls in arrival order as earlier ones are answered;
// a quarter of the bus's room leaves the rest to our other calls. With
// one listener's worth of requests waiting (128) and a report every 5 s,
// the newest is answered about four reports later, some 20 s.
constexpr size_t kMaxReportCalls = 32;
// How many requests wait for a call. The web router lets no more than a
// listener's connections, and as many requests that gave way at us, be
// unanswered here; past that the newcomer is refused at once.
constexpr size_t kMaxHeldReports = 256;
// The diagnostics daemon answers once its children's reports are in (they
// get 15 s) and its own report is built, which on a busy node can take
// longer than the bus's default 25 s: we wait well past that, yet answer
// before the web router gives up on the client (60 s).
constexpr int kGetReportTimeoutMs = 50 * 1000;

}  // namespace

struct DiagnosticReportRequestHandler::Report {
  std::unique_ptr<webserv::Response> response;
  dbus::FileDescriptor read_fd;
  base::TimeTicks start;
  base::MessageLoop::WatchId watch = base::MessageLoop::kNullWatchId;
  // The answer has started; the router reads the pipe.
  bool streaming = false;
};

DiagnosticReportRequestHandler::DiagnosticReportRequestHandler(
    org::salvetto::ap::Diagnostics::ObjectManagerProxy* diagnostics,
    metrics::MetricsLibraryInterface* metrics)
    : diagnostics_(diagnostics), metrics_(metrics) {}

DiagnosticReportRequestHandler::~DiagnosticReportRequestHandler() {
  base::MessageLoop* loop = base::MessageLoop::current();
  for (const auto& [id, report] : reports_) {
    if (loop && report->watch != base::MessageLoop::kNullWatchId) {
      loop->CancelWatch(report->watch);
    }
  }
}

void DiagnosticReportRequestHandler::HandleRequest(
    std::unique_ptr<webserv::Request> /*request*/,
    std::unique_ptr<webserv::Response> response) {
  if (!diagnostics_->GetManagerProxy()) {
    response->ReplyWithError(503, kUnavailable);
    return;
  }
  const base::TimeTicks arrival = base::MessageLoop::current()->NowTicks();
  if (held_.empty() && reports_.size() < kMaxReportCalls) {
    StartReport(std::move(response), arrival);
    return;
  }
  if (held_.size() >= kMaxHeldReports) {
    LOG_LIMITED(WARNING) << "Diagnostic report refused: " << held_.size()
                         << " requests waiting";
    response->ReplyWithError(503, kUnavailable);
    return;
  }
  held_.push_back({std::move(response), arrival});
}

void DiagnosticReportRequestHandler::StartHeld() {
  while (!held_.empty() && reports_.size() < kMaxReportCalls) {
    Held next = std::move(held_.front());
    held_.pop_front();
    StartReport(std::move(next.response), next.arrival);
  }
}

void DiagnosticReportRequestHandler::StartReport(
    std::unique_ptr<webserv::Response> response, base::TimeTicks arrival) {
  base::MessageLoop* loop = base::MessageLoop::current();
  // The request's time runs from its arrival, waiting here included, so
  // the client has its answer before the web router gives up on it.
  const int64_t left_ms =
      kGetReportTimeoutMs - (loop->NowTicks() - arrival).InMilliseconds();
  if (left_ms <= 0) {
    LOG_LIMITED(WARNING) << "GetReport failed: no room for the call in "
                         << kGetReportTimeoutMs << " ms";
    response->ReplyWithError(500, kGenerateFailed);
    return;
  }
  dbus::ObjectProxy* manager = diagnostics_->GetManagerProxy();
  if (!manager) {
    response->ReplyWithError(503, kUnavailable);
    return;
  }
  auto report = std::make_unique<Report>();
  report->start = arrival;
  stavro::ErrorPtr error;
  std::unique_ptr<DBusPipe> pipe = DBusPipe::Create(&error);
  if (!pipe) {
    response->ReplyWithError(500, kGenerateFailed);
    return;
  }
  CHECK(pipe->read_fd().is_valid() && pipe->write_fd().is_valid());
  report->response = std::move(response);
  report->read_fd = pipe->TakeReadFd();

  const uint64_t id = next_id_++;
  dbus::MethodCall call(
      *manager, org::salvetto::ap::Diagnostics::kManagerInterface, "GetReport");
  // The message carries its own copy of the write end; ours closes with
  // the pipe below, so the body ends when the daemon closes its copy.
  dbus::MessageWriter(&call).AppendFileDescriptor(pipe->write_fd().get());
  manager->CallMethodWithErrorCallback(
      &call, static_cast<int>(left_ms),
      [weak = weak_factory_.GetWeakPtr(), id](dbus::Response* reply) {
        if (weak) weak->OnReply(id, reply);
      },
      [weak = weak_factory_.GetWeakPtr(), id](dbus::ErrorResponse* error) {
        if (weak) weak->OnError(id, error);
      });
  pipe.reset();
  report->watch = loop->WatchFileDescriptor(
      report->read_fd.get(), false, base::MessageLoop::kRead,
      [weak = weak_factory_.GetWeakPtr(), id] {
        if (weak) weak->OnReadable(id);
      });
  reports_[id] = std::move(report);
}

void DiagnosticReportRequestHandler::OnReadable(uint64_t id) {
  auto it = reports_.find(id);
  if (it == reports_.end()) return;
  Report* report = it->second.get();
  report->watch = base::MessageLoop::kNullWatchId;
  // Readable without bytes is the end of the pipe: the daemon closed it
  // without writing, and its answer decides between an empty report and
  // an error.
  int available = 0;
  if (ioctl(report->read_fd.get(), FIONREAD, &available) == 0 &&
      available == 0) {
    return;
  }
  StartStream(report);
}

void DiagnosticReportRequestHandler::StartStream(Report* report) {
  if (report->streaming) return;
  report->streaming = true;
  if (report->watch != base::MessageLoop::kNullWatchId) {
    base::MessageLoop::current()->CancelWatch(report->watch);
    report->watch = base::MessageLoop::kNullWatchId;
  }
  const int fd = report->read_fd.release();
  stavro::StreamPtr stream =
      stavro::FileStream::FromFileDescriptor(fd, true, nullptr);
  if (!stream) {
    close(fd);
    report->response->ReplyWithError(500, "Failed to get response stream");
    return;
  }
  report->response->AddHeader("Content-Encoding", "gzip");
  report->response->ReplyWithStream(200, std::move(stream),
                                    stavro::http::mime::kApplicationProtobuf);
}

void DiagnosticReportRequestHandler::OnReply(uint64_t id,
                                             dbus::Response* /*reply*/) {
  auto it = reports_.find(id);
  if (it == reports_.end()) return;
  std::unique_ptr<Report> report = std::move(it->second);
  reports_.erase(it);
  StartStream(report.get());
  const base::TimeDelta elapsed =
      base::MessageLoop::current()->NowTicks() - report->start;
  metrics_->SendToVIX(kDiagnosticReportElapsedMetric,
                      static_cast<int>(elapsed.InMilliseconds()), 0, 30000, 50);
  StartHeld();
}

void DiagnosticReportRequestHandler::OnError(uint64_t id,
                                             dbus::ErrorResponse* error) {
  auto it = reports_.find(id);
  if (it == reports_.end()) return;
  std::unique_ptr<Report> report = std::move(it->second);
  reports_.erase(it);
  const std::string reason =
      error ? error->GetErrorName() + ": " + error->GetErrorMessage()
            : std::string("no reply");
  if (report->streaming) {
    // The answer has begun: the client gets what the daemon wrote.
    LOG_LIMITED(WARNING) << "Diagnostic report failed while streaming: "
                         << reason;
  } else {
    LOG_LIMITED(WARNING) << "GetReport failed: " << reason;
    if (report->watch != base::MessageLoop::kNullWatchId) {
      base::MessageLoop::current()->CancelWatch(report->watch);
    }
    report->response->ReplyWithError(500, kGenerateFailed);
  }
  StartHeld();
}

}  // namespace ap
}  // namespace quorvane
