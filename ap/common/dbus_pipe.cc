#include "ap/common/dbus_pipe.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <utility>

#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

namespace {

constexpr char kErrorDomain[] = "ap";
constexpr char kIoError[] = "io_error";

}  // namespace

// static
std::unique_ptr<DBusPipe> DBusPipe::Create(stavro::ErrorPtr* error) {
  int fds[2];
  if (pipe(fds) != 0) {
    const int saved_errno = errno;
    stavro::Error::AddToPrintf(error, kErrorDomain, kIoError,
                               "Failed to create pipe: %s",
                               strerror(saved_errno));
    return nullptr;
  }
  dbus::FileDescriptor read_fd(fds[0]);
  dbus::FileDescriptor write_fd(fds[1]);
  if (!read_fd.is_valid() || !write_fd.is_valid()) {
    stavro::Error::AddTo(error, kErrorDomain, kIoError,
                         "Invalid pipe descriptors");
    return nullptr;
  }
  return std::unique_ptr<DBusPipe>(
      new DBusPipe(std::move(read_fd), std::move(write_fd)));
}

// static
stavro::StreamPtr DBusPipe::GetWritableStream(const dbus::FileDescriptor& fd,
                                              stavro::ErrorPtr* error) {
  const int duplicate = fd.is_valid() ? dup(fd.value()) : -1;
  if (duplicate < 0) {
    const int saved_errno = fd.is_valid() ? errno : EBADF;
    stavro::Error::AddToPrintf(error, kErrorDomain, kIoError,
                               "Failed to duplicate descriptor: %s",
                               strerror(saved_errno));
    return nullptr;
  }
  stavro::StreamPtr stream =
      stavro::FileStream::FromFileDescriptor(duplicate, true, error);
  if (!stream) close(duplicate);
  return stream;
}

DBusPipe::DBusPipe(dbus::FileDescriptor read_fd, dbus::FileDescriptor write_fd)
    : read_fd_(std::move(read_fd)), write_fd_(std::move(write_fd)) {}

DBusPipe::~DBusPipe() = default;

dbus::FileDescriptor DBusPipe::TakeReadFd() {
  CHECK(read_fd_.is_valid()) << "read_fd_.is_valid()";
  return std::move(read_fd_);
}

dbus::FileDescriptor DBusPipe::TakeWriteFd() {
  CHECK(write_fd_.is_valid()) << "write_fd_.is_valid()";
  return std::move(write_fd_);
}

}  // namespace ap
}  // namespace quorvane
