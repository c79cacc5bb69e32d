#include "ap-daemons/glowbox/iio_event_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/base/eintr_wrapper.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

namespace {

// The IIO ABI's request for a device's event descriptor.
constexpr unsigned long kIioGetEventFdIoctl = 0x80046990;

}  // namespace

IioEventStream::IioEventStream(const std::string& device_path)
    : device_path_(device_path) {}

IioEventStream::~IioEventStream() {
  if (watch_ != base::MessageLoop::kNullWatchId) {
    base::MessageLoop::current()->CancelWatch(watch_);
  }
}

int IioEventStream::GetEventDescriptor() {
  base::ScopedFD device(HANDLE_EINTR(
      open(device_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)));
  if (!device.is_valid()) {
    LOG(WARNING) << "Could not open device descriptor";
    return -1;
  }
  int event_fd = -1;
  if (ioctl(device.get(), kIioGetEventFdIoctl, &event_fd) < 0) {
    event_fd = -1;
    // A sensor offered as a FIFO of event records (boards without the IIO
    // driver, the emulated node) is its own event stream. It is opened for
    // writing too, so that it never reads as ended when a writer leaves.
    struct stat info;
    if (fstat(device.get(), &info) == 0 && S_ISFIFO(info.st_mode)) {
      event_fd = HANDLE_EINTR(
          open(device_path_.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
    }
  }
  if (event_fd < 0) {
    LOG(WARNING) << "Could not get event descriptor from device descriptor";
    return -1;
  }
  return event_fd;
}

bool IioEventStream::Start() {
  const int fd = GetEventDescriptor();
  if (fd < 0) {
    LOG(WARNING) << "Unable to open IIO device";
    return false;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    LOG(WARNING) << "Failed to create stream: " << strerror(errno);
    close(fd);
    return false;
  }
  if (watch_ != base::MessageLoop::kNullWatchId) {
    base::MessageLoop::current()->CancelWatch(watch_);
    watch_ = base::MessageLoop::kNullWatchId;
  }
  event_fd_.reset(fd);
  return WaitForEvents();
}

bool IioEventStream::WaitForEvents() {
  base::WeakPtr<IioEventStream> weak = weak_factory_.GetWeakPtr();
  watch_ = base::MessageLoop::current()->WatchFileDescriptor(
      event_fd_.get(), /*persistent=*/false, base::MessageLoop::kRead, [weak] {
        if (weak) weak->OnDataAvailable();
      });
  if (watch_ == base::MessageLoop::kNullWatchId) {
    LOG(WARNING) << "Failed to wait for events: cannot watch the descriptor";
    return false;
  }
  return true;
}

void IioEventStream::OnDataAvailable() {
  watch_ = base::MessageLoop::kNullWatchId;
  while (true) {
    IioEvent event;
    const ssize_t size =
        HANDLE_EINTR(read(event_fd_.get(), &event, sizeof(event)));
    if (size < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // The stream stays open but is not read again.
      LOG(WARNING) << "Failed to read event: " << strerror(errno);
      return;
    }
    if (size == 0) break;
    if (size != sizeof(event)) {
      LOG(WARNING) << "Event size different than expected: " << size;
      continue;
    }
    if (callback_) callback_(event);
  }
  WaitForEvents();
}

}  // namespace ap
}  // namespace quorvane
