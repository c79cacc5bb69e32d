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
  std::string error;
  CHECK(ReadSetupNetworkCredentials(path, ssid, psk, &error)) << error;
}

bool ReadSetupNetworkCredentials(std::string* ssid, std::string* psk,
                                 std::string* error) {
  return ReadSetupNetworkCredentials(
      base::RootedPath(kSetupNetworkPath).string(), ssid, psk, error);
}

bool ReadSetupNetworkCredentials(const std::string& path, std::string* ssid,
                                 std::string* psk, std::string* error) {
  stavro::KeyValueStore configuration;
  if (!configuration.Load(path)) {
    *error = "Failed to load configuration";
    return false;
  }
  if (!configuration.GetString("SSID", ssid)) {
    *error = "Missing setup network SSID";
    return false;
  }
  if (!configuration.GetString("PSK", psk)) {
    *error = "Missing setup network PSK";
    return false;
  }
  return true;
}

bool IsSetupActive(const DeviceConfiguration& configuration) {
  return !(configuration.has_wireless_network() &&
           configuration.wireless_network().has_ssid() &&
           configuration.wireless_network().has_primary_psk());
}

}  // namespace ap
}  // namespace quorvane
