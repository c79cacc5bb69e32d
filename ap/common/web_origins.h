// Which web origins may read the answers of the device's HTTP APIs (CORS),
// and the release track that widens them.

#ifndef AP_COMMON_WEB_ORIGINS_H_
#define AP_COMMON_WEB_ORIGINS_H_

#include <string>

namespace quorvane {
namespace ap {

// The device's own web application, and two development hosts whose
// origins are allowed on the development release tracks.
extern const char kWelcomeMatOrigin[];
extern const char* const kDevelopmentChannels[2];
extern const char* const kDevelopmentOrigins[2];

// Any origin in developer mode (the empty one too), the device's own
// origin, and the development origins on a development track.
bool IsAllowedWebOrigin(bool developer_mode, const std::string& update_channel,
                        const std::string& origin);

// The release track of /etc/lsb-release ("beta-channel", ...); empty, with
// a warning, when it cannot be read.
std::string GetUpdateChannel();

}  // namespace ap
}  // namespace quorvane

#endif  // AP_COMMON_WEB_ORIGINS_H_
