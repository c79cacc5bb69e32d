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

bool PlatformSettings::GetQuotedString(const std::string& key,
                                       std::string* value) const {
  std::string raw;
  if (!GetString(key, &raw)) return false;
  if (raw.size() < 2 || raw.front() != '\'' || raw.back() != '\'') {
    return false;
  }
  // The shell cannot escape a quote inside single quotes: it closes them,
  // writes the quote in double quotes and opens them again.
  static constexpr char kEmbeddedQuote[] = "'\"'\"'";
  std::string text = raw.substr(0, 1);
  for (size_t i = 1; i < raw.size();) {
    if (raw.compare(i, sizeof(kEmbeddedQuote) - 1, kEmbeddedQuote) == 0) {
      text += '\'';
      i += sizeof(kEmbeddedQuote) - 1;
    } else {
      text += raw[i++];
    }
  }
  *value = text.substr(1, text.size() - 2);
  return true;
}

bool PlatformSettings::GetSetupSsidModel(std::string* model) const {
  return GetQuotedString(kSetupSsidModelKey, model);
}

std::string PlatformSettings::GetTouchInputEventPath() const {
  std::string path;
  if (!GetQuotedString(kTouchInputEventPathKey, &path)) return "";
  return path;
}

}  // namespace ap
}  // namespace quorvane
