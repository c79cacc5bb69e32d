// Byte streams over memory and file descriptors, read and written without
// blocking the message loop, and an asynchronous copy between two streams.

#ifndef PLATFORM_STAVRO_STREAMS_STREAM_H_
#define PLATFORM_STAVRO_STREAMS_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/message_loop.h"
#include "platform/stavro/error.h"

namespace stavro {

namespace errors {
namespace stream {
extern const char kDomain[];
extern const char kOperationNotSupported[];
extern const char kStreamClosed[];
}  // namespace stream
}  // namespace errors

class Stream {
 public:
  enum class AccessMode { kRead, kWrite, kReadWrite };

  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  virtual ~Stream() = default;

  virtual bool IsOpen() const = 0;
  virtual bool CanRead() const = 0;
  virtual bool CanWrite() const = 0;

  // Reads what is available now, at most |size| bytes. |*size_read| is 0
  // when nothing is available yet; |*end_of_stream| tells that nothing more
  // will come.
  virtual bool ReadNonBlocking(void* buffer, size_t size, size_t* size_read,
                               bool* end_of_stream, ErrorPtr* error) = 0;
  // Writes what fits now; |*size_written| may be 0.
  virtual bool WriteNonBlocking(const void* buffer, size_t size,
                                size_t* size_written, ErrorPtr* error) = 0;
  // Calls |callback| once, from the loop, when the stream is ready for
  // |mode| (kRead or kWrite).
  virtual bool WaitForData(AccessMode mode,
                           std::function<void(AccessMode)> callback,
                           ErrorPtr* error) = 0;
  virtual bool CloseBlocking(ErrorPtr* error) = 0;
};

using StreamPtr = std::unique_ptr<Stream>;

// Reads from its own copy of some bytes.
class MemoryStream : public Stream {
 public:
  static StreamPtr OpenCopyOf(const void* buffer, size_t size, ErrorPtr* error);
  static StreamPtr OpenCopyOf(std::string data, ErrorPtr* error);
  static StreamPtr OpenCopyOf(const std::vector<uint8_t>& data,
                              ErrorPtr* error);

  bool IsOpen() const override { return open_; }
  bool CanRead() const override { return open_; }
  bool CanWrite() const override { return false; }
  bool ReadNonBlocking(void* buffer, size_t size, size_t* size_read,
                       bool* end_of_stream, ErrorPtr* error) override;
  bool WriteNonBlocking(const void* buffer, size_t size, size_t* size_written,
                        ErrorPtr* error) override;
  bool WaitForData(AccessMode mode, std::function<void(AccessMode)> callback,
                   ErrorPtr* error) override;
  bool CloseBlocking(ErrorPtr* error) override;

 private:
  explicit MemoryStream(std::string data) : data_(std::move(data)) {}

  std::string data_;
  size_t position_ = 0;
  bool open_ = true;
};

// A file descriptor: a file, a pipe, a socket, a device.
class FileStream : public Stream {
 public:
  enum class Disposition {
    kOpenExisting,     // fails when missing
    kCreateAlways,     // created when missing, truncated when present
    kCreateNewOnly,    // fails when present
    kTruncateExisting  // fails when missing
  };

  ~FileStream() override;

  // Files are created 0644.
  static StreamPtr Open(const std::string& path, AccessMode mode,
                        Disposition disposition, ErrorPtr* error);
  // Wraps |fd|; with |own_descriptor| the stream closes it.
  static StreamPtr FromFileDescriptor(int fd, bool own_descriptor,
                                      ErrorPtr* error);

  int GetFileDescriptor() const { return fd_; }

  bool IsOpen() const override { return fd_ >= 0; }
  bool CanRead() const override;
  bool CanWrite() const override;
  bool ReadNonBlocking(void* buffer, size_t size, size_t* size_read,
                       bool* end_of_stream, ErrorPtr* error) override;
  bool WriteNonBlocking(const void* buffer, size_t size, size_t* size_written,
                        ErrorPtr* error) override;
  bool WaitForData(AccessMode mode, std::function<void(AccessMode)> callback,
                   ErrorPtr* error) override;
  bool CloseBlocking(ErrorPtr* error) override;

 private:
  FileStream(int fd, bool own_descriptor, AccessMode mode);
  void CancelWatches();

  int fd_;
  bool own_descriptor_;
  AccessMode mode_;
  base::MessageLoop::WatchId read_watch_ = base::MessageLoop::kNullWatchId;
  base::MessageLoop::WatchId write_watch_ = base::MessageLoop::kNullWatchId;
};

namespace stream_utils {

using CopyDataSuccessCallback = std::function<void(
    StreamPtr in_stream, StreamPtr out_stream, uint64_t size_copied)>;
using CopyDataErrorCallback = std::function<void(
    StreamPtr in_stream, StreamPtr out_stream, const Error* error)>;

// Copies everything from |in_stream| to |out_stream| in chunks on the
// message loop, then hands both streams back to one of the callbacks (which
// may simply drop them to close them).
void CopyData(StreamPtr in_stream, StreamPtr out_stream,
              CopyDataSuccessCallback success_callback,
              CopyDataErrorCallback error_callback);

}  // namespace stream_utils

}  // namespace stavro

#endif  // PLATFORM_STAVRO_STREAMS_STREAM_H_
