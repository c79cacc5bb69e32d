#include "ap-daemons/controller/controller_cloud_state.h"

#include <utility>

#include "ap-daemons/common/setup_network.h"
#include "ap-daemons/common/station_map.h"
#include "ap-daemons/controller/ieee80211.h"
#include "ap/common/interface_names.h"
#include "ap/common/mac_address.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

const char kBlockedStationsStateKey[] = "_apState._blockedStations";
const char kDnsStateKey[] = "_apState._dns";

namespace {

using stavro::VariantDictionary;
using Strings = std::vector<std::string>;
using Dictionaries = std::vector<VariantDictionary>;

std::string ConnectionTypeName(Wan::ConnectionType type) {
  switch (type) {
    case Wan::CONNECTION_TYPE_DHCP:
      return "dhcp";
    case Wan::CONNECTION_TYPE_STATIC:
      return "static";
    default:
      return "pppoe";
  }
}

std::string DnsTypeName(Wan::DnsType type) {
  switch (type) {
    case Wan::DNS_TYPE_AUTO:
      return "automatic";
    case Wan::DNS_TYPE_CUSTOM:
      return "custom";
    case Wan::DNS_TYPE_DHCP:
      return "dhcp";
    case Wan::DNS_TYPE_HTTPS:
      return "https";
    default:
      return "unknown";
  }
}

VariantDictionary ChannelState(const WirelessNetwork::Channel& channel) {
  std::string ht_name, vht_name;
  Ieee80211::HtCapabilityToName(channel.ht_capabilities(), &ht_name);
  Ieee80211::VhtWidthToName(channel.vht_width(), &vht_name);
  return {
      {"_channel", channel.number()},
      {"_htCapab", ht_name},
      {"_vhtOperChwidth", vht_name},
      {"_vhtOperCentrFreqSeg0Idx", channel.vht_center_frequency_0()},
      {"_vhtOperCentrFreqSeg1Idx", channel.vht_center_frequency_1()},
  };
}

VariantDictionary Enabled(bool enabled) { return {{"_enabled", enabled}}; }

// _apState._lan._bridged: the LAN is bridged in bridge mode, and on a mesh
// child once it is set up.
bool IsBridged(const DeviceConfiguration& configuration) {
  const MeshNetwork& mesh = configuration.mesh_network();
  return configuration.enable_bridge_mode() ||
         (mesh.enabled() && !mesh.root_node() && !IsSetupActive(configuration));
}

}  // namespace

StationIds::StationIds(StationMap* station_map) {
  std::string salt;
  if (station_map && station_map->GetSalt(&salt)) station_map_ = station_map;
}

StationIds::~StationIds() {
  if (unparsable_ > 0) {
    LOG(WARNING) << "Published " << unparsable_
                 << " station(s) with an empty identifier: their address "
                    "is not a MAC address";
  }
}

std::string StationIds::ForAddress(const MacAddress& address) {
  std::string id;
  if (station_map_) station_map_->GetStationId(address, &id);
  return id;
}

std::string StationIds::ForText(const std::string& text) {
  MacAddress address;
  if (!MacAddress::ParseFromString(text, &address)) {
    ++unparsable_;
    return std::string();
  }
  return ForAddress(address);
}

std::string StationIds::ForInterface(
    const SettingsConverter::InterfaceAddressMap* addresses,
    const std::string& interface) {
  if (!addresses) return std::string();
  auto it = addresses->find(interface);
  return it == addresses->end() || it->second.address().IsEmpty()
             ? std::string()
             : ForAddress(it->second);
}

void AddConfigurationState(const DeviceConfiguration& configuration,
                           const ControllerStateSources& sources,
                           CloudState* state) {
  StationIds ids(sources.station_map);
  const Wan& wan = configuration.wan();
  const WirelessNetwork& wireless = configuration.wireless_network();

  const Wan::StaticConfiguration& static_configuration =
      wan.static_configuration();
  state->Set(
      "_apConfiguration._wanConfiguration",
      VariantDictionary{
          {"_connectionType", ConnectionTypeName(wan.connection_type())},
          {"_staticConfiguration",
           VariantDictionary{{"_ipAddress", static_configuration.ip_address()},
                             {"_netmask", static_configuration.netmask()},
                             {"_gateway", static_configuration.gateway()}}},
          {"_pppoeConfiguration",
           VariantDictionary{
               {"_username", wan.pppoe_configuration().username()}}}});

  Strings name_servers(wan.name_server().begin(), wan.name_server().end());
  if (wan.dns_type() == Wan::DNS_TYPE_CUSTOM) {
    state->Set(kDnsStateKey,
               VariantDictionary{{"_servers", sources.published_name_servers}});
  }
  state->Set("_apConfiguration._dnsConfiguration",
             VariantDictionary{{"_mode", DnsTypeName(wan.dns_type())},
                               {"_servers", std::move(name_servers)}});

  state->Set("_apConfiguration._primaryPskNetworkConfiguration",
             VariantDictionary{{"_ssid", wireless.ssid()}, {"_enabled", true}});
  state->Set("_apConfiguration._pskNetworkConfiguration",
             VariantDictionary{{"_ssid", wireless.ssid()},
                               {"_primaryPskEnabled", true},
                               {"_secondaryPskEnabled", false}});
  state->Set("_apConfiguration._routerConfiguration",
             VariantDictionary{
                 {"_ipAddress", configuration.local_network().ip_address()},
                 {"_netmask", configuration.local_network().netmask()}});
  state->Set("_apConfiguration._anonymousMetricsCollection",
             Enabled(configuration.enable_anonymous_metrics_collection()));
  state->Set("_apConfiguration._anonymousMetricsCollectionConfiguration",
             Enabled(configuration.enable_anonymous_metrics_collection()));
  state->Set("_apConfiguration._upnpConfiguration",
             Enabled(configuration.enable_upnp()));

  Dictionaries reservations;
  reservations.reserve(configuration.dhcp_reservation_size());
  for (const auto& reservation : configuration.dhcp_reservation()) {
    if (reservation.mac_address().empty()) continue;
    reservations.push_back({{"_id", ids.ForText(reservation.mac_address())},
                            {"_ipAddress", reservation.ip_address()}});
  }
  state->Set("_apConfiguration._dhcpReservationConfiguration",
             std::move(reservations));

  VariantDictionary background =
      Enabled(configuration.enable_background_data_collection());
  state->Set("_apConfiguration._backgroundDataCollectionConfiguration",
             background);
  state->Set("_apConfiguration._rrmConfiguration", std::move(background));

  Dictionaries channels;
  channels.reserve(wireless.channel_2400mhz_size() +
                   wireless.channel_5000mhz_size());
  for (const auto& channel : wireless.channel_2400mhz()) {
    channels.push_back(ChannelState(channel));
  }
  for (const auto& channel : wireless.channel_5000mhz()) {
    channels.push_back(ChannelState(channel));
  }
  state->Set("_apConfiguration._radioConfiguration", channels);
  state->Set("_apConfiguration._radiosConfiguration",
             VariantDictionary{{"_ieee80211Channel", std::move(channels)}});

  Dictionaries port_forwards;
  port_forwards.reserve(configuration.port_forwarding_size());
  for (const auto& rule : configuration.port_forwarding()) {
    port_forwards.push_back({{"_wanStartPort", rule.wan_start_port()},
                             {"_wanEndPort", rule.wan_end_port()},
                             {"_tcp", rule.forward_tcp()},
                             {"_udp", rule.forward_udp()},
                             {"_lanIpAddress", rule.lan_ip_address()},
                             {"_lanStartPort", rule.lan_start_port()}});
  }
  state->Set("_apConfiguration._portForwardingConfiguration",
             std::move(port_forwards));

  auto device_id = [&ids](const DeviceConfiguration::PrioritizedDevice& d) {
    return d.mac_address().empty() ? std::string()
                                   : ids.ForText(d.mac_address());
  };
  state->Set("_apConfiguration._prioritizedDeviceConfiguration",
             VariantDictionary{
                 {"_id", device_id(configuration.prioritized_device())},
                 {"_expireTimeInSecondsSinceEpoch",
                  configuration.prioritized_device().expiration_time()}});
  // This entry's expiration_time holds a duration.
  state->Set(
      "_apConfiguration._defaultPrioritizedDeviceConfiguration",
      VariantDictionary{
          {"_id", device_id(configuration.default_prioritized_device())},
          {"_durationInSeconds",
           configuration.default_prioritized_device().expiration_time()}});

  state->Set("_apConfiguration._lightingConfiguration",
             VariantDictionary{{"_intensity", configuration.light_intensity()},
                               {"_automaticIntensityEnabled",
                                configuration.enable_automatic_intensity()}});

  const GuestNetwork& guest = configuration.guest_network();
  Dictionaries shared_stations;
  shared_stations.reserve(guest.shared_station_size());
  for (const auto& station : guest.shared_station()) {
    shared_stations.push_back(
        {{"_id", ids.ForText(station.mac_address())},
         {"_welcomeMatProperties", station.welcome_mat_properties()}});
  }
  const GuestNetwork::WelcomeMat& welcome_mat = guest.welcome_mat();
  state->Set("_apConfiguration._guestNetworkConfiguration",
             VariantDictionary{
                 {"_enabled", guest.enabled()},
                 {"_ssid", guest.ssid()},
                 {"_sharedStations", std::move(shared_stations)},
                 {"_welcomeMat",
                  VariantDictionary{
                      {"_enabled", welcome_mat.enabled()},
                      {"_title", welcome_mat.title()},
                      {"_introductionText", welcome_mat.introduction_text()},
                      {"_photoUrl", welcome_mat.photo_url()}}}});

  state->Set("_apConfiguration._bandSteeringConfiguration",
             Enabled(wireless.enable_band_steering()));
  const MeshNetwork& mesh = configuration.mesh_network();
  state->Set("_apConfiguration._meshNetworkConfiguration",
             VariantDictionary{{"_enabled", mesh.enabled()},
                               {"_rootNode", mesh.root_node()},
                               {"_ssid", mesh.ssid()}});
  const DeviceConfiguration::GroupSetupNetwork& group_setup =
      configuration.group_setup_network();
  state->Set("_apConfiguration._groupSetupNetworkConfiguration",
             VariantDictionary{{"_ssid", group_setup.ssid()},
                               {"_psk", group_setup.psk()},
                               {"_expireTimeInSecondsSinceEpoch",
                                group_setup.expiration_time()}});
  state->Set("_apConfiguration._ipv6Configuration._enabled",
             configuration.enable_ipv6());

  state->Set("_apState._lan._bridged", IsBridged(configuration));
  state->Set("_apState._lan._id",
             ids.ForInterface(sources.interface_addresses,
                              interface_names::kLanBridge));
  Strings lan_ids;
  for (const char* interface :
       {interface_names::kLan0, interface_names::kWan0,
        interface_names::kWlan2400Mhz, interface_names::kWlan5000Mhz,
        interface_names::kMesh5000Mhz}) {
    lan_ids.push_back(ids.ForInterface(sources.interface_addresses, interface));
  }
  state->Set("_apState._lan._ids", std::move(lan_ids));
  state->Set(
      "_apState._setup",
      VariantDictionary{{"_encodedSsidPsk", sources.setup_network_digest},
                        {"_complete", !IsSetupActive(configuration)}});
  state->Set("_apState._child._lost", sources.lost);
  state->Set(
      "_apConfiguration._radiosConfiguration._regulatoryRules",
      VariantDictionary{{"_regulationRulesCountry", sources.regulatory_country},
                        {"_dfsRegion", sources.dfs_region},
                        {"_bandPermissions", sources.band_permissions}});
}

void AddBlockedStationsState(const RuntimeState& runtime_state,
                             StationMap* station_map, CloudState* state) {
  StationIds ids(station_map);
  Dictionaries stations;
  stations.reserve(runtime_state.blocked_station_size());
  for (const auto& station : runtime_state.blocked_station()) {
    stations.push_back({{"_id", ids.ForText(station.mac_address())}});
  }
  state->Set(kBlockedStationsStateKey,
             VariantDictionary{{"_stations", std::move(stations)}});
}

}  // namespace ap
}  // namespace quorvane
