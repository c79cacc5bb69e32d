#include "testing/fakes/fake_diagnostics.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/base/string_util.h"
#include "platform/dbus/exported_object.h"
#include "platform/dbus/file_descriptor.h"

namespace aptest {

namespace {

std::string Compress(const std::string& bytes,
                     google::protobuf::io::GzipOutputStream::Format format) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream sink(&out);
    google::protobuf::io::GzipOutputStream::Options options;
    options.format = format;
    google::protobuf::io::GzipOutputStream gzip(&sink, options);
    void* data;
    int size;
    size_t written = 0;
    while (written < bytes.size() && gzip.Next(&data, &size)) {
      size_t n = std::min(static_cast<size_t>(size), bytes.size() - written);
      memcpy(data, bytes.data() + written, n);
      written += n;
      if (n < static_cast<size_t>(size)) gzip.BackUp(size - n);
    }
    gzip.Close();
  }
  return out;
}

void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += n;
  }
}

}  // namespace

FakeDiagnostics::~FakeDiagnostics() {
  for (int fd : held_) close(fd);
}

bool FakeDiagnostics::Start(dbus::Bus* bus) {
  dbus::ExportedObject* object =
      bus->GetExportedObject(dbus::ObjectPath(kPath));
  return object->ExportMethodAndBlock(
             kInterface, "GetReport",
             [this](dbus::MethodCall* call,
                    dbus::ExportedObject::ResponseSender sender) {
               HandleGetReport(call, std::move(sender));
             }) &&
         bus->RequestOwnershipAndBlock(kService);
}

std::string FakeDiagnostics::Stream() const {
  std::string report;
  base::HexDecode(GetValue("report", ""), &report);
  const std::string format = GetValue("format", "gzip");
  std::string stream =
      format == "raw"
          ? report
          : Compress(report,
                     format == "zlib"
                         ? google::protobuf::io::GzipOutputStream::ZLIB
                         : google::protobuf::io::GzipOutputStream::GZIP);
  const std::string truncate = GetValue("truncate", "");
  if (!truncate.empty()) {
    // A negative count drops that many bytes from the end.
    const long count = atol(truncate.c_str());
    const size_t keep =
        count < 0 ? stream.size() - std::min(stream.size(),
                                             static_cast<size_t>(-count))
                  : std::min(stream.size(), static_cast<size_t>(count));
    stream.resize(keep);
  }
  return stream;
}

void FakeDiagnostics::HandleGetReport(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  Record("GetReport");
  dbus::MessageReader reader(call);
  dbus::FileDescriptor fd;
  if (!reader.PopFileDescriptor(&fd) || !fd.is_valid()) {
    sender(dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_INVALID_ARGS,
                                               "Expected (h fd)"));
    return;
  }
  Answer(call, std::move(sender), "GetReport", "",
         [this, raw = fd.release()](dbus::MethodCall* c) {
           const std::string stream = Stream();
           if (GetValue("hold", "") == "true") {
             WriteAll(raw, stream);
             held_.push_back(raw);
           } else {
             // A report larger than the pipe's buffer is read while we
             // write.
             std::thread([raw, stream] {
               WriteAll(raw, stream);
               close(raw);
             }).detach();
           }
           return dbus::Response::FromMethodCall(c);
         });
}

}  // namespace aptest
