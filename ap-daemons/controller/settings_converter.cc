#include "ap-daemons/controller/settings_converter.h"

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "ap-daemons/common/ip_address.h"
#include "ap-daemons/common/setup_network.h"
#include "ap-daemons/controller/ieee80211.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/stavro/key_value_store.h"

namespace quorvane {
namespace ap {

namespace {

// A refused channel as its user wrote it: number, band and the width fields.
std::string DescribeChannel(const WirelessNetwork_Channel& channel,
                            const char* band) {
  std::string text =
      "channel " + std::to_string(channel.number()) + " (" + band + ", " +
      WirelessNetwork_Channel_HtCapabilities_Name(channel.ht_capabilities());
  if (channel.has_vht_width()) {
    text += ", " + WirelessNetwork_Channel_VhtWidth_Name(channel.vht_width()) +
            ", centre " + std::to_string(channel.vht_center_frequency_0());
  }
  return text + ")";
}

// Keys of the settings file.
constexpr char kDhcpStart[] = "SETTING_DHCP_START";
constexpr char kDhcpEnd[] = "SETTING_DHCP_END";
constexpr char kDhcpGuestStart[] = "SETTING_DHCP_GUEST_START";
constexpr char kDhcpGuestEnd[] = "SETTING_DHCP_GUEST_END";
constexpr char kDhcpReservations[] = "SETTING_DHCP_RESERVATIONS";
constexpr char kBridgeAddress[] = "SETTING_BRIDGE_ADDRESS";
constexpr char kBridgeMask[] = "SETTING_BRIDGE_MASK";
constexpr char kBridgePrefix[] = "SETTING_BRIDGE_PREFIX";
constexpr char kBridgeNetwork[] = "SETTING_BRIDGE_NETWORK";
constexpr char kBridgeModeEnabled[] = "SETTING_BRIDGE_MODE_ENABLED";
constexpr char kLanDisabled[] = "SETTING_LAN_DISABLED";
constexpr char kWirelessLanDisabled[] = "SETTING_WIRELESS_LAN_DISABLED";

constexpr char kHostapdForceRestart[] = "SETTING_HOSTAPD_FORCE_RESTART";
constexpr char kSetupNetworkActive[] = "SETTING_SETUP_NETWORK_ACTIVE";
constexpr char k2400MhzSsid[] = "SETTING_2400_MHZ_SSID";
constexpr char kPrimaryPsk[] = "SETTING_PRIMARY_PSK";
constexpr char kBandSteeringEnabled[] = "SETTING_BAND_STEERING_ENABLED";
constexpr char k5000MhzSsid[] = "SETTING_5000_MHZ_SSID";
constexpr char k2400MhzChannel[] = "SETTING_2400_MHZ_CHANNEL";
constexpr char k2400MhzHtCapabilities[] = "SETTING_2400_MHZ_HT_CAPABILITIES";
constexpr char k5000MhzChannel[] = "SETTING_5000_MHZ_CHANNEL";
constexpr char k5000MhzHtCapabilities[] = "SETTING_5000_MHZ_HT_CAPABILITIES";
constexpr char k5000MhzVhtWidth[] = "SETTING_5000_MHZ_VHT_WIDTH";
constexpr char k5000MhzVhtCenterFrequency0[] =
    "SETTING_5000_MHZ_VHT_CENTER_FREQUENCY_0";
constexpr char k5000MhzVhtCenterFrequency1[] =
    "SETTING_5000_MHZ_VHT_CENTER_FREQUENCY_1";
constexpr char kGuestSsid[] = "SETTING_GUEST_SSID";
constexpr char kGuestPsk[] = "SETTING_GUEST_PSK";
constexpr char kGuest2400MhzBssid[] = "SETTING_GUEST_2400_MHZ_BSSID";
constexpr char kGuest5000MhzBssid[] = "SETTING_GUEST_5000_MHZ_BSSID";
constexpr char kGroupSetup5000MhzBssid[] = "SETTING_GROUP_SETUP_5000_MHZ_BSSID";
constexpr char kGuestEnabled[] = "SETTING_GUEST_ENABLED";
constexpr char kGuestBridgeAddress[] = "SETTING_GUEST_BRIDGE_ADDRESS";
constexpr char kGuestBridgeNetmask[] = "SETTING_GUEST_BRIDGE_NETMASK";
constexpr char kGuestSharedStations[] = "SETTING_GUEST_SHARED_STATIONS";

constexpr char kWanDnsType[] = "SETTING_WAN_DNS_TYPE";
constexpr char kWanNameServers[] = "SETTING_WAN_NAME_SERVERS";
constexpr char kWanConnectionType[] = "SETTING_WAN_CONNECTION_TYPE";
constexpr char kStaticWanIpAddress[] = "SETTING_STATIC_WAN_IP_ADDRESS";
constexpr char kStaticWanNetmask[] = "SETTING_STATIC_WAN_NETMASK";
constexpr char kStaticWanGateway[] = "SETTING_STATIC_WAN_GATEWAY";
constexpr char kWanPppoeUsername[] = "SETTING_WAN_PPPOE_USERNAME";
constexpr char kWanPppoePassword[] = "SETTING_WAN_PPPOE_PASSWORD";
constexpr char kWanInterface[] = "SETTING_WAN_INTERFACE";
constexpr char kWanIpAddress[] = "SETTING_WAN_IP_ADDRESS";
constexpr char kWanGateway[] = "SETTING_WAN_GATEWAY";
constexpr char kMeasuredUpstream[] =
    "SETTING_MEASURED_WAN_SPEED_UPSTREAM_BYTES_PER_SECOND";
constexpr char kMeasuredDownstream[] =
    "SETTING_MEASURED_WAN_SPEED_DOWNSTREAM_BYTES_PER_SECOND";
constexpr char kDnsOverride[] = "SETTING_DNS_OVERRIDE";

constexpr char kPortForwardingAssignments[] =
    "SETTING_PORT_FORWARDING_ASSIGNMENTS";
constexpr char kPrioritizedMacAddress[] = "SETTING_PRIORITIZED_MAC_ADDRESS";
constexpr char kPrioritizedDeviceEnabled[] =
    "SETTING_PRIORITIZED_DEVICE_ENABLED";
constexpr char kBlockedStations[] = "SETTING_BLOCKED_STATIONS";

constexpr char kMeshNetworkEnabled[] = "SETTING_MESH_NETWORK_ENABLED";
constexpr char kMeshNetworkRootNode[] = "SETTING_MESH_NETWORK_ROOT_NODE";
constexpr char kMeshNetworkSsid[] = "SETTING_MESH_NETWORK_SSID";
constexpr char kMeshNetworkPsk[] = "SETTING_MESH_NETWORK_PSK";
constexpr char kMeshNetwork5000MhzBssid[] =
    "SETTING_MESH_NETWORK_5000_MHZ_BSSID";
constexpr char kMeshNetworkSetupActive[] = "SETTING_MESH_NETWORK_SETUP_ACTIVE";
constexpr char kGroupMember[] = "SETTING_GROUP_MEMBER";
constexpr char kGroupRoot[] = "SETTING_GROUP_ROOT";
constexpr char kGroupLeaves[] = "SETTING_GROUP_LEAVES";
constexpr char kGroupLeafSetupComplete[] = "SETTING_GROUP_LEAF_SETUP_COMPLETE";
constexpr char kGroupSetupSsid[] = "SETTING_GROUP_SETUP_SSID";
constexpr char kGroupSetupPsk[] = "SETTING_GROUP_SETUP_PSK";
constexpr char kGroupSetupNetworkEnabled[] =
    "SETTING_GROUP_SETUP_NETWORK_ENABLED";
constexpr char kStationModeEnabled[] = "SETTING_STATION_MODE_ENABLED";
constexpr char kStationModeInterface[] = "SETTING_STATION_MODE_INTERFACE";
constexpr char kStationModeSsid[] = "SETTING_STATION_MODE_SSID";
constexpr char kStationModePsk[] = "SETTING_STATION_MODE_PSK";

constexpr char kAnonymousMetricsCollectionEnabled[] =
    "SETTING_ANONYMOUS_METRICS_COLLECTION_ENABLED";
constexpr char kUpnpEnabled[] = "SETTING_UPNP_ENABLED";
constexpr char kBackgroundDataCollectionEnabled[] =
    "SETTING_BACKGROUND_DATA_COLLECTION_ENABLED";
constexpr char kTrafficAccelerationEnabled[] =
    "SETTING_TRAFFIC_ACCELERATION_ENABLED";
constexpr char kFqCodelEnabled[] = "SETTING_FQ_CODEL_ENABLED";
constexpr char kIpv6Enabled[] = "SETTING_IPV6_ENABLED";
constexpr char kExperimentalDnsEnabled[] = "SETTING_EXPERIMENTAL_DNS_ENABLED";
constexpr char kGroupGuestEnabled[] = "SETTING_GROUP_GUEST_ENABLED";

// Interfaces whose derived addresses the steps publish.
constexpr char kGuest2400MhzInterface[] = "guest-2400mhz";
constexpr char kGuest5000MhzInterface[] = "guest-5000mhz";
constexpr char kMesh5000MhzInterface[] = "mesh-5000mhz";
constexpr char kGroup5000MhzInterface[] = "group-5000mhz";
constexpr char kStationModeInterfaceName[] = "wlan-2400mhz";

constexpr size_t kMaxSsidLength = 32;
constexpr size_t kMinPassphraseLength = 8;
constexpr size_t kMaxPassphraseLength = 63;

// The strict four-part form: exactly what inet_pton accepts.
bool ParseDottedQuad(const std::string& text, in_addr* address) {
  return inet_pton(AF_INET, text.c_str(), address) == 1 &&
         text.size() == strlen(text.c_str());
}

bool IsDottedQuad(const std::string& text) {
  in_addr address;
  return ParseDottedQuad(text, &address);
}

std::string Join(const std::vector<std::string>& parts,
                 const std::string& separator) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

bool IsValidSsid(const std::string& ssid) {
  return !ssid.empty() && ssid.size() <= kMaxSsidLength;
}

// Blocked-station expirations: never (-1) or a real point in time.
bool IsValidBlockExpiration(int32_t expiration_time) {
  return expiration_time == -1 || expiration_time > 0;
}

}  // namespace

const SettingsConverter::Step SettingsConverter::kSteps[] = {
    &SettingsConverter::ConvertDhcp,
    &SettingsConverter::ConvertWirelessNetworks,
    &SettingsConverter::ConvertBridgeAddress,
    &SettingsConverter::ConvertBridgeMode,
    &SettingsConverter::ConvertWan,
    &SettingsConverter::ConvertAnonymousMetrics,
    &SettingsConverter::ConvertUpnp,
    &SettingsConverter::ConvertBackgroundDataCollection,
    &SettingsConverter::ConvertPortForwarding,
    &SettingsConverter::ConvertPrioritizedDevice,
    &SettingsConverter::ConvertTrafficAcceleration,
    &SettingsConverter::ConvertLanDisabled,
    &SettingsConverter::ConvertFqCodel,
    &SettingsConverter::ConvertIpv6,
    &SettingsConverter::ConvertWanState,
    &SettingsConverter::ConvertGuestNetwork,
    &SettingsConverter::ConvertMeasuredWanSpeed,
    &SettingsConverter::ConvertMeshNetwork,
    &SettingsConverter::ConvertExperimentalDns,
    &SettingsConverter::ConvertBlockedStations,
    &SettingsConverter::ConvertGroup,
    &SettingsConverter::ConvertGroupSetupNetwork,
    &SettingsConverter::ConvertGroupGuest,
    &SettingsConverter::ConvertDnsOverride,
};

SettingsConverter::SettingsConverter(
    const WirelessNetwork& setup_network,
    const InterfaceAddressMap& interface_addresses)
    : setup_network_(setup_network),
      interface_addresses_(interface_addresses) {}

bool SettingsConverter::Convert(const DeviceConfiguration& configuration,
                                const RuntimeState& state,
                                stavro::KeyValueStore* settings,
                                std::string* reason) const {
  // A channel the rules do not permit (one stored before they were known)
  // is converted as automatic selection; the caller decides whether a new
  // configuration may ask for it at all.
  const DeviceConfiguration* input = &configuration;
  DeviceConfiguration permitted;
  if (!permitted_ranges_.empty() &&
      (ChannelOutsideRules(configuration, Band::k2400Mhz) ||
       ChannelOutsideRules(configuration, Band::k5000Mhz))) {
    permitted = configuration;
    UsePermittedChannels(&permitted);
    input = &permitted;
  }
  refusal_.clear();
  for (Step step : kSteps) {
    if (!(this->*step)(*input, state, settings)) {
      if (reason) *reason = refusal_;
      return false;
    }
  }
  return true;
}

namespace {

// A stretch of spectrum in MHz.
struct Span {
  int lower;
  int upper;
};

// What a channel occupies: its primary 20 MHz, widened to 40 MHz above or
// below by its HT capability, or on 5 GHz to the 80 or 160 MHz segments
// around the centre channels of its VHT width.
std::vector<Span> ChannelSpans(const WirelessNetwork_Channel& channel,
                               bool band_5000mhz) {
  const int number = channel.number();
  const int centre = band_5000mhz   ? 5000 + 5 * number
                     : number == 14 ? 2484
                                    : 2407 + 5 * number;
  if (band_5000mhz) {
    auto segment = [](int index, int half) {
      const int segment_centre = 5000 + 5 * index;
      return Span{segment_centre - half, segment_centre + half};
    };
    switch (channel.vht_width()) {
      case WirelessNetwork_Channel::WIDTH_80_MHZ:
        return {segment(channel.vht_center_frequency_0(), 40)};
      case WirelessNetwork_Channel::WIDTH_160_MHZ:
        return {segment(channel.vht_center_frequency_0(), 80)};
      case WirelessNetwork_Channel::WIDTH_80_PLUS_80_MHZ:
        return {segment(channel.vht_center_frequency_0(), 40),
                segment(channel.vht_center_frequency_1(), 40)};
      default:
        break;
    }
  }
  switch (channel.ht_capabilities()) {
    case WirelessNetwork_Channel::HT_40_PLUS:
      return {{centre - 10, centre + 30}};
    case WirelessNetwork_Channel::HT_40_MINUS:
      return {{centre - 30, centre + 10}};
    default:
      return {{centre - 10, centre + 10}};
  }
}

}  // namespace

bool SettingsConverter::ChannelOutsideRules(
    const DeviceConfiguration& configuration, Band band,
    std::string* description) const {
  if (permitted_ranges_.empty()) return false;
  const bool band_5000mhz = band == Band::k5000Mhz;
  const WirelessNetwork& wireless = configuration.wireless_network();
  const auto& channels =
      band_5000mhz ? wireless.channel_5000mhz() : wireless.channel_2400mhz();
  if (channels.empty()) return false;
  const WirelessNetwork_Channel& channel = channels[0];
  // An invalid channel is the conversion's to refuse.
  if (band_5000mhz ? !Ieee80211::IsValid5000MhzChannel(channel)
                   : !Ieee80211::IsValid2400MhzChannel(channel)) {
    return false;
  }
  // Adjacent rules make one stretch: a wide channel may span two of them.
  std::vector<FrequencyRange> ranges = permitted_ranges_;
  std::sort(ranges.begin(), ranges.end(),
            [](const FrequencyRange& a, const FrequencyRange& b) {
              return a.lower_mhz < b.lower_mhz;
            });
  std::vector<Span> stretches;
  for (const FrequencyRange& range : ranges) {
    const int lower = static_cast<int>(range.lower_mhz);
    const int upper = static_cast<int>(range.upper_mhz);
    if (!stretches.empty() && lower <= stretches.back().upper) {
      stretches.back().upper = std::max(stretches.back().upper, upper);
    } else {
      stretches.push_back({lower, upper});
    }
  }
  for (const Span& span : ChannelSpans(channel, band_5000mhz)) {
    bool inside = false;
    for (const Span& stretch : stretches) {
      if (stretch.lower <= span.lower && span.upper <= stretch.upper) {
        inside = true;
        break;
      }
    }
    if (!inside) {
      if (description) {
        *description =
            DescribeChannel(channel, band_5000mhz ? "5 GHz" : "2.4 GHz");
      }
      return true;
    }
  }
  return false;
}

bool SettingsConverter::UsePermittedChannels(
    DeviceConfiguration* configuration) const {
  const bool outside_2400mhz =
      ChannelOutsideRules(*configuration, Band::k2400Mhz);
  const bool outside_5000mhz =
      ChannelOutsideRules(*configuration, Band::k5000Mhz);
  if (outside_2400mhz) {
    configuration->mutable_wireless_network()->clear_channel_2400mhz();
  }
  if (outside_5000mhz) {
    configuration->mutable_wireless_network()->clear_channel_5000mhz();
  }
  return outside_2400mhz || outside_5000mhz;
}

bool SettingsConverter::Refuse(const std::string& reason) const {
  LOG(WARNING) << reason;
  refusal_ = reason;
  return false;
}

std::string SettingsConverter::GetInterfaceAddress(
    const std::string& interface_name) const {
  auto it = interface_addresses_.find(interface_name);
  CHECK(it != interface_addresses_.end())
      << "No address for interface " << interface_name;
  return it->second.ToString();
}

// LAN and guest DHCP pools and the fixed reservations.
bool SettingsConverter::ConvertDhcp(const DeviceConfiguration& configuration,
                                    const RuntimeState& /*state*/,
                                    stavro::KeyValueStore* settings) const {
  if (!configuration.has_local_network()) {
    return Refuse("Failed to configure DHCP: invalid IP configuration");
  }
  const LocalNetwork& local_network = configuration.local_network();
  const std::string& lan_address = IsSetupActive(configuration)
                                       ? local_network.setup_ip_address()
                                       : local_network.ip_address();
  std::string lan_prefix;
  if (!GetNetworkPrefix(lan_address, &lan_prefix)) {
    return Refuse(std::string("Invalid IP address: ") + lan_address);
  }
  const std::string& guest_address = configuration.guest_network().ip_address();
  std::string guest_prefix;
  if (!GetNetworkPrefix(guest_address, &guest_prefix)) {
    return Refuse(std::string("Invalid Guest IP address: ") + guest_address);
  }
  if (!configuration.has_dhcp()) return false;
  const Dhcp& dhcp = configuration.dhcp();
  if (!dhcp.has_pool_begin() || !dhcp.has_pool_end() ||
      dhcp.pool_begin() <= 0 || dhcp.pool_end() > 255 ||
      dhcp.pool_begin() >= dhcp.pool_end()) {
    return Refuse("No valid DHCP range in router settings");
  }
  const std::string begin = std::to_string(dhcp.pool_begin());
  const std::string end = std::to_string(dhcp.pool_end());
  SetStringSetting(settings, kDhcpStart, lan_prefix + begin);
  SetStringSetting(settings, kDhcpEnd, lan_prefix + end);
  SetStringSetting(settings, kDhcpGuestStart, guest_prefix + begin);
  SetStringSetting(settings, kDhcpGuestEnd, guest_prefix + end);

  std::vector<std::string> reservations;
  for (const auto& reservation : configuration.dhcp_reservation()) {
    MacAddress mac;
    if (!IsDottedQuad(reservation.ip_address()) ||
        !MacAddress::ParseFromString(reservation.mac_address(), &mac)) {
      return false;
    }
    reservations.push_back(mac.ToString() + "," + reservation.ip_address());
  }
  SetStringSetting(settings, kDhcpReservations, Join(reservations, ";"));
  return true;
}

// Network names, passphrases, channels and the guest credentials.
bool SettingsConverter::ConvertWirelessNetworks(
    const DeviceConfiguration& configuration, const RuntimeState& state,
    stavro::KeyValueStore* settings) const {
  SetIntSetting(settings, kHostapdForceRestart, state.hostapd_force_restart());
  const bool setup_active = IsSetupActive(configuration);
  SetBoolSetting(settings, kSetupNetworkActive, setup_active);

  const WirelessNetwork& wireless = configuration.wireless_network();
  const std::string& ssid =
      setup_active ? setup_network_.ssid() : wireless.ssid();
  const std::string& psk =
      setup_active ? setup_network_.primary_psk() : wireless.primary_psk();
  if (!IsValidSsid(ssid)) {
    return Refuse("SSID is an invalid length");
  }
  if (!IsValidPassphrase(psk)) {
    return Refuse("Security passphrase is invalid");
  }
  SetStringSetting(settings, k2400MhzSsid, ssid);
  SetStringSetting(settings, kPrimaryPsk, psk);
  SetBoolSetting(settings, kBandSteeringEnabled,
                 wireless.enable_band_steering());
  if (!wireless.ssid_5000mhz().empty()) {
    if (wireless.ssid_5000mhz().size() > kMaxSsidLength) {
      return Refuse("SSID for 5GHz channel is an invalid length");
    }
    SetStringSetting(settings, k5000MhzSsid, wireless.ssid_5000mhz());
  } else {
    SetStringSetting(settings, k5000MhzSsid, ssid);
  }

  std::string ht_text;
  if (wireless.channel_2400mhz().empty()) {
    SetIntSetting(settings, k2400MhzChannel, 0);
    SetStringSetting(settings, k2400MhzHtCapabilities, "[HT20]");
  } else {
    const WirelessNetwork_Channel& channel = wireless.channel_2400mhz(0);
    if (!Ieee80211::IsValid2400MhzChannel(channel)) {
      return Refuse("Invalid 2400mhz channel: " +
                    DescribeChannel(channel, "2.4 GHz"));
    }
    SetIntSetting(settings, k2400MhzChannel, channel.number());
    if (!Ieee80211::GetHtCapabilityAsString(channel.ht_capabilities(),
                                            &ht_text)) {
      return false;
    }
    SetStringSetting(settings, k2400MhzHtCapabilities, ht_text);
  }

  if (wireless.channel_5000mhz().empty()) {
    const bool use_149 = state.is_channel_149_allowed();
    SetIntSetting(settings, k5000MhzChannel, use_149 ? 149 : 36);
    SetStringSetting(settings, k5000MhzHtCapabilities, "[HT40+]");
    SetIntSetting(settings, k5000MhzVhtWidth, 1);
    SetIntSetting(settings, k5000MhzVhtCenterFrequency0, use_149 ? 155 : 42);
    SetIntSetting(settings, k5000MhzVhtCenterFrequency1, 0);
  } else {
    const WirelessNetwork_Channel& channel = wireless.channel_5000mhz(0);
    if (!Ieee80211::IsValid5000MhzChannel(channel)) {
      return Refuse("Invalid 5000mhz channel: " +
                    DescribeChannel(channel, "5 GHz"));
    }
    SetIntSetting(settings, k5000MhzChannel, channel.number());
    if (!Ieee80211::GetHtCapabilityAsString(channel.ht_capabilities(),
                                            &ht_text)) {
      return false;
    }
    SetStringSetting(settings, k5000MhzHtCapabilities, ht_text);
    if (channel.vht_width() != WirelessNetwork_Channel::WIDTH_UNSPECIFIED) {
      int width = 0;
      // Every specified width has a hostapd number.
      if (Ieee80211::GetVhtWidthAsChannelWidth(channel.vht_width(), &width))
        SetIntSetting(settings, k5000MhzVhtWidth, width);
    }
    SetIntSetting(settings, k5000MhzVhtCenterFrequency0,
                  channel.vht_center_frequency_0());
    SetIntSetting(settings, k5000MhzVhtCenterFrequency1,
                  channel.vht_center_frequency_1());
  }

  if (!IsGuestNetworkEnabled(configuration)) return true;

  const GuestNetwork& guest = configuration.guest_network();
  if (!guest.has_ssid() || !IsValidSsid(guest.ssid())) {
    return Refuse("Guest network SSID is invalid");
  }
  if (guest.ssid() == ssid || guest.ssid() == wireless.ssid_5000mhz()) {
    return Refuse("Guest network SSID cannot match non-guest SSID");
  }
  if (!guest.has_psk() || !IsValidPassphrase(guest.psk())) {
    return Refuse("Guest network PSK is invalid");
  }
  if (guest.psk() == psk) {
    return Refuse("Guest network PSK cannot match non-guest PSK");
  }
  SetStringSetting(settings, kGuestSsid, guest.ssid());
  SetStringSetting(settings, kGuestPsk, guest.psk());
  SetStringSetting(settings, kGuest2400MhzBssid,
                   GetInterfaceAddress(kGuest2400MhzInterface));
  SetStringSetting(settings, kGuest5000MhzBssid,
                   GetInterfaceAddress(kGuest5000MhzInterface));
  SetStringSetting(settings, kGroupSetup5000MhzBssid,
                   GetInterfaceAddress(kGroup5000MhzInterface));
  return true;
}

// Address plan of the LAN bridge.
bool SettingsConverter::ConvertBridgeAddress(
    const DeviceConfiguration& configuration, const RuntimeState& /*state*/,
    stavro::KeyValueStore* settings) const {
  if (!configuration.has_local_network()) {
    return Refuse("Failed to configure bridge: invalid IP configuration");
  }
  const LocalNetwork& local_network = configuration.local_network();
  const std::string& address = IsSetupActive(configuration)
                                   ? local_network.setup_ip_address()
                                   : local_network.ip_address();
  const std::string& netmask = local_network.netmask();
  in_addr address_bits;
  in_addr mask_bits;
  if (!ParseDottedQuad(address, &address_bits) ||
      !ParseDottedQuad(netmask, &mask_bits) ||
      GetPrefixLengthFromNetmask(netmask) < 0) {
    LOG(WARNING) << "Could not convert address or mask";
    return Refuse("Failed to configure bridge: invalid IP configuration");
  }
  in_addr network_bits;
  network_bits.s_addr = address_bits.s_addr & mask_bits.s_addr;
  char network[INET_ADDRSTRLEN];
  CHECK(inet_ntop(AF_INET, &network_bits, network, sizeof(network)));

  SetStringSetting(settings, kBridgeAddress, address);
  SetStringSetting(settings, kBridgeMask, netmask);
  SetIntSetting(settings, kBridgePrefix, GetPrefixLengthFromNetmask(netmask));
  SetStringSetting(settings, kBridgeNetwork, network);
  return true;
}

// A leaf that finished set-up always bridges to its root.
bool SettingsConverter::ConvertBridgeMode(
    const DeviceConfiguration& configuration, const RuntimeState& /*state*/,
    stavro::KeyValueStore* settings) const {
  const bool forced =
      IsMeshChild(configuration) && !IsSetupActive(configuration);
  SetBoolSetting(settings, kBridgeModeEnabled,
                 forced || configuration.enable_bridge_mode());
  return true;
}

// How the WAN link gets its address and name servers.
bool SettingsConverter::ConvertWan(const DeviceConfiguration& configuration,
                                   const RuntimeState& /*state*/,
                                   stavro::KeyValueStore* settings) const {
  const Wan& wan = configuration.wan();
  switch (wan.dns_type()) {
    case Wan::DNS_TYPE_AUTO:
      SetStringSetting(settings, kWanDnsType, "auto");
      break;
    case Wan::DNS_TYPE_CUSTOM:
      SetStringSetting(settings, kWanDnsType, "custom");
      break;
    case Wan::DNS_TYPE_DHCP:
      SetStringSetting(settings, kWanDnsType, "dhcp");
      break;
    case Wan::DNS_TYPE_HTTPS:
      SetStringSetting(settings, kWanDnsType, "https");
      break;
    default:
      // An unknown mode has no text; the key stays out of the file.
      break;
  }
  if (!wan.name_server().empty()) {
    std::vector<std::string> servers(wan.name_server().begin(),
                                     wan.name_server().end());
    SetStringSetting(settings, kWanNameServers, Join(servers, ","));
  }

  switch (wan.connection_type()) {
    case Wan::CONNECTION_TYPE_STATIC: {
      SetStringSetting(settings, kWanConnectionType, "static");
      const Wan_StaticConfiguration& config = wan.static_configuration();
      if (!IsDottedQuad(config.ip_address()) ||
          !IsDottedQuad(config.netmask()) || !IsDottedQuad(config.gateway())) {
        return Refuse("Invalid static IP configuration");
      }
      const std::string& address = config.ip_address();
      static constexpr char kBroadcastSuffix[] = ".255";
      if (address.size() >= 4 &&
          address.compare(address.size() - 4, 4, kBroadcastSuffix) == 0) {
        return Refuse("Static IP address cannot be a broadcast address");
      }
      SetStringSetting(settings, kStaticWanIpAddress, config.ip_address());
      SetStringSetting(settings, kStaticWanNetmask, config.netmask());
      SetStringSetting(settings, kStaticWanGateway, config.gateway());
      return true;
    }
    case Wan::CONNECTION_TYPE_PPPOE:
      SetStringSetting(settings, kWanConnectionType, "pppoe");
      SetStringSetting(settings, kWanPppoeUsername,
                       wan.pppoe_configuration().username());
      SetStringSetting(settings, kWanPppoePassword,
                       wan.pppoe_configuration().password());
      return true;
    default:
      SetStringSetting(settings, kWanConnectionType, "dhcp");
      return true;
  }
}

bool SettingsConverter::ConvertAnonymousMetrics(
    const DeviceConfiguration& configuration, const RuntimeState& /*state*/,
    stavro::KeyValueStore* settings) const {
  SetBoolSetting(settings, kAnonymousMetricsCollectionEnabled,
                 configuration.enable_anonymous_metrics_collection());
  return true;
}

bool SettingsConverter::ConvertUpnp(const DeviceConfiguration& configuration,
                                    const RuntimeState& /*state*/,
                                    stavro::KeyValueStore* settings) const {
  SetBoolSetting(settings, kUpnpEnabled, configuration.enable_upnp());
  return true;
}

bool SettingsConverter::ConvertBackgroundDataCollection(
    const DeviceConfiguration& configuration, const RuntimeState& /*state*/,
    stavro::KeyValueStore* settings) const {
  SetBoolSetting(settings, kBackgroundDataCollectionEnabled,
                 configuration.enable_background_data_collection());
  return true;
}

// One entry per rule and protocol: proto,wan_start,wan_end,lan_ip,lan_start.
bool SettingsConverter::ConvertPortForwarding(
    const DeviceConfiguration& configuration, const RuntimeState& /*state*/,
    stavro::KeyValueStore* settings) const {
  std::vector<std::string> entries;
  for (const auto& rule : configuration.port_forwarding()) {
    if (!IsDottedQuad(rule.lan_ip_address())) return false;
    const std::string ports_and_host =
        std::to_string(rule.wan_start_port()) + "," +
        std::to_string(rule.wan_end_port()) + "," + rule.lan_ip_address() +
        "," + std::to_string(rule.lan_start_port());
    if (rule.forward_tcp()) entries.push_back("tcp," + ports_and_host);
    if (rule.forward_udp()) entries.push_back("udp," + ports_and_host);
  }
  SetStringSetting(settings, kPortForwardingAssignments, Join(entries, ";"));
  return true;
}

bool SettingsConverter::ConvertPrioritizedDevice(
    const DeviceConfiguration& configuration, const RuntimeState& state,
    stavro::KeyValueStore* settings) const {
  if (configuration.has_prioritized_device()) {
    const auto& device = configuration.prioritized_device();
    if (device.mac_address().empty() || !device.has_expiration_time()) {
      return Refuse("Missing mac address or expiration time");
    }
    MacAddress mac;
    if (!MacAddress::ParseFromString(device.mac_address(), &mac)) return false;
    if (device.expiration_time() < -1) {
      return Refuse("Invalid expiration time");
    }
    SetStringSetting(settings, kPrioritizedMacAddress, mac.ToString());
  }
  SetBoolSetting(settings, kPrioritizedDeviceEnabled,
                 state.enable_prioritized_device());
  return true;
}

bool SettingsConverter::ConvertTrafficAcceleration(
    const DeviceConfiguration& configuration, const RuntimeState& /*state*/,
    stavro::KeyValueStore* settings) const {
  SetBoolSetting(settings, kTrafficAccelerationEnabled,
                 configuration.enable_traffic_acceleration());
  return true;
}

bool SettingsConverter::ConvertLanDisabled(
    const DeviceConfiguration& /*configuration*/, const RuntimeState& state,
    stavro::KeyValueStore* settings) const {
  SetBoolSetting(settings, kLanDisabled, state.disable_lan());
  SetBoolSetting(settings, kWirelessLanDisabled, state.disable_wireless_lan());
  return true;
}

bool SettingsConverter::ConvertFqCodel(const DeviceConfiguration& configuration,
                                       const RuntimeState& /*state*/,
                                       stavro::KeyValueStore* settings) const {
  SetBoolSetting(settings, kFqCodelEnabled, configuration.enable_fq_codel());
  return true;
}

bool SettingsConverter::ConvertIpv6(const DeviceConfiguration& configuration,
                                    const RuntimeState& /*state*/,
                                    stavro::KeyValueStore* settings) const {
  SetBoolSetting(settings, kIpv6Enabled, configuration.enable_ipv6());
  return true;
}

bool SettingsConverter::ConvertWanState(
    const DeviceConfiguration& /*configuration*/, const RuntimeState& state,
    stavro::KeyValueStore* settings) const {
  SetStringSetting(settings, kWanInterface, state.wan_interface());
  SetStringSetting(settings, kWanIpAddress, state.wan_ipv4_address());
  SetStringSetting(settings, kWanGateway, state.wan_ipv4_gateway());
  return true;
}

// The guest bridge and the LAN stations guests may reach.
bool SettingsConverter::ConvertGuestNetwork(
    const DeviceConfiguration& configuration, const RuntimeState& state,
    stavro::KeyValueStore* settings) const {
  const GuestNetwork& guest = configuration.guest_network();
  if (guest.enabled() && configuration.enable_bridge_mode() &&
      !IsMeshChild(configuration)) {
    return Refuse("Guest network cannot be enabled in bridge mode");
  }
  const bool enabled = IsGuestNetworkEnabled(configuration);
  SetBoolSetting(settings, kGuestEnabled, enabled);
  SetStringSetting(settings, kGuestBridgeAddress, guest.ip_address());
  SetStringSetting(settings, kGuestBridgeNetmask, guest.netmask());
  if (!enabled) return true;

  // Leases in order, parsed once; one that does not parse matches nothing.
  std::vector<std::pair<MacAddress, const std::string*>> leases;
  leases.reserve(state.dhcp_lease_size());
  for (const auto& lease : state.dhcp_lease()) {
    MacAddress lease_mac;
    if (MacAddress::ParseFromString(lease.mac_address(), &lease_mac))
      leases.emplace_back(lease_mac, &lease.ip_address());
  }
  std::vector<std::string> addresses;
  for (const auto& station : guest.shared_station()) {
    MacAddress station_mac;
    // Writers store only valid addresses; a stray one shares nothing.
    if (!MacAddress::ParseFromString(station.mac_address(), &station_mac))
      continue;
    for (const auto& lease : leases) {
      if (lease.first != station_mac) continue;
      // The first lease of the station decides, address or not.
      if (IsDottedQuad(*lease.second)) addresses.push_back(*lease.second);
      break;
    }
  }
  SetStringSetting(settings, kGuestSharedStations, Join(addresses, ";"));
  return true;
}

bool SettingsConverter::ConvertMeasuredWanSpeed(
    const DeviceConfiguration& configuration, const RuntimeState& /*state*/,
    stavro::KeyValueStore* settings) const {
  const auto& speed = configuration.measured_wan_speed();
  SetUint64Setting(settings, kMeasuredUpstream,
                   speed.upstream_bytes_per_second());
  SetUint64Setting(settings, kMeasuredDownstream,
                   speed.downstream_bytes_per_second());
  return true;
}

bool SettingsConverter::ConvertMeshNetwork(
    const DeviceConfiguration& configuration, const RuntimeState& /*state*/,
    stavro::KeyValueStore* settings) const {
  const MeshNetwork& mesh = configuration.mesh_network();
  SetBoolSetting(settings, kMeshNetworkEnabled, mesh.enabled());
  SetBoolSetting(settings, kMeshNetworkRootNode, mesh.root_node());
  SetStringSetting(settings, kMeshNetworkSsid, mesh.ssid());
  SetStringSetting(settings, kMeshNetworkPsk, mesh.psk());
  SetStringSetting(settings, kMeshNetwork5000MhzBssid,
                   GetInterfaceAddress(kMesh5000MhzInterface));
  SetBoolSetting(settings, kMeshNetworkSetupActive,
                 IsSetupActive(configuration) && IsMeshChild(configuration));
  return true;
}

bool SettingsConverter::ConvertExperimentalDns(
    const DeviceConfiguration& configuration, const RuntimeState& /*state*/,
    stavro::KeyValueStore* settings) const {
  SetBoolSetting(settings, kExperimentalDnsEnabled,
                 configuration.enable_experimental_dns());
  return true;
}

// Validates both configured block lists and publishes the stations that the
// runtime state says are blocked now.
bool SettingsConverter::ConvertBlockedStations(
    const DeviceConfiguration& configuration, const RuntimeState& state,
    stavro::KeyValueStore* settings) const {
  MacAddress mac;
  for (const auto& station : configuration.blocked_station()) {
    if (!MacAddress::ParseFromString(station.mac_address(), &mac)) {
      return Refuse("Invalid mac address");
    }
    if (!IsValidBlockExpiration(station.expiration_time())) {
      return Refuse("Invalid expiration time");
    }
  }
  for (const auto& station : configuration.future_blocked_station()) {
    if (!MacAddress::ParseFromString(station.mac_address(), &mac)) {
      return Refuse("Invalid mac address");
    }
    if (station.start_time() < 1) {
      return Refuse("Invalid start time");
    }
    if (!IsValidBlockExpiration(station.expiration_time())) {
      return Refuse("Invalid expiration time");
    }
  }
  std::vector<std::string> blocked;
  for (const auto& station : state.blocked_station()) {
    // Runtime entries come from configured ones that passed the tests above;
    // one that does not parse is refused rather than printed.
    if (!MacAddress::ParseFromString(station.mac_address(), &mac)) {
      return Refuse("Invalid mac address");
    }
    blocked.push_back(mac.ToString());
  }
  SetStringSetting(settings, kBlockedStations, Join(blocked, ";"));
  return true;
}

bool SettingsConverter::ConvertGroup(const DeviceConfiguration& configuration,
                                     const RuntimeState& state,
                                     stavro::KeyValueStore* settings) const {
  const bool setup_active = IsSetupActive(configuration);
  const MeshNetwork& mesh = configuration.mesh_network();
  SetBoolSetting(settings, kGroupMember, mesh.enabled() && !setup_active);
  SetBoolSetting(settings, kGroupRoot, mesh.root_node());
  std::vector<std::string> leaves;
  for (const auto& lease : state.dhcp_lease())
    leaves.push_back(lease.ip_address());
  SetStringSetting(settings, kGroupLeaves, Join(leaves, " "));
  SetBoolSetting(settings, kGroupLeafSetupComplete,
                 IsMeshChild(configuration) && !setup_active);
  return true;
}

bool SettingsConverter::ConvertGroupSetupNetwork(
    const DeviceConfiguration& configuration, const RuntimeState& state,
    stavro::KeyValueStore* settings) const {
  const auto& group_setup = configuration.group_setup_network();
  SetStringSetting(settings, kGroupSetupSsid, group_setup.ssid());
  SetStringSetting(settings, kGroupSetupPsk, group_setup.psk());
  SetStringSetting(settings, kGroupSetup5000MhzBssid,
                   GetInterfaceAddress(kGroup5000MhzInterface));
  SetBoolSetting(settings, kGroupSetupNetworkEnabled,
                 !IsSetupActive(configuration) &&
                     state.enable_group_setup_network() &&
                     !group_setup.ssid().empty() && !group_setup.psk().empty());

  if (!state.enable_station_mode()) {
    SetBoolSetting(settings, kStationModeEnabled, false);
    return true;
  }
  if (!state.disable_wireless_lan()) {
    return Refuse("Station mode cannot run with wireless LAN");
  }
  const WirelessNetwork& wireless = configuration.wireless_network();
  SetBoolSetting(settings, kStationModeEnabled, true);
  SetStringSetting(settings, kStationModeInterface, kStationModeInterfaceName);
  SetStringSetting(settings, kStationModeSsid, wireless.ssid());
  SetStringSetting(settings, kStationModePsk, wireless.primary_psk());
  return true;
}

bool SettingsConverter::ConvertGroupGuest(
    const DeviceConfiguration& configuration, const RuntimeState& /*state*/,
    stavro::KeyValueStore* settings) const {
  SetBoolSetting(settings, kGroupGuestEnabled,
                 configuration.enable_group_guest());
  return true;
}

bool SettingsConverter::ConvertDnsOverride(
    const DeviceConfiguration& /*configuration*/, const RuntimeState& state,
    stavro::KeyValueStore* settings) const {
  std::string servers;
  if (state.override_auto()) {
    servers =
        Join(std::vector<std::string>(state.upstream_name_server().begin(),
                                      state.upstream_name_server().end()),
             ",");
  }
  SetStringSetting(settings, kDnsOverride, servers);
  return true;
}

void SetBoolSetting(stavro::KeyValueStore* settings, const std::string& key,
                    bool value) {
  settings->SetString(key, value ? "1" : "0");
}

void SetIntSetting(stavro::KeyValueStore* settings, const std::string& key,
                   int32_t value) {
  settings->SetString(key, std::to_string(value));
}

void SetUint64Setting(stavro::KeyValueStore* settings, const std::string& key,
                      uint64_t value) {
  settings->SetString(key, std::to_string(value));
}

void SetStringSetting(stavro::KeyValueStore* settings, const std::string& key,
                      const std::string& value) {
  settings->SetString(key, QuoteSettingText(value));
}

std::string QuoteSettingText(const std::string& value) {
  std::string quoted;
  quoted.reserve(value.size() + 2);
  quoted += '\'';
  for (char c : value) {
    if (c == '\n') continue;
    if (c == '\'')
      quoted += "'\"'\"'";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

void LoadSettings(stavro::KeyValueStore* settings, const std::string& path) {
  // A missing file is an empty store: every key then counts as changed.
  settings->Load(path);
}

bool SaveSettings(const stavro::KeyValueStore& settings,
                  const std::string& path) {
  return settings.Save(path);
}

bool GetSetting(const stavro::KeyValueStore& settings, const std::string& key,
                std::string* value) {
  return settings.GetString(key, value);
}

bool IsMeshChild(const DeviceConfiguration& configuration) {
  return configuration.mesh_network().enabled() &&
         !configuration.mesh_network().root_node();
}

bool IsGuestNetworkEnabled(const DeviceConfiguration& configuration) {
  if (!configuration.guest_network().enabled()) return false;
  if (IsSetupActive(configuration)) return false;
  if (IsMeshChild(configuration) && !configuration.enable_group_guest()) {
    LOG(WARNING) << "Silently disabling guest networking on leaf";
    return false;
  }
  return true;
}

bool GetNetworkPrefix(const std::string& address, std::string* prefix) {
  const size_t last_dot = address.rfind('.');
  if (last_dot == std::string::npos) return false;
  *prefix = address.substr(0, last_dot + 1);
  return true;
}

bool IsValidPassphrase(const std::string& passphrase) {
  if (passphrase.size() < kMinPassphraseLength ||
      passphrase.size() > kMaxPassphraseLength) {
    return false;
  }
  for (unsigned char c : passphrase) {
    if (c < 32 || c > 126) return false;
  }
  return true;
}

}  // namespace ap
}  // namespace quorvane
