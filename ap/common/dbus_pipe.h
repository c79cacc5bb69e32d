// A pipe whose two ends can be handed over D-Bus (type "h"): a daemon keeps
// the read end and passes the write end to the writer, which streams into it.

#ifndef AP_COMMON_DBUS_PIPE_H_
#define AP_COMMON_DBUS_PIPE_H_

#include <memory>

#include "platform/dbus/file_descriptor.h"
#include "platform/stavro/error.h"
#include "platform/stavro/streams/stream.h"

namespace quorvane {
namespace ap {

class DBusPipe {
 public:
  // A new pipe, or null with |error| set (domain "ap", code "io_error").
  static std::unique_ptr<DBusPipe> Create(stavro::ErrorPtr* error);

  // A writable stream over a duplicate of |fd| (a descriptor received over
  // D-Bus), which the stream closes when destroyed; null with |error| set
  // (domain "ap", code "io_error") when dup() fails.
  static stavro::StreamPtr GetWritableStream(const dbus::FileDescriptor& fd,
                                             stavro::ErrorPtr* error);

  DBusPipe(const DBusPipe&) = delete;
  DBusPipe& operator=(const DBusPipe&) = delete;
  ~DBusPipe();

  // Hand an end on; the pipe no longer closes it. Each end can be taken
  // once.
  dbus::FileDescriptor TakeReadFd();
  dbus::FileDescriptor TakeWriteFd();

  const dbus::FileDescriptor& read_fd() const { return read_fd_; }
  const dbus::FileDescriptor& write_fd() const { return write_fd_; }

 private:
  DBusPipe(dbus::FileDescriptor read_fd, dbus::FileDescriptor write_fd);

  dbus::FileDescriptor read_fd_;
  dbus::FileDescriptor write_fd_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_COMMON_DBUS_PIPE_H_
