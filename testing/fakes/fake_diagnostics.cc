#include "testing/fakes/fake_diagnostics.h"

#include <errno.h>
#include <fcntl.h>
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "platform/base/message_loop.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/string_util.h"
#include "platform/base/time.h"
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

}  // namespace

struct FakeDiagnostics::Copy {
  base::ScopedFD fd;
  std::string bytes;
  size_t written = 0;
  bool hold = false;
  base::TimeDelta pace;
  base::MessageLoop::WatchId watch = base::MessageLoop::kNullWatchId;
  base::MessageLoop::TaskId task = base::MessageLoop::kNullTaskId;
  // Run once the copy has ended.
  std::function<void()> on_done;
};

FakeDiagnostics::FakeDiagnostics(FakeHost* host) : Fake(host) {}

FakeDiagnostics::~FakeDiagnostics() {
  base::MessageLoop* loop = base::MessageLoop::current();
  for (const auto& copy : copies_) {
    if (!loop) break;
    if (copy->watch != base::MessageLoop::kNullWatchId) {
      loop->CancelWatch(copy->watch);
    }
    if (copy->task != base::MessageLoop::kNullTaskId) {
      loop->CancelTask(copy->task);
    }
  }
  for (int fd : held_) close(fd);
}

bool FakeDiagnostics::Start(dbus::Bus* bus) {
  // A reader that gives up on a report closes its end while the copy runs:
  // that write fails instead of killing every fake of the process.
  signal(SIGPIPE, SIG_IGN);
  object_manager_ = std::make_unique<dbus::ExportedObjectManager>(
      bus, dbus::ObjectPath(kObjectManagerPath));
  if (!object_manager_->RegisterAndBlock()) return false;
  dbus::ExportedObject* object =
      bus->GetExportedObject(dbus::ObjectPath(kPath));
  if (!object->ExportMethodAndBlock(
          kInterface, "GetReport",
          [this](dbus::MethodCall* call,
                 dbus::ExportedObject::ResponseSender sender) {
            HandleGetReport(call, std::move(sender));
          })) {
    return false;
  }
  // The Manager has no properties.
  object_manager_->ClaimInterface(dbus::ObjectPath(kPath), kInterface,
                                  [](dbus::MessageWriter*) {});
  return bus->RequestOwnershipAndBlock(kService);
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
        count < 0 ? stream.size() -
                        std::min(stream.size(), static_cast<size_t>(-count))
                  : std::min(stream.size(), static_cast<size_t>(count));
    stream.resize(keep);
  }
  return stream;
}

void FakeDiagnostics::HandleGetReport(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  ++unanswered_;
  Record("GetReport " + std::to_string(unanswered_));
  Serve(call, [weak = weak_factory_.GetWeakPtr(),
               sender = std::move(sender)](std::unique_ptr<dbus::Response> r) {
    if (weak) --weak->unanswered_;
    sender(std::move(r));
  });
}

void FakeDiagnostics::Serve(dbus::MethodCall* call,
                            dbus::ExportedObject::ResponseSender sender) {
  if (GetValue("reply", "") == "held") {
    // Looked at again shortly: the test's SetValue lets it go.
    std::shared_ptr<dbus::MethodCall> kept(
        dbus::MethodCall::FromRawMessage(call->raw_message()));
    base::MessageLoop::current()->PostDelayedTask(
        [weak = weak_factory_.GetWeakPtr(), kept,
         sender = std::move(sender)]() mutable {
          if (weak) weak->Serve(kept.get(), std::move(sender));
        },
        base::TimeDelta::Milliseconds(20));
    return;
  }
  dbus::MessageReader reader(call);
  dbus::FileDescriptor fd;
  if (!reader.PopFileDescriptor(&fd) || !fd.is_valid()) {
    sender(dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_INVALID_ARGS,
                                               "Expected (h fd)"));
    return;
  }
  auto copy = std::make_shared<std::unique_ptr<Copy>>(std::make_unique<Copy>());
  (*copy)->fd.reset(fd.release());
  (*copy)->hold = GetValue("hold", "") == "true";
  (*copy)->pace =
      base::TimeDelta::Milliseconds(atoi(GetValue("pace_ms", "0").c_str()));
  auto start = [this, copy] {
    if (!*copy) return;
    Copy* raw = copy->get();
    raw->bytes = Stream();
    fcntl(raw->fd.get(), F_SETFL, fcntl(raw->fd.get(), F_GETFL) | O_NONBLOCK);
    copies_.push_back(std::move(*copy));
    Pump(raw);
  };
  if (GetValue("reply", "") != "after-write") {
    Answer(call, std::move(sender), "GetReport", "",
           [start](dbus::MethodCall* c) {
             start();
             return dbus::Response::FromMethodCall(c);
           });
    return;
  }
  // The answer, as scripted, follows the copy.
  std::shared_ptr<dbus::MethodCall> kept(
      dbus::MethodCall::FromRawMessage(call->raw_message()));
  (*copy)->on_done = [this, kept, sender = std::move(sender)]() mutable {
    Answer(
        kept.get(), std::move(sender), "GetReport", "",
        [](dbus::MethodCall* c) { return dbus::Response::FromMethodCall(c); });
  };
  start();
}

void FakeDiagnostics::Pump(Copy* copy) {
  copy->watch = base::MessageLoop::kNullWatchId;
  copy->task = base::MessageLoop::kNullTaskId;
  constexpr size_t kPacedChunk = 64 * 1024;
  size_t budget = copy->pace.is_zero() ? copy->bytes.size() : kPacedChunk;
  while (copy->written < copy->bytes.size() && budget > 0) {
    size_t n = std::min(budget, copy->bytes.size() - copy->written);
    ssize_t done = write(copy->fd.get(), copy->bytes.data() + copy->written, n);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      copy->watch = base::MessageLoop::current()->WatchFileDescriptor(
          copy->fd.get(), false, base::MessageLoop::kWrite,
          [weak = weak_factory_.GetWeakPtr(), copy] {
            if (weak) weak->Pump(copy);
          });
      return;
    }
    if (done <= 0) break;  // The reader is gone.
    copy->written += done;
    budget -= done;
  }
  if (copy->written < copy->bytes.size() && budget == 0) {
    copy->task = base::MessageLoop::current()->PostDelayedTask(
        [weak = weak_factory_.GetWeakPtr(), copy] {
          if (weak) weak->Pump(copy);
        },
        copy->pace);
    return;
  }
  Finish(copy);
}

void FakeDiagnostics::Finish(Copy* copy) {
  if (copy->hold) held_.push_back(copy->fd.release());
  copy->fd.reset();
  std::function<void()> on_done = std::move(copy->on_done);
  copies_.remove_if(
      [copy](const std::unique_ptr<Copy>& c) { return c.get() == copy; });
  if (on_done) on_done();
}

}  // namespace aptest
