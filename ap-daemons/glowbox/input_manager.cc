#include "ap-daemons/glowbox/input_manager.h"

#include "ap-daemons/glowbox/input_monitor.h"
#include "ap/common/platform_settings.h"
#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

namespace {

constexpr uint16_t kKeyEvent = 1;
constexpr int32_t kKeyPress = 1;
constexpr base::TimeDelta kMinFeedbackInterval =
    base::TimeDelta::Milliseconds(200);

}  // namespace

InputManager::InputManager(const std::string& device_path, base::Clock* clock)
    : clock_(clock) {
  if (device_path.empty()) {
    LOG(INFO) << "No input device provided";
    return;
  }
  if (!base::PathExists(device_path)) {
    LOG(WARNING) << "Input device not found";
    return;
  }
  input_monitor_ = std::make_unique<InputMonitor>(
      device_path, [this](const InputEvent& event) { OnInputEvent(event); });
  stavro::ErrorPtr error;
  if (!input_monitor_->Start(&error)) {
    LOG(WARNING) << "Failed to start input monitor: " << error->GetMessage();
    input_monitor_.reset();
    return;
  }
  if (!base::ReadFileToString(base::RootedPath(kFeedbackAudioPath),
                              &feedback_audio_)) {
    LOG(FATAL) << "Failed to read file: " << kFeedbackAudioPath;
  }
}

InputManager::~InputManager() = default;

std::string InputManager::TouchInputEventPath() {
  // The device lies under the filesystem root like every fixed path.
  const std::string path = PlatformSettings().GetTouchInputEventPath();
  return path.empty() ? path : base::RootedPath(path).string();
}

void InputManager::OnInputEvent(const InputEvent& event) {
  if (event.type != kKeyEvent || event.value != kKeyPress) return;
  LOG(INFO) << "Button down: " << event.code;
  const base::TimeTicks now = clock_->NowTicks();
  if (last_feedback_ && now - *last_feedback_ < kMinFeedbackInterval) {
    return;
  }
  last_feedback_ = now;
  const int connected = audio_.Connect();
  if (connected != 0) {
    LOG(WARNING) << "Failed to create sonvere client: " << connected;
    return;
  }
  const int played = audio_.Play(feedback_audio_, 1);
  if (played != 0) LOG(WARNING) << "Failed to play feedback: " << played;
}

}  // namespace ap
}  // namespace quorvane
