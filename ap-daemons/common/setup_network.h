#ifndef AP_DAEMONS_COMMON_SETUP_NETWORK_H_
#define AP_DAEMONS_COMMON_SETUP_NETWORK_H_

#include <string>

#include "ap/proto/storage.pb.h"

namespace quorvane {
namespace ap {

// The platform's file with the per-device set-up network name and passphrase.
extern const char kSetupNetworkPath[];

// Reads the set-up network's SSID and PSK from |path| (by default the fixed
// file under the filesystem root). The file is start-up input of the
// platform: a missing file or key stops the process.
void GetSetupNetworkCredentials(std::string* ssid, std::string* psk);
void GetSetupNetworkCredentials(const std::string& path, std::string* ssid,
                                std::string* psk);

// The same read for callers that answer requests: false, with the reason
// in |error|, instead of stopping the process.
bool ReadSetupNetworkCredentials(std::string* ssid, std::string* psk,
                                 std::string* error);
bool ReadSetupNetworkCredentials(const std::string& path, std::string* ssid,
                                 std::string* psk, std::string* error);

// True until the wireless network has both an SSID and a primary passphrase
// (present, even if empty).
bool IsSetupActive(const DeviceConfiguration& configuration);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_COMMON_SETUP_NETWORK_H_
