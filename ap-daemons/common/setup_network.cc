#include "ap-daemons/common/setup_network.h"

#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/stavro/key_value_store.h"

namespace quorvane {
namespace ap {

const char kSetupNetworkPath[] = "/var/cache/ap/setup-network";

void GetSetupNetworkCredentials(std::string* ssid, std::string* psk) {
  GetSetupNetworkCredentials(base::RootedPath(kSetupNetworkPath).string(), ssid,
                             psk);
}

void GetSetupNetworkCredentials(const std::string& path, std::string* ssid,
                                std::string* psk) {
  stavro::KeyValueStore configuration;
  CHECK(configuration.Load(path)) << "Failed to load configuration";
  CHECK(configuration.GetString("SSID", ssid)) << "Missing setup network SSID";
  CHECK(configuration.GetString("PSK", psk)) << "Missing setup network PSK";
}

bool IsSetupActive(const DeviceConfiguration& configuration) {
  return !(configuration.has_wireless_network() &&
           configuration.wireless_network().has_ssid() &&
           configuration.wireless_network().has_primary_psk());
}

}  // namespace ap
}  // namespace quorvane
