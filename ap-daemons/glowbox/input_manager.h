// The touch button: every press plays a short feedback sound, at most one
// attempt per 200 ms.

#ifndef AP_DAEMONS_GLOWBOX_INPUT_MANAGER_H_
#define AP_DAEMONS_GLOWBOX_INPUT_MANAGER_H_

#include <memory>
#include <optional>
#include <string>

#include "ap-daemons/glowbox/audio_output.h"
#include "platform/base/clock.h"
#include "platform/base/time.h"

namespace quorvane {
namespace ap {

class InputMonitor;
struct InputEvent;

constexpr char kFeedbackAudioPath[] = "/usr/share/sounds/ap/touch_feedback.raw";

class InputManager {
 public:
  // Watches |device_path| (the board's touch input device, empty when it has
  // none). Without a usable device there is no touch support; with one, an
  // unreadable feedback sound (under the filesystem root) is fatal.
  explicit InputManager(const std::string& device_path,
                        base::Clock* clock = base::DefaultClock());
  InputManager(const InputManager&) = delete;
  InputManager& operator=(const InputManager&) = delete;
  virtual ~InputManager();

  // The touch device the platform settings name (empty when none).
  static std::string TouchInputEventPath();

 private:
  void OnInputEvent(const InputEvent& event);

  base::Clock* clock_;
  AudioOutput audio_;
  std::unique_ptr<InputMonitor> input_monitor_;
  std::string feedback_audio_;
  std::optional<base::TimeTicks> last_feedback_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_GLOWBOX_INPUT_MANAGER_H_
