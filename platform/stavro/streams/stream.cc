#include "platform/stavro/streams/stream.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/base/logging.h"

namespace stavro {

namespace errors {
namespace stream {
const char kDomain[] = "stream";
const char kOperationNotSupported[] = "operation_not_supported";
const char kStreamClosed[] = "stream_closed";
}  // namespace stream
}  // namespace errors

namespace {

bool ReportClosed(ErrorPtr* error) {
  Error::AddTo(error, errors::stream::kDomain, errors::stream::kStreamClosed,
               "The stream is closed");
  return false;
}

bool ReportNotSupported(ErrorPtr* error, const std::string& what) {
  Error::AddTo(error, errors::stream::kDomain,
               errors::stream::kOperationNotSupported, what);
  return false;
}

// Whether |fd| is ready for |events| right now.
bool IsReady(int fd, short events) {
  pollfd poll_fd = {fd, events, 0};
  int result;
  do {
    result = poll(&poll_fd, 1, 0);
  } while (result < 0 && errno == EINTR);
  return result > 0;
}

}  // namespace

// ---- MemoryStream

StreamPtr MemoryStream::OpenCopyOf(const void* buffer, size_t size,
                                   ErrorPtr* error) {
  return OpenCopyOf(std::string(static_cast<const char*>(buffer), size), error);
}

StreamPtr MemoryStream::OpenCopyOf(std::string data, ErrorPtr* /*error*/) {
  return StreamPtr(new MemoryStream(std::move(data)));
}

StreamPtr MemoryStream::OpenCopyOf(const std::vector<uint8_t>& data,
                                   ErrorPtr* error) {
  return OpenCopyOf(data.data(), data.size(), error);
}

bool MemoryStream::ReadNonBlocking(void* buffer, size_t size, size_t* size_read,
                                   bool* end_of_stream, ErrorPtr* error) {
  if (!open_) return ReportClosed(error);
  size_t count = std::min(size, data_.size() - position_);
  memcpy(buffer, data_.data() + position_, count);
  position_ += count;
  *size_read = count;
  if (end_of_stream) *end_of_stream = count == 0 && size > 0;
  return true;
}

bool MemoryStream::WriteNonBlocking(const void*, size_t, size_t*,
                                    ErrorPtr* error) {
  return ReportNotSupported(error, "Memory streams are read-only");
}

bool MemoryStream::WaitForData(AccessMode mode,
                               std::function<void(AccessMode)> callback,
                               ErrorPtr* error) {
  if (!open_) return ReportClosed(error);
  if (mode != AccessMode::kRead) {
    return ReportNotSupported(error, "Memory streams are read-only");
  }
  base::MessageLoop::current()->PostTask(
      [callback = std::move(callback), mode] { callback(mode); });
  return true;
}

bool MemoryStream::CloseBlocking(ErrorPtr* /*error*/) {
  open_ = false;
  return true;
}

// ---- FileStream

FileStream::FileStream(int fd, bool own_descriptor, AccessMode mode)
    : fd_(fd), own_descriptor_(own_descriptor), mode_(mode) {}

FileStream::~FileStream() { CloseBlocking(nullptr); }

StreamPtr FileStream::Open(const std::string& path, AccessMode mode,
                           Disposition disposition, ErrorPtr* error) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case AccessMode::kRead:
      flags |= O_RDONLY;
      break;
    case AccessMode::kWrite:
      flags |= O_WRONLY;
      break;
    case AccessMode::kReadWrite:
      flags |= O_RDWR;
      break;
  }
  switch (disposition) {
    case Disposition::kOpenExisting:
      break;
    case Disposition::kCreateAlways:
      flags |= O_CREAT | O_TRUNC;
      break;
    case Disposition::kCreateNewOnly:
      flags |= O_CREAT | O_EXCL;
      break;
    case Disposition::kTruncateExisting:
      flags |= O_TRUNC;
      break;
  }
  int fd;
  do {
    fd = open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    Error::AddSystemError(error, errno, "Failed to open " + path);
    return nullptr;
  }
  return StreamPtr(new FileStream(fd, true, mode));
}

StreamPtr FileStream::FromFileDescriptor(int fd, bool own_descriptor,
                                         ErrorPtr* error) {
  int flags = fcntl(fd, F_GETFL);
  if (fd < 0 || flags < 0) {
    Error::AddSystemError(error, fd < 0 ? EBADF : errno,
                          "Invalid file descriptor");
    return nullptr;
  }
  AccessMode mode = AccessMode::kReadWrite;
  if ((flags & O_ACCMODE) == O_RDONLY) mode = AccessMode::kRead;
  if ((flags & O_ACCMODE) == O_WRONLY) mode = AccessMode::kWrite;
  return StreamPtr(new FileStream(fd, own_descriptor, mode));
}

bool FileStream::CanRead() const {
  return IsOpen() && mode_ != AccessMode::kWrite;
}

bool FileStream::CanWrite() const {
  return IsOpen() && mode_ != AccessMode::kRead;
}

bool FileStream::ReadNonBlocking(void* buffer, size_t size, size_t* size_read,
                                 bool* end_of_stream, ErrorPtr* error) {
  if (!IsOpen()) return ReportClosed(error);
  if (!CanRead()) return ReportNotSupported(error, "Stream is not readable");
  *size_read = 0;
  if (end_of_stream) *end_of_stream = false;
  if (size == 0) return true;
  if (!IsReady(fd_, POLLIN)) return true;
  ssize_t count;
  do {
    count = read(fd_, buffer, size);
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    Error::AddSystemError(error, errno, "Failed to read");
    return false;
  }
  *size_read = static_cast<size_t>(count);
  if (end_of_stream) *end_of_stream = count == 0;
  return true;
}

bool FileStream::WriteNonBlocking(const void* buffer, size_t size,
                                  size_t* size_written, ErrorPtr* error) {
  if (!IsOpen()) return ReportClosed(error);
  if (!CanWrite()) return ReportNotSupported(error, "Stream is not writable");
  *size_written = 0;
  if (size == 0 || !IsReady(fd_, POLLOUT)) return true;
  // A pipe that polls writable takes PIPE_BUF bytes without blocking, even
  // when the descriptor itself is in blocking mode (it may be shared with
  // another process, so its flags are left alone).
  ssize_t count;
  do {
    count = write(fd_, buffer, std::min<size_t>(size, PIPE_BUF));
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    Error::AddSystemError(error, errno, "Failed to write");
    return false;
  }
  *size_written = static_cast<size_t>(count);
  return true;
}

bool FileStream::WaitForData(AccessMode mode,
                             std::function<void(AccessMode)> callback,
                             ErrorPtr* error) {
  if (!IsOpen()) return ReportClosed(error);
  base::MessageLoop* loop = base::MessageLoop::current();
  CHECK(loop);
  bool read = mode == AccessMode::kRead;
  base::MessageLoop::WatchId* watch = read ? &read_watch_ : &write_watch_;
  if (*watch) loop->CancelWatch(*watch);
  *watch = loop->WatchFileDescriptor(
      fd_, false, read ? base::MessageLoop::kRead : base::MessageLoop::kWrite,
      [watch, mode, callback = std::move(callback)] {
        *watch = base::MessageLoop::kNullWatchId;
        callback(mode);
      });
  return true;
}

void FileStream::CancelWatches() {
  base::MessageLoop* loop = base::MessageLoop::current();
  for (auto* watch : {&read_watch_, &write_watch_}) {
    if (*watch && loop) loop->CancelWatch(*watch);
    *watch = base::MessageLoop::kNullWatchId;
  }
}

bool FileStream::CloseBlocking(ErrorPtr* error) {
  if (fd_ < 0) return true;
  CancelWatches();
  int fd = fd_;
  fd_ = -1;
  if (own_descriptor_ && close(fd) != 0 && errno != EINTR) {
    Error::AddSystemError(error, errno, "Failed to close");
    return false;
  }
  return true;
}

// ---- CopyData

namespace stream_utils {

namespace {

class CopyJob : public std::enable_shared_from_this<CopyJob> {
 public:
  CopyJob(StreamPtr in, StreamPtr out, CopyDataSuccessCallback success,
          CopyDataErrorCallback failure)
      : in_(std::move(in)),
        out_(std::move(out)),
        success_(std::move(success)),
        failure_(std::move(failure)),
        buffer_(kBufferSize) {}

  // One round: fill the buffer when empty, drain it as far as the output
  // takes, then wait for whichever side holds things up.
  void Step() {
    ErrorPtr error;
    if (pending_ == 0 && !end_of_input_) {
      size_t read = 0;
      if (!in_->ReadNonBlocking(buffer_.data(), buffer_.size(), &read,
                                &end_of_input_, &error)) {
        return Fail(error.get());
      }
      offset_ = 0;
      pending_ = read;
      if (read == 0 && !end_of_input_) {
        return Wait(in_.get(), Stream::AccessMode::kRead);
      }
    }
    if (pending_ > 0) {
      size_t written = 0;
      if (!out_->WriteNonBlocking(buffer_.data() + offset_, pending_, &written,
                                  &error)) {
        return Fail(error.get());
      }
      offset_ += written;
      pending_ -= written;
      copied_ += written;
      if (pending_ > 0) return Wait(out_.get(), Stream::AccessMode::kWrite);
    }
    if (end_of_input_ && pending_ == 0) {
      auto success = std::move(success_);
      success(std::move(in_), std::move(out_), copied_);
      return;
    }
    // More to do: yield to the loop between chunks.
    auto self = shared_from_this();
    base::MessageLoop::current()->PostTask([self] { self->Step(); });
  }

 private:
  static constexpr size_t kBufferSize = 4096;

  void Wait(Stream* stream, Stream::AccessMode mode) {
    ErrorPtr error;
    auto self = shared_from_this();
    if (!stream->WaitForData(
            mode, [self](Stream::AccessMode) { self->Step(); }, &error)) {
      Fail(error.get());
    }
  }

  void Fail(const Error* error) {
    auto failure = std::move(failure_);
    failure(std::move(in_), std::move(out_), error);
  }

  StreamPtr in_;
  StreamPtr out_;
  CopyDataSuccessCallback success_;
  CopyDataErrorCallback failure_;
  std::vector<char> buffer_;
  size_t offset_ = 0;
  size_t pending_ = 0;
  bool end_of_input_ = false;
  uint64_t copied_ = 0;
};

}  // namespace

void CopyData(StreamPtr in_stream, StreamPtr out_stream,
              CopyDataSuccessCallback success_callback,
              CopyDataErrorCallback error_callback) {
  auto job = std::make_shared<CopyJob>(
      std::move(in_stream), std::move(out_stream), std::move(success_callback),
      std::move(error_callback));
  base::MessageLoop::current()->PostTask([job] { job->Step(); });
}

}  // namespace stream_utils

}  // namespace stavro
