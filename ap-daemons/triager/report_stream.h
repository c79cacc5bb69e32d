// A diagnostic report as the readable gzip stream GetReport hands out,
// compressed as it is read. The reports of the children and of earlier
// crashes come last, each compressed and dropped as the reader takes it: a
// report of megabytes never sits in memory beside its compressed copy. A
// child's report is shared with every other report that sends it, and
// goes, with what it counts of the children's total, once the last of
// their readers has taken it.

#ifndef AP_DAEMONS_TRIAGER_REPORT_STREAM_H_
#define AP_DAEMONS_TRIAGER_REPORT_STREAM_H_

#include <zlib.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/triager/report_fetcher.h"
#include "platform/stavro/streams/stream.h"

namespace quorvane {
namespace ap {

class DiagnosticReport;

class ReportStream : public stavro::Stream {
 public:
  // Takes the report's crash and child reports out of |report| and
  // compresses the rest at once; |children| follow its own child reports.
  // Null, with |error| set, when the compressor can't start.
  static stavro::StreamPtr Create(DiagnosticReport* report,
                                  std::vector<ChildReport> children,
                                  stavro::ErrorPtr* error);
  ~ReportStream() override;

  bool IsOpen() const override { return open_; }
  bool CanRead() const override { return open_; }
  bool CanWrite() const override { return false; }
  bool ReadNonBlocking(void* buffer, size_t size, size_t* size_read,
                       bool* end_of_stream, stavro::ErrorPtr* error) override;
  bool WriteNonBlocking(const void* buffer, size_t size, size_t* size_written,
                        stavro::ErrorPtr* error) override;
  bool WaitForData(AccessMode mode, std::function<void(AccessMode)> callback,
                   stavro::ErrorPtr* error) override;
  bool CloseBlocking(stavro::ErrorPtr* error) override;

 private:
  class Sink;
  // One opaque report as a field of the message: its key and length, then
  // its bytes.
  struct Entry {
    std::string head;
    std::shared_ptr<const std::string> body;
  };

  ReportStream() = default;
  // Compresses |size| bytes onto |compressed_|; with |finish| the stream's
  // end too.
  bool Deflate(const char* data, size_t size, bool finish);
  // Compresses the next piece of the entries, or the end of the stream.
  bool Produce();
  void Release();

  z_stream zlib_ = {};
  bool zlib_open_ = false;
  bool open_ = true;
  bool finished_ = false;
  std::string compressed_;
  size_t read_ = 0;
  std::deque<Entry> entries_;
  // How much of the first entry (head, then body) is compressed.
  size_t entry_offset_ = 0;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_TRIAGER_REPORT_STREAM_H_
