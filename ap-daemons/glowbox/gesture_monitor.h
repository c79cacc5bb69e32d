// Recognises a hand wave over the proximity sensor: the reading falls below
// its lower threshold and rises above the upper one within half a second.

#ifndef AP_DAEMONS_GLOWBOX_GESTURE_MONITOR_H_
#define AP_DAEMONS_GLOWBOX_GESTURE_MONITOR_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "ap-daemons/glowbox/iio_event_stream.h"

namespace quorvane {
namespace ap {

class GestureMonitor {
 public:
  using WaveCallback = std::function<void()>;

  // Starts reading |stream| at once; a stream that cannot start leaves the
  // monitor inert.
  explicit GestureMonitor(std::unique_ptr<IioEventStream> stream);
  GestureMonitor(const GestureMonitor&) = delete;
  GestureMonitor& operator=(const GestureMonitor&) = delete;
  ~GestureMonitor();

  void SetWaveCallback(WaveCallback callback) {
    wave_callback_ = std::move(callback);
  }

  void OnEvent(const IioEvent& event);

 private:
  std::unique_ptr<IioEventStream> stream_;
  WaveCallback wave_callback_;
  int64_t last_falling_timestamp_ = 0;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_GLOWBOX_GESTURE_MONITOR_H_
