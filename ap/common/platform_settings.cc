#include "ap/common/platform_settings.h"

#include "platform/base/filesystem_root.h"

namespace quorvane {
namespace ap {

PlatformSettings::PlatformSettings()
    : PlatformSettings(base::RootedPath(kPlatformSettingsPath).string()) {}

PlatformSettings::PlatformSettings(const std::string& path) {
  // Without the file the device simply has none of the optional features.
  Load(path);
}

bool PlatformSettings::GetBool(const std::string& key, bool* value) const {
  std::string text;
  if (!GetString(key, &text)) return false;
  if (text == "1") {
    *value = true;
    return true;
  }
  if (text == "0") {
    *value = false;
    return true;
  }
  return false;
}

bool PlatformSettings::HasFeature(const std::string& feature) const {
  bool value = false;
  return GetBool(kFeaturePrefix + feature, &value) && value;
}

bool PlatformSettings::HasAuxiliaryRadio() const {
  return HasFeature(kAuxiliaryRadioFeature);
}

}  // namespace ap
}  // namespace quorvane
