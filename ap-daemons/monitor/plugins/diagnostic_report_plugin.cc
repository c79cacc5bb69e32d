#include "ap-daemons/monitor/plugins/diagnostic_report_plugin.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <memory>
#include <utility>

#include "ap-daemons/diagnostics/diagnostic_report.pb.h"
#include "ap-daemons/monitor/monitor.h"
#include "ap/common/dbus_pipe.h"
#include "ap/common/tessaly_command_proxy.h"
#include "ap/common/upload_type_url.h"
#include "platform/base/logging.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "platform/dbus/scoped_dbus_error.h"
#include "platform/stavro/error.h"

namespace quorvane {
namespace ap {

namespace {

constexpr char kDiagnosticsService[] = "org.salvetto.ap.Diagnostics";
constexpr char kDiagnosticsPath[] = "/org/salvetto/ap/Diagnostics/Manager";
constexpr char kDiagnosticsInterface[] = "org.salvetto.ap.Diagnostics.Manager";
// The name the report is uploaded under, which is not its schema's own.
constexpr char kUploadedMessageName[] = "tolvane.ap.logs.DiagnosticReport";

// Asks for the report, handing over the write end of |pipe|; the message
// of a failure in |error_message|.
bool RequestReport(dbus::Bus* bus, DBusPipe* pipe, std::string* error_message) {
  dbus::ObjectProxy* proxy = bus->GetObjectProxy(
      kDiagnosticsService, dbus::ObjectPath(kDiagnosticsPath));
  dbus::MethodCall call(*proxy, kDiagnosticsInterface, "GetReport");
  {
    // Our copy of the write end goes as soon as the call returns, so that
    // the read end sees the end of the stream when the daemon closes its
    // own.
    dbus::FileDescriptor write_fd = pipe->TakeWriteFd();
    dbus::MessageWriter(&call).AppendFileDescriptor(write_fd.get());
  }
  dbus::ScopedDBusError error;
  std::unique_ptr<dbus::Response> response =
      proxy->CallMethodAndBlockWithErrorDetails(
          &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT, &error);
  if (!response) {
    *error_message = error.is_set() ? error.message() : "No reply";
    return false;
  }
  if (dbus::MessageReader(response.get()).HasMoreData()) {
    *error_message = "Too many parameters in a method call";
    return false;
  }
  return true;
}

// Decompresses a gzip or zlib stream (told apart by its header) and parses
// it. A stream cut before its end is refused even when the bytes so far
// happen to parse: a report silently missing its tail would pass for whole.
bool ParseReport(const std::string& bytes, size_t max_size,
                 DiagnosticReport* report) {
  z_stream stream = {};
  // 15 bits of window, plus 32 for gzip or zlib detection.
  if (inflateInit2(&stream, 15 + 32) != Z_OK) return false;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buffer[16384];
  int result;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof(buffer);
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof(buffer) - stream.avail_out);
    if (out.size() > max_size) {
      LOG(WARNING) << "Diagnostic report larger than " << max_size
                   << " bytes once inflated";
      result = Z_DATA_ERROR;
    }
  } while (result == Z_OK);
  inflateEnd(&stream);
  return result == Z_STREAM_END && report->ParseFromString(out);
}

}  // namespace

void DiagnosticReportPlugin::Start() {
  monitor()->RegisterZeqCommand(
      kCommandName,
      [this](org::salvetto::Tessaly::CommandProxyInterface* command) {
        UploadDiagnosticReport(command);
      });
}

void DiagnosticReportPlugin::Stop() {
  monitor()->UnregisterZeqCommand(kCommandName);
}

bool DiagnosticReportPlugin::ReadReport(int fd, std::string* bytes) const {
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::microseconds(read_timeout_.InMicroseconds());
  char buffer[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      LOG(WARNING) << "Diagnostic report not finished in time";
      return false;
    }
    struct pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) continue;
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (bytes->size() + static_cast<size_t>(n) > max_report_size_) {
      LOG(WARNING) << "Diagnostic report larger than " << max_report_size_
                   << " bytes";
      return false;
    }
    bytes->append(buffer, n);
  }
}

void DiagnosticReportPlugin::UploadDiagnosticReport(
    org::salvetto::Tessaly::CommandProxyInterface* command) {
  stavro::ErrorPtr pipe_error;
  std::unique_ptr<DBusPipe> pipe = DBusPipe::Create(&pipe_error);
  std::string error_message;
  if (!pipe) {
    error_message = pipe_error ? pipe_error->GetMessage() : "";
  } else if (RequestReport(monitor()->bus().get(), pipe.get(),
                           &error_message)) {
    std::string bytes;
    DiagnosticReport report;
    bool parsed = false;
    {
      dbus::FileDescriptor read_fd = pipe->TakeReadFd();
      parsed = ReadReport(read_fd.get(), &bytes) &&
               ParseReport(bytes, max_report_size_, &report);
    }
    if (!parsed) {
      LOG(WARNING) << "Could not parse diagnostic report";
      command->Abort("", "", nullptr);
      return;
    }
    // The uploader refusing the report is a failure too: the cloud must
    // not believe a report is on its way.
    if (!monitor()->RecordStructuredData(UploadTypeUrl(kUploadedMessageName),
                                         report)) {
      LOG(WARNING) << "Failed to upload diagnostic report";
      command->Abort("", "", nullptr);
      return;
    }
    command->Complete({}, nullptr);
    return;
  }
  LOG(WARNING) << "Failed to generate diagnostic report: " << error_message;
  command->Abort("", "", nullptr);
}

}  // namespace ap
}  // namespace quorvane
