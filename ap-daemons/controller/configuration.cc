#include "ap-daemons/controller/configuration.h"

#include <google/protobuf/io/coded_stream.h>
#include <stdint.h>

#include "ap-daemons/common/setup_network.h"
#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

namespace {

constexpr char kDefaultsPath[] =
    "/usr/share/ap/device_configuration_defaults.pbf";
constexpr char kLegacyAvConfigurationPath[] = "/var/lib/ap/av/configuration";

// The credentials of the set-up network of earlier releases.
constexpr char kLegacySetupNetworkSsid[] = "setup";
constexpr char kLegacySetupNetworkPsk[] = "Harborlit";

// Field 1 of the legacy audio-visual configuration, varint wire type.
constexpr uint32_t kLightIntensityTag = 8;

}  // namespace

Configuration::Paths::Paths()
    : defaults(base::RootedPath(kDefaultsPath).string()),
      setup_network(base::RootedPath(kSetupNetworkPath).string()),
      legacy_av_configuration(
          base::RootedPath(kLegacyAvConfigurationPath).string()) {}

Configuration::Configuration() : Configuration(Paths()) {}

Configuration::Configuration(const Paths& paths)
    : paths_(paths),
      upgrade_steps_({
          &Configuration::EnableUpnp,
          &Configuration::EnableTrafficAcceleration,
          &Configuration::RemoveSetupNetworkCredentials,
          &Configuration::RemoveLegacySetupNetworkCredentials,
          &Configuration::RemoveInvalidPortForwardingRules,
          &Configuration::ImportLightIntensity,
      }) {}

// static
int Configuration::GetLatestVersion() { return 6; }

void Configuration::LoadDefaults() {
  std::string serialized;
  CHECK(base::ReadFileToString(paths_.defaults, &serialized))
      << "Unable to read device configuration defaults: " << paths_.defaults;
  CHECK(device_configuration_.ParseFromString(serialized))
      << "Unable to parse device configuration defaults: " << paths_.defaults;
  device_configuration_.set_version(upgrade_steps_.size());
}

bool Configuration::Parse(const std::string& serialized) {
  if (!device_configuration_.ParseFromString(serialized)) {
    LOG(WARNING) << "Unable to parse serialized device configuration";
    return false;
  }
  return Upgrade();
}

bool Configuration::Load(const std::string& path) {
  std::string serialized;
  if (!base::ReadFileToString(path, &serialized)) return false;
  return Parse(serialized);
}

bool Configuration::Serialize(std::string* serialized) const {
  return device_configuration_.SerializeToString(serialized);
}

bool Configuration::Save(const std::string& path) const {
  std::string serialized;
  if (!Serialize(&serialized)) return false;
  return base::WriteFileAtomically(base::FilePath(path), serialized, 0600);
}

void Configuration::CopyFrom(const Configuration& other) {
  device_configuration_.CopyFrom(other.device_configuration_);
}

bool Configuration::Upgrade() {
  // A negative version wraps to a large number and runs no step.
  uint32_t step = static_cast<uint32_t>(device_configuration_.version());
  while (step < upgrade_steps_.size()) {
    LOG(INFO) << "Upgrade step: " << step;
    if (!(this->*upgrade_steps_[step])()) return false;
    ++step;
  }
  device_configuration_.set_version(upgrade_steps_.size());
  return true;
}

bool Configuration::EnableUpnp() {
  if (!device_configuration_.has_enable_upnp()) {
    device_configuration_.set_enable_upnp(true);
  }
  return true;
}

bool Configuration::EnableTrafficAcceleration() {
  if (!device_configuration_.has_enable_traffic_acceleration()) {
    device_configuration_.set_enable_traffic_acceleration(true);
  }
  return true;
}

void Configuration::RemoveWirelessNetworkWithCredentials(
    const std::string& ssid, const std::string& psk) {
  if (!device_configuration_.has_wireless_network()) return;
  const WirelessNetwork& network = device_configuration_.wireless_network();
  if (network.ssid() == ssid && network.primary_psk() == psk) {
    device_configuration_.clear_wireless_network();
  }
}

bool Configuration::RemoveSetupNetworkCredentials() {
  std::string ssid;
  std::string psk;
  std::string error;
  // Runs for requests (a Set of an older configuration), which must not
  // stop the daemon: the configuration is refused instead.
  if (!ReadSetupNetworkCredentials(paths_.setup_network, &ssid, &psk,
                                   &error)) {
    LOG(WARNING) << "Unable to upgrade the configuration: " << error;
    return false;
  }
  RemoveWirelessNetworkWithCredentials(ssid, psk);
  return true;
}

bool Configuration::RemoveLegacySetupNetworkCredentials() {
  RemoveWirelessNetworkWithCredentials(kLegacySetupNetworkSsid,
                                       kLegacySetupNetworkPsk);
  return true;
}

bool Configuration::RemoveInvalidPortForwardingRules() {
  auto* rules = device_configuration_.mutable_port_forwarding();
  for (int i = rules->size() - 1; i >= 0; --i) {
    const auto& rule = rules->Get(i);
    if (rule.wan_start_port() != rule.wan_end_port() &&
        rule.wan_start_port() != rule.lan_start_port()) {
      LOG(WARNING) << "Removed invalid port forwarding rule";
      rules->DeleteSubrange(i, 1);
    }
  }
  return true;
}

bool Configuration::ImportLightIntensity() {
  std::string contents;
  if (!base::ReadFileToString(paths_.legacy_av_configuration, &contents)) {
    return true;
  }
  google::protobuf::io::CodedInputStream input(
      reinterpret_cast<const uint8_t*>(contents.data()),
      static_cast<int>(contents.size()));
  uint64_t value;
  if (input.ReadTag() == kLightIntensityTag && input.ReadVarint64(&value)) {
    device_configuration_.set_light_intensity(static_cast<int32_t>(value));
  }
  return true;
}

}  // namespace ap
}  // namespace quorvane
