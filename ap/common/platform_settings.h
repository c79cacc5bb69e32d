#ifndef AP_COMMON_PLATFORM_SETTINGS_H_
#define AP_COMMON_PLATFORM_SETTINGS_H_

#include <string>

#include "platform/stavro/key_value_store.h"

namespace quorvane {
namespace ap {

// Fixed facts about the hardware model, read from the platform image's
// shell-style KEY=value file. Values are kept as the file writes them,
// quotes included.
class PlatformSettings : public stavro::KeyValueStore {
 public:
  static constexpr char kPlatformSettingsPath[] =
      "/usr/share/ap/platform-settings.sh";
  static constexpr char kFeaturePrefix[] = "PLATFORM_HAS_";
  static constexpr char kAuxiliaryRadioFeature[] = "AUXILIARY_RADIO";
  static constexpr char kSetupSsidModelKey[] = "PLATFORM_SETUP_SSID_MODEL";
  static constexpr char kTouchInputEventPathKey[] =
      "PLATFORM_TOUCH_INPUT_EVENT_PATH";

  // Loads kPlatformSettingsPath under the filesystem root. A missing or
  // unreadable file leaves the settings empty: every feature reads as
  // absent.
  PlatformSettings();
  // Loads |path| the same way.
  explicit PlatformSettings(const std::string& path);

  // "1" gives true, "0" false; a missing key or any other value returns
  // false and leaves |value| untouched.
  bool GetBool(const std::string& key, bool* value) const;
  // Whether PLATFORM_HAS_<feature> is "1".
  bool HasFeature(const std::string& feature) const;
  bool HasAuxiliaryRadio() const;

  // A value the file writes in single quotes, as the shell would read it:
  // the quotes removed and each '"'"' turned back into one quote. False for
  // a missing key or a value not enclosed in single quotes.
  bool GetQuotedString(const std::string& key, std::string* value) const;
  // The touch button's input device; empty when the board has none.
  std::string GetTouchInputEventPath() const;
  // The model identifier that ends the set-up network's name.
  bool GetSetupSsidModel(std::string* model) const;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_COMMON_PLATFORM_SETTINGS_H_
