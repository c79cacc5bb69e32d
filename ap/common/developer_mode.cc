#include "ap/common/developer_mode.h"

#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/process.h"

namespace quorvane {
namespace ap {

const char kDeveloperModeTool[] = "is-developer-device";
const char kSimulateVerifiedModeFile[] =
    "/usr/local/etc/ap/simulate-verified-mode";

bool IsDeveloperMode() {
  if (!base::RunProcess({kDeveloperModeTool}).Succeeded()) return false;
  return !base::PathExists(base::RootedPath(kSimulateVerifiedModeFile));
}

}  // namespace ap
}  // namespace quorvane
