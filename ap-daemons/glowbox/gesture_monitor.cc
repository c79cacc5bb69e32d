#include "ap-daemons/glowbox/gesture_monitor.h"

#include <utility>

#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

namespace {

constexpr int kThresholdEvent = 0;
constexpr int kProximityChannel = 8;
constexpr int kRising = 1;
constexpr int kFalling = 2;
constexpr int64_t kMaxWaveNanoseconds = 499999999;

}  // namespace

GestureMonitor::GestureMonitor(std::unique_ptr<IioEventStream> stream)
    : stream_(std::move(stream)) {
  stream_->SetEventCallback([this](const IioEvent& event) { OnEvent(event); });
  if (!stream_->Start()) {
    LOG(WARNING) << "Unable to start reading from event stream";
  }
}

GestureMonitor::~GestureMonitor() = default;

void GestureMonitor::OnEvent(const IioEvent& event) {
  const int type = IioEventType(event.id);
  if (type != kThresholdEvent) {
    LOG(WARNING) << "Unexpected event type: " << type;
    return;
  }
  const int channel = IioEventChannelType(event.id);
  if (channel != kProximityChannel) {
    LOG(WARNING) << "Unexpected channel type: " << channel;
    return;
  }
  const int direction = IioEventDirection(event.id);
  if (direction == kFalling) {
    last_falling_timestamp_ = event.timestamp;
    return;
  }
  if (direction != kRising) {
    LOG(WARNING) << "Unexpected event direction: " << direction;
    return;
  }
  // The falling event is not consumed: each rise within the window of the
  // same fall is a wave. Wraps as the kernel's signed arithmetic does.
  const int64_t elapsed =
      static_cast<int64_t>(static_cast<uint64_t>(event.timestamp) -
                           static_cast<uint64_t>(last_falling_timestamp_));
  if (elapsed <= kMaxWaveNanoseconds && wave_callback_) wave_callback_();
}

}  // namespace ap
}  // namespace quorvane
