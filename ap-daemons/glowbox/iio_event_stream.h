// The threshold events of an IIO sensor: the kernel hands them out on an
// event descriptor that an ioctl on the device returns; each read yields
// one 16-byte record. Read without blocking on the message loop.

#ifndef AP_DAEMONS_GLOWBOX_IIO_EVENT_STREAM_H_
#define AP_DAEMONS_GLOWBOX_IIO_EVENT_STREAM_H_

#include <cstdint>
#include <functional>
#include <string>

#include "platform/base/message_loop.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/weak_ptr.h"

namespace quorvane {
namespace ap {

// The kernel's IIO event record.
struct IioEvent {
  uint64_t id;
  int64_t timestamp;  // Nanoseconds.
};
static_assert(sizeof(IioEvent) == 16, "IIO event records are 16 bytes");

// Fields of IioEvent::id.
inline int IioEventType(uint64_t id) { return (id >> 56) & 0xff; }
inline int IioEventDirection(uint64_t id) { return (id >> 48) & 0x7f; }
inline int IioEventChannelType(uint64_t id) { return (id >> 32) & 0xff; }

class IioEventStream {
 public:
  using EventCallback = std::function<void(const IioEvent& event)>;

  // |device_path| is the sensor's device node.
  explicit IioEventStream(const std::string& device_path);
  IioEventStream(const IioEventStream&) = delete;
  IioEventStream& operator=(const IioEventStream&) = delete;
  virtual ~IioEventStream();

  void SetEventCallback(EventCallback callback) {
    callback_ = std::move(callback);
  }
  // True once the stream is reading.
  bool Start();

  // The device's event descriptor, or -1.
  virtual int GetEventDescriptor();

 private:
  bool WaitForEvents();
  void OnDataAvailable();

  const std::string device_path_;
  base::ScopedFD event_fd_;
  base::MessageLoop::WatchId watch_ = base::MessageLoop::kNullWatchId;
  EventCallback callback_;
  base::WeakPtrFactory<IioEventStream> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_GLOWBOX_IIO_EVENT_STREAM_H_
