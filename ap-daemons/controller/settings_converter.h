#ifndef AP_DAEMONS_CONTROLLER_SETTINGS_CONVERTER_H_
#define AP_DAEMONS_CONTROLLER_SETTINGS_CONVERTER_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ap/common/mac_address.h"
#include "ap/proto/runtime_state.pb.h"
#include "ap/proto/storage.pb.h"

namespace stavro {
class KeyValueStore;
}  // namespace stavro

namespace quorvane {
namespace ap {

// Turns the device configuration and the runtime state into the settings that
// the platform's network jobs read: flat keys beginning with "SETTING_", each
// value a flag ("0"/"1"), a decimal number or a single-quoted shell text.
//
// The conversion runs its steps in a fixed order; each step validates one
// area of the input and writes its keys. The first step that refuses its
// input ends the conversion, so a refused configuration never reaches the
// settings file.
class SettingsConverter {
 public:
  using InterfaceAddressMap = std::map<std::string, MacAddress>;

  // |setup_network| holds the set-up network's ssid and primary_psk.
  // |interface_addresses| must hold the derived entries "guest-2400mhz",
  // "guest-5000mhz", "mesh-5000mhz" and "group-5000mhz".
  SettingsConverter(const WirelessNetwork& setup_network,
                    const InterfaceAddressMap& interface_addresses);
  SettingsConverter(const SettingsConverter&) = delete;
  SettingsConverter& operator=(const SettingsConverter&) = delete;

  // Fills |settings|, which the caller made empty. True when every step
  // succeeded; on false the store holds whatever the steps before the failing
  // one wrote and must be discarded, and |reason| (when given) says why the
  // configuration was refused, in the words of the log line (empty when the
  // failing step gave none).
  bool Convert(const DeviceConfiguration& configuration,
               const RuntimeState& state, stavro::KeyValueStore* settings,
               std::string* reason = nullptr) const;

  // The frequency ranges (MHz) of the regulatory rules in force; none until
  // the kernel has told them, and then every channel is permitted.
  struct FrequencyRange {
    uint32_t lower_mhz;
    uint32_t upper_mhz;
  };
  void set_permitted_ranges(std::vector<FrequencyRange> ranges) {
    permitted_ranges_ = std::move(ranges);
  }

  enum class Band { k2400Mhz, k5000Mhz };
  // Whether the band's configured channel (the first of its list) is a
  // valid channel whose whole width (the primary 20 MHz widened by its HT
  // capability or VHT width) does not lie inside the rules in force; false
  // when the band has no channel or no rules are known. |description| (may
  // be null) names the channel as the user wrote it.
  bool ChannelOutsideRules(const DeviceConfiguration& configuration, Band band,
                           std::string* description = nullptr) const;
  // Clears the channel list of each band whose channel lies outside the
  // rules, so that the radio selects its channel automatically; true when
  // it cleared one. Convert converts such a channel this way too.
  bool UsePermittedChannels(DeviceConfiguration* configuration) const;

 private:
  using Step = bool (SettingsConverter::*)(const DeviceConfiguration&,
                                           const RuntimeState&,
                                           stavro::KeyValueStore*) const;
  static const Step kSteps[];

  // Logs |reason| as the refusal of the configuration being converted and
  // keeps it for Convert's caller; returns false.
  bool Refuse(const std::string& reason) const;

  bool ConvertDhcp(const DeviceConfiguration& configuration,
                   const RuntimeState& state,
                   stavro::KeyValueStore* settings) const;
  bool ConvertWirelessNetworks(const DeviceConfiguration& configuration,
                               const RuntimeState& state,
                               stavro::KeyValueStore* settings) const;
  bool ConvertBridgeAddress(const DeviceConfiguration& configuration,
                            const RuntimeState& state,
                            stavro::KeyValueStore* settings) const;
  bool ConvertBridgeMode(const DeviceConfiguration& configuration,
                         const RuntimeState& state,
                         stavro::KeyValueStore* settings) const;
  bool ConvertWan(const DeviceConfiguration& configuration,
                  const RuntimeState& state,
                  stavro::KeyValueStore* settings) const;
  bool ConvertAnonymousMetrics(const DeviceConfiguration& configuration,
                               const RuntimeState& state,
                               stavro::KeyValueStore* settings) const;
  bool ConvertUpnp(const DeviceConfiguration& configuration,
                   const RuntimeState& state,
                   stavro::KeyValueStore* settings) const;
  bool ConvertBackgroundDataCollection(const DeviceConfiguration& configuration,
                                       const RuntimeState& state,
                                       stavro::KeyValueStore* settings) const;
  bool ConvertPortForwarding(const DeviceConfiguration& configuration,
                             const RuntimeState& state,
                             stavro::KeyValueStore* settings) const;
  bool ConvertPrioritizedDevice(const DeviceConfiguration& configuration,
                                const RuntimeState& state,
                                stavro::KeyValueStore* settings) const;
  bool ConvertTrafficAcceleration(const DeviceConfiguration& configuration,
                                  const RuntimeState& state,
                                  stavro::KeyValueStore* settings) const;
  bool ConvertLanDisabled(const DeviceConfiguration& configuration,
                          const RuntimeState& state,
                          stavro::KeyValueStore* settings) const;
  bool ConvertFqCodel(const DeviceConfiguration& configuration,
                      const RuntimeState& state,
                      stavro::KeyValueStore* settings) const;
  bool ConvertIpv6(const DeviceConfiguration& configuration,
                   const RuntimeState& state,
                   stavro::KeyValueStore* settings) const;
  bool ConvertWanState(const DeviceConfiguration& configuration,
                       const RuntimeState& state,
                       stavro::KeyValueStore* settings) const;
  bool ConvertGuestNetwork(const DeviceConfiguration& configuration,
                           const RuntimeState& state,
                           stavro::KeyValueStore* settings) const;
  bool ConvertMeasuredWanSpeed(const DeviceConfiguration& configuration,
                               const RuntimeState& state,
                               stavro::KeyValueStore* settings) const;
  bool ConvertMeshNetwork(const DeviceConfiguration& configuration,
                          const RuntimeState& state,
                          stavro::KeyValueStore* settings) const;
  bool ConvertExperimentalDns(const DeviceConfiguration& configuration,
                              const RuntimeState& state,
                              stavro::KeyValueStore* settings) const;
  bool ConvertBlockedStations(const DeviceConfiguration& configuration,
                              const RuntimeState& state,
                              stavro::KeyValueStore* settings) const;
  bool ConvertGroup(const DeviceConfiguration& configuration,
                    const RuntimeState& state,
                    stavro::KeyValueStore* settings) const;
  bool ConvertGroupSetupNetwork(const DeviceConfiguration& configuration,
                                const RuntimeState& state,
                                stavro::KeyValueStore* settings) const;
  bool ConvertGroupGuest(const DeviceConfiguration& configuration,
                         const RuntimeState& state,
                         stavro::KeyValueStore* settings) const;
  bool ConvertDnsOverride(const DeviceConfiguration& configuration,
                          const RuntimeState& state,
                          stavro::KeyValueStore* settings) const;

  // The colon form of a derived radio address; the map is complete by
  // contract, so a missing entry is a programming error.
  std::string GetInterfaceAddress(const std::string& interface_name) const;

  const WirelessNetwork setup_network_;
  const InterfaceAddressMap interface_addresses_;
  std::vector<FrequencyRange> permitted_ranges_;
  // Why the conversion under way was refused.
  mutable std::string refusal_;
};

// Value writers. Texts are stored in the quoted form of QuoteSettingText.
void SetBoolSetting(stavro::KeyValueStore* settings, const std::string& key,
                    bool value);
void SetIntSetting(stavro::KeyValueStore* settings, const std::string& key,
                   int32_t value);
void SetUint64Setting(stavro::KeyValueStore* settings, const std::string& key,
                      uint64_t value);
void SetStringSetting(stavro::KeyValueStore* settings, const std::string& key,
                      const std::string& value);

// The shell-safe form of a text value: line feeds dropped, every single quote
// written as '"'"', the whole wrapped in single quotes. A shell reading
// KEY=<quoted> assigns the text literally.
std::string QuoteSettingText(const std::string& value);

// The settings file. A missing or unreadable file loads as an empty store.
void LoadSettings(stavro::KeyValueStore* settings, const std::string& path);
bool SaveSettings(const stavro::KeyValueStore& settings,
                  const std::string& path);
bool GetSetting(const stavro::KeyValueStore& settings, const std::string& key,
                std::string* value);

// Predicates shared by the steps.
bool IsMeshChild(const DeviceConfiguration& configuration);
// Logs a warning each time a leaf's guest network is suppressed.
bool IsGuestNetworkEnabled(const DeviceConfiguration& configuration);
// The text up to and including its last "."; false, with |prefix| untouched,
// when there is none.
bool GetNetworkPrefix(const std::string& address, std::string* prefix);
// 8 to 63 bytes, each printable ASCII (32 to 126).
bool IsValidPassphrase(const std::string& passphrase);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_CONTROLLER_SETTINGS_CONVERTER_H_
