#include "platform/light/light.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/base/eintr_wrapper.h"
#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/string_util.h"

namespace {

// One write per line with O_APPEND, so that readers never see half a line.
bool AppendCall(const std::string& line) {
  const base::FilePath path = base::RootedPath(kLightCallsFile);
  base::CreateDirectory(path.parent_path());
  const int fd = HANDLE_EINTR(
      open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd < 0) return false;
  const bool written = base::WriteFileDescriptor(fd, line + "\n");
  close(fd);
  return written;
}

}  // namespace

bool light_init(bool developer_mode) {
  return AppendCall(std::string("init ") + (developer_mode ? "1" : "0"));
}

bool light_set_master_brightness(uint8_t brightness) {
  return AppendCall("brightness " + std::to_string(brightness));
}

bool light_get_ambient_brightness(uint8_t* brightness) {
  std::string contents;
  int value = 0;
  if (!base::ReadFileToString(base::RootedPath(kLightAmbientFile), &contents) ||
      !base::StringToInt(base::TrimWhitespaceASCII(contents), &value) ||
      value < 0 || value > 255) {
    return false;
  }
  *brightness = static_cast<uint8_t>(value);
  return true;
}

std::string light_get_proximity_device_path() {
  return base::RootedPath(kLightProximityDevice).string();
}

bool light_set_state(uint32_t state) {
  return AppendCall("state " + std::to_string(state));
}

bool light_set_state_with_transition(uint32_t state, uint32_t transition) {
  return AppendCall("state " + std::to_string(state) + " transition " +
                    std::to_string(transition));
}
