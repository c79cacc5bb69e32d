#include "ap-daemons/triager/report_stream.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "ap-daemons/diagnostics/diagnostic_report.pb.h"
#include "platform/base/message_loop.h"

namespace quorvane {
namespace ap {

namespace {

constexpr char kStreamErrorDomain[] = "ap";
constexpr char kStreamIoError[] = "io_error";
// How much of an opaque report one read compresses at most, and how much
// compressed output a read may leave allocated once it is taken. Many
// reports can be read at once, each as slowly as its reader likes: what
// one holds between reads stays small.
constexpr size_t kSlice = 16 * 1024;
constexpr size_t kKeptOutput = 4 * kSlice;
// gzip framing, as the protocol-buffer library's gzip stream writes it,
// with a smaller window and hash table (about 64 KiB of state instead of
// 256 KiB): the same format for every reader, the logs compressing
// nearly as well.
constexpr int kGzipWindowBits = 13 + 16;
constexpr int kMemoryLevel = 6;

bool FailToCompress(stavro::ErrorPtr* error, const std::string& message) {
  stavro::Error::AddTo(error, kStreamErrorDomain, kStreamIoError, message);
  return false;
}

std::string FieldHead(int field, size_t size) {
  using google::protobuf::internal::WireFormatLite;
  // Two varints: at most 5 bytes for the key, 10 for the length.
  uint8_t head[15];
  uint8_t* end = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(
      WireFormatLite::MakeTag(field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED),
      head);
  end =
      google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(size, end);
  return std::string(reinterpret_cast<char*>(head), end - head);
}

}  // namespace

// Hands the serializer one buffer at a time and compresses each as it is
// filled, so the serialized message is never whole in memory.
class ReportStream::Sink : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  explicit Sink(ReportStream* stream) : stream_(stream), buffer_(kSlice) {}

  bool Next(void** data, int* size) override {
    if (!Drain()) return false;
    *data = buffer_.data();
    *size = static_cast<int>(buffer_.size());
    used_ = buffer_.size();
    total_ += used_;
    return true;
  }
  void BackUp(int count) override {
    used_ -= count;
    total_ -= count;
  }
  int64_t ByteCount() const override { return total_; }

  // Compresses what the serializer wrote into the buffer.
  bool Drain() {
    const bool ok = stream_->Deflate(buffer_.data(), used_, false);
    used_ = 0;
    return ok;
  }

 private:
  ReportStream* const stream_;
  std::vector<char> buffer_;
  size_t used_ = 0;
  int64_t total_ = 0;
};

// static
stavro::StreamPtr ReportStream::Create(DiagnosticReport* report,
                                       std::vector<ChildReport> children,
                                       stavro::ErrorPtr* error) {
  std::unique_ptr<ReportStream> stream(new ReportStream);
  if (deflateInit2(&stream->zlib_, Z_DEFAULT_COMPRESSION, Z_DEFLATED,
                   kGzipWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    FailToCompress(error, "Failed to start compressing the report");
    return nullptr;
  }
  stream->zlib_open_ = true;
  // In field order, after everything else, as the message's own
  // serialization puts them.
  auto add = [&stream](int field, std::shared_ptr<const std::string> body) {
    stream->entries_.push_back({FieldHead(field, body->size()), body});
  };
  for (std::string& crash : *report->mutable_crash_report()) {
    add(DiagnosticReport::kCrashReportFieldNumber,
        std::make_shared<const std::string>(std::move(crash)));
  }
  for (std::string& child : *report->mutable_child_report()) {
    add(DiagnosticReport::kChildReportFieldNumber,
        std::make_shared<const std::string>(std::move(child)));
  }
  for (ChildReport& child : children) {
    add(DiagnosticReport::kChildReportFieldNumber, std::move(child));
  }
  report->clear_crash_report();
  report->clear_child_report();
  {
    Sink sink(stream.get());
    if (!report->SerializeToZeroCopyStream(&sink) || !sink.Drain()) {
      FailToCompress(error, "Failed to compress the report");
      return nullptr;
    }
  }
  return stream;
}

ReportStream::~ReportStream() { Release(); }

void ReportStream::Release() {
  if (zlib_open_) deflateEnd(&zlib_);
  zlib_open_ = false;
  entries_.clear();
  std::string().swap(compressed_);
  read_ = 0;
}

bool ReportStream::Deflate(const char* data, size_t size, bool finish) {
  zlib_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  zlib_.avail_in = static_cast<uInt>(size);
  char out[16 * 1024];
  for (;;) {
    zlib_.next_out = reinterpret_cast<Bytef*>(out);
    zlib_.avail_out = sizeof(out);
    const int result = deflate(&zlib_, finish ? Z_FINISH : Z_NO_FLUSH);
    if (result == Z_STREAM_ERROR) return false;
    compressed_.append(out, sizeof(out) - zlib_.avail_out);
    if (finish) {
      if (result == Z_STREAM_END) return true;
      if (result != Z_OK && result != Z_BUF_ERROR) return false;
      continue;
    }
    if (zlib_.avail_in == 0 && zlib_.avail_out != 0) return true;
  }
}

bool ReportStream::Produce() {
  if (entries_.empty()) {
    finished_ = true;
    const bool ok = Deflate(nullptr, 0, true);
    deflateEnd(&zlib_);
    zlib_open_ = false;
    return ok;
  }
  Entry& entry = entries_.front();
  const std::string& body = *entry.body;
  if (entry_offset_ < entry.head.size()) {
    if (!Deflate(entry.head.data() + entry_offset_,
                 entry.head.size() - entry_offset_, false)) {
      return false;
    }
    entry_offset_ = entry.head.size();
  }
  const size_t body_offset = entry_offset_ - entry.head.size();
  const size_t slice = std::min(kSlice, body.size() - body_offset);
  if (!Deflate(body.data() + body_offset, slice, false)) return false;
  entry_offset_ += slice;
  if (entry_offset_ == entry.head.size() + body.size()) {
    // The last reader of a child's report gives it back here.
    entries_.pop_front();
    entry_offset_ = 0;
  }
  return true;
}

bool ReportStream::ReadNonBlocking(void* buffer, size_t size, size_t* size_read,
                                   bool* end_of_stream,
                                   stavro::ErrorPtr* error) {
  if (!open_) {
    stavro::Error::AddTo(error, stavro::errors::stream::kDomain,
                         stavro::errors::stream::kStreamClosed,
                         "The stream is closed");
    return false;
  }
  while (read_ == compressed_.size() && !finished_) {
    // The report's own part can be large; what follows comes in slices.
    if (compressed_.capacity() > kKeptOutput) {
      std::string().swap(compressed_);
    } else {
      compressed_.clear();
    }
    read_ = 0;
    if (!Produce())
      return FailToCompress(error, "Failed to compress the report");
  }
  const size_t count = std::min(size, compressed_.size() - read_);
  memcpy(buffer, compressed_.data() + read_, count);
  read_ += count;
  *size_read = count;
  if (end_of_stream) *end_of_stream = finished_ && read_ == compressed_.size();
  return true;
}

bool ReportStream::WriteNonBlocking(const void*, size_t, size_t*,
                                    stavro::ErrorPtr* error) {
  stavro::Error::AddTo(error, stavro::errors::stream::kDomain,
                       stavro::errors::stream::kOperationNotSupported,
                       "Report streams are read-only");
  return false;
}

bool ReportStream::WaitForData(AccessMode mode,
                               std::function<void(AccessMode)> callback,
                               stavro::ErrorPtr* error) {
  if (mode != AccessMode::kRead) {
    stavro::Error::AddTo(error, stavro::errors::stream::kDomain,
                         stavro::errors::stream::kOperationNotSupported,
                         "Report streams are read-only");
    return false;
  }
  // Always ready: the next read compresses what it returns.
  base::MessageLoop::current()->PostTask(
      [callback = std::move(callback), mode] { callback(mode); });
  return true;
}

bool ReportStream::CloseBlocking(stavro::ErrorPtr* /*error*/) {
  open_ = false;
  Release();
  return true;
}

}  // namespace ap
}  // namespace quorvane
