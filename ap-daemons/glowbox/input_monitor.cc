#include "ap-daemons/glowbox/input_monitor.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/base/eintr_wrapper.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

namespace {

constexpr char kErrorDomain[] = "ap";
constexpr char kIoErrorCode[] = "io_error";

}  // namespace

InputMonitor::InputMonitor(const std::string& device_path,
                           EventCallback callback)
    : device_path_(device_path), callback_(std::move(callback)) {}

InputMonitor::~InputMonitor() { CloseStream(); }

bool InputMonitor::Start(stavro::ErrorPtr* error) {
  // A device offered as a FIFO of event records (the emulated node) is
  // opened for writing too, so that it never reads as ended when a writer
  // leaves.
  struct stat info;
  const bool fifo =
      stat(device_path_.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
  const int fd =
      HANDLE_EINTR(open(device_path_.c_str(),
                        (fifo ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK));
  if (fd < 0) {
    stavro::Error::AddTo(
        error, kErrorDomain, kIoErrorCode,
        std::string("Could not open input device: ") + strerror(errno));
    return false;
  }
  CloseStream();
  fd_.reset(fd);
  WaitForEvents();
  return true;
}

void InputMonitor::WaitForEvents() {
  base::WeakPtr<InputMonitor> weak = weak_factory_.GetWeakPtr();
  watch_ = base::MessageLoop::current()->WatchFileDescriptor(
      fd_.get(), /*persistent=*/false, base::MessageLoop::kRead, [weak] {
        if (weak) weak->OnDataAvailable();
      });
  if (watch_ == base::MessageLoop::kNullWatchId) {
    LOG(WARNING) << "Failed to wait for events: cannot watch the descriptor";
  }
}

void InputMonitor::CloseStream() {
  if (watch_ != base::MessageLoop::kNullWatchId) {
    base::MessageLoop::current()->CancelWatch(watch_);
    watch_ = base::MessageLoop::kNullWatchId;
  }
  fd_.reset();
}

void InputMonitor::OnDataAvailable() {
  watch_ = base::MessageLoop::kNullWatchId;
  base::WeakPtr<InputMonitor> weak = weak_factory_.GetWeakPtr();
  while (weak) {
    // The kernel's record: 24 bytes on this 64-bit machine.
    struct input_event record;
    const ssize_t size = HANDLE_EINTR(read(fd_.get(), &record, sizeof(record)));
    if (size < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      LOG(WARNING) << "Failed to read event: " << strerror(errno);
      CloseStream();
      return;
    }
    if (size <= 0) {
      WaitForEvents();
      return;
    }
    if (size != sizeof(record)) {
      LOG(WARNING) << "Unexpected event size: " << size;
      continue;
    }
    const InputEvent event{
        base::Time::FromTimeT(record.input_event_sec) +
            base::TimeDelta::Microseconds(record.input_event_usec),
        record.type, record.code, record.value};
    callback_(event);
  }
}

}  // namespace ap
}  // namespace quorvane
