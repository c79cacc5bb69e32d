// Reads key events of an input (evdev) device without blocking on the
// message loop.

#ifndef AP_DAEMONS_GLOWBOX_INPUT_MONITOR_H_
#define AP_DAEMONS_GLOWBOX_INPUT_MONITOR_H_

#include <cstdint>
#include <functional>
#include <string>

#include "platform/base/message_loop.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/time.h"
#include "platform/base/weak_ptr.h"
#include "platform/stavro/error.h"

namespace quorvane {
namespace ap {

struct InputEvent {
  base::Time time;
  uint16_t type;
  uint16_t code;
  int32_t value;
};

class InputMonitor {
 public:
  using EventCallback = std::function<void(const InputEvent& event)>;

  InputMonitor(const std::string& device_path, EventCallback callback);
  InputMonitor(const InputMonitor&) = delete;
  InputMonitor& operator=(const InputMonitor&) = delete;
  ~InputMonitor();

  // True once reading; errors are "ap" / "io_error".
  bool Start(stavro::ErrorPtr* error);

 private:
  void WaitForEvents();
  void OnDataAvailable();
  void CloseStream();

  const std::string device_path_;
  EventCallback callback_;
  base::ScopedFD fd_;
  base::MessageLoop::WatchId watch_ = base::MessageLoop::kNullWatchId;
  base::WeakPtrFactory<InputMonitor> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_GLOWBOX_INPUT_MONITOR_H_
