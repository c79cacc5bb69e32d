#ifndef AP_DAEMONS_CONTROLLER_CONFIGURATION_H_
#define AP_DAEMONS_CONTROLLER_CONFIGURATION_H_

#include <string>
#include <vector>

#include "ap/proto/storage.pb.h"

namespace quorvane {
namespace ap {

// A DeviceConfiguration with its numbered upgrade steps. `version` counts the
// steps a configuration has been through; parsing or loading runs only the
// missing ones.
class Configuration {
 public:
  // Files the steps and the defaults loader read. The defaults are the fixed
  // paths under the filesystem root.
  struct Paths {
    Paths();
    std::string defaults;
    std::string setup_network;
    std::string legacy_av_configuration;
  };

  Configuration();
  explicit Configuration(const Paths& paths);
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

  // Reads the defaults file, which counts as fully upgraded. A missing or
  // corrupt file stops the process.
  void LoadDefaults();
  // Replaces the content with |serialized| and upgrades it.
  bool Parse(const std::string& serialized);
  // Parse() of the file's bytes; false without a message when the file can't
  // be read.
  bool Load(const std::string& path);
  bool Serialize(std::string* serialized) const;
  // Writes the serialized configuration to |path|, replacing the file
  // atomically with mode 0600: it holds the network passphrases.
  bool Save(const std::string& path) const;
  void CopyFrom(const Configuration& other);

  const DeviceConfiguration& device_configuration() const {
    return device_configuration_;
  }
  DeviceConfiguration* mutable_device_configuration() {
    return &device_configuration_;
  }

  // The number of upgrade steps, the `version` of an up-to-date
  // configuration.
  static int GetLatestVersion();

 private:
  using UpgradeStep = bool (Configuration::*)();

  bool Upgrade();

  // The upgrade steps, in order.
  bool EnableUpnp();
  bool EnableTrafficAcceleration();
  bool RemoveSetupNetworkCredentials();
  bool RemoveLegacySetupNetworkCredentials();
  bool RemoveInvalidPortForwardingRules();
  bool ImportLightIntensity();

  // Clears the wireless network when its SSID and passphrase are exactly
  // |ssid| and |psk|.
  void RemoveWirelessNetworkWithCredentials(const std::string& ssid,
                                            const std::string& psk);

  const Paths paths_;
  const std::vector<UpgradeStep> upgrade_steps_;
  DeviceConfiguration device_configuration_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_CONTROLLER_CONFIGURATION_H_
