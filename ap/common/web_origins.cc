#include "ap/common/web_origins.h"

#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/stavro/key_value_store.h"

namespace quorvane {
namespace ap {

const char kWelcomeMatOrigin[] = "http://tarnwell.local-device";
const char* const kDevelopmentChannels[2] = {"beta-channel", "dev-channel"};
const char* const kDevelopmentOrigins[2] = {
    "http://welcome-mat.dev.quorvane.example",
    "http://welcome-mat.staging.quorvane.example"};

namespace {

bool Contains(const char* const (&table)[2], const std::string& text) {
  for (const char* entry : table) {
    if (text == entry) return true;
  }
  return false;
}

}  // namespace

bool IsAllowedWebOrigin(bool developer_mode, const std::string& update_channel,
                        const std::string& origin) {
  return developer_mode || origin == kWelcomeMatOrigin ||
         (Contains(kDevelopmentChannels, update_channel) &&
          Contains(kDevelopmentOrigins, origin));
}

std::string GetUpdateChannel() {
  stavro::KeyValueStore release;
  std::string channel;
  if (!release.Load(base::RootedPath("/etc/lsb-release").string()) ||
      !release.GetString("QUORVANE_RELEASE_TRACK", &channel)) {
    LOG(WARNING) << "Unable determine update channel";
    return std::string();
  }
  return channel;
}

}  // namespace ap
}  // namespace quorvane
