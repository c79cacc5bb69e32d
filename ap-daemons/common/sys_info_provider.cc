#include "ap-daemons/common/sys_info_provider.h"

#include <vector>

#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/stavro/key_value_store.h"

namespace quorvane {
namespace ap {

SysInfoProvider::SysInfoProvider()
    : SysInfoProvider(base::RootedPath(kLsbReleasePath).string()) {}

SysInfoProvider::SysInfoProvider(const std::string& lsb_release_path)
    : lsb_release_path_(lsb_release_path) {}

SysInfoProvider::~SysInfoProvider() = default;

bool SysInfoProvider::GetLsbReleaseValue(const std::string& key,
                                         std::string* value) const {
  stavro::KeyValueStore store;
  return store.Load(lsb_release_path_) && store.GetString(key, value);
}

bool SysInfoProvider::GetVersion(std::string* version) const {
  std::string release_version;
  if (!GetLsbReleaseValue(kVersionKey, &release_version)) {
    LOG(WARNING) << "Could not read the release version";
    return false;
  }
  std::string build_type;
  if (!GetLsbReleaseValue(kBuildTypeKey, &build_type)) {
    LOG(WARNING) << "Could not read the release track";
    return false;
  }
  if (build_type == kOfficialBuildType) {
    *version = release_version;
    return true;
  }
  // An empty version splits into one empty part and becomes "0".
  std::vector<std::string> parts = base::SplitString(
      release_version, ".", base::TRIM_WHITESPACE, base::SPLIT_WANT_ALL);
  parts.back() = "0";
  *version = base::JoinString(parts, ".");
  return true;
}

}  // namespace ap
}  // namespace quorvane
