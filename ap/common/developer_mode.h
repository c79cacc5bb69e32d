#ifndef AP_COMMON_DEVELOPER_MODE_H_
#define AP_COMMON_DEVELOPER_MODE_H_

namespace quorvane {
namespace ap {

// The platform's developer-mode query tool, looked up in PATH and run
// without arguments: it exits with 0 on a developer device.
extern const char kDeveloperModeTool[];
// While this file exists the device behaves as a verified one.
extern const char kSimulateVerifiedModeFile[];

// Whether this is a developer device: the tool ran and exited with 0, and
// the marker file (under the filesystem root) does not exist. Blocks until
// the tool exits; its output is ignored.
bool IsDeveloperMode();

}  // namespace ap
}  // namespace quorvane

#endif  // AP_COMMON_DEVELOPER_MODE_H_
