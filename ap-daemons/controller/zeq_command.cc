#include "ap-daemons/controller/zeq_command.h"

#include <map>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "ap-daemons/common/kestro_client.h"
#include "ap-daemons/common/plovenix_proxies.h"
#include "ap-daemons/common/station_map.h"
#include "ap-daemons/common/upstart_client.h"
#include "ap-daemons/common/vix_metrics.h"
#include "ap-daemons/controller/configuration.h"
#include "ap-daemons/controller/controller_cloud_state.h"
#include "ap-daemons/controller/ieee80211.h"
#include "ap/common/cloud_state.h"
#include "ap/common/mac_address.h"
#include "ap/common/network_interfaces.h"
#include "ap/common/tessaly_command_proxy.h"
#include "platform/base/logging.h"
#include "platform/metrics/metrics_library.h"

namespace quorvane {
namespace ap {

const char kGetPsksCommand[] = "_apConfiguration._getPsks";
const char kConfigureTallyrumCommand[] = "_apConfiguration._configureTallyrum";

using stavro::GetVariantValueOrDefault;
using stavro::VariantDictionary;
using Dictionaries = std::vector<VariantDictionary>;
using Strings = std::vector<std::string>;

int GetMeshChannel(const RuntimeState* runtime_state) {
  const int channel =
      runtime_state && runtime_state->is_channel_149_allowed() ? 149 : 36;
  LOG(INFO) << "Forcing to channel " << channel;
  return channel;
}

namespace {

const std::set<std::string>& SupportedFeatures() {
  static const std::set<std::string>* const kSupportedFeatures =
      new std::set<std::string>{
          "BandSteering",        "Gustmark",
          "McsMetrics",          "MeshStats",
          "ExperimentalDNS",     "GroupGuest",
          "StationModeRecovery", "ExperimentalDNSOverHttps"};
  return *kSupportedFeatures;
}

}  // namespace

bool SetFeatureEnabled(const std::string& name, bool enable,
                       DeviceConfiguration* configuration) {
  if (SupportedFeatures().count(name) == 0) {
    LOG(WARNING) << "Invalid feature name: " << name;
    return false;
  }
  LOG(INFO) << (enable ? "Enabling " : "Disabling ") << name;
  if (name == "BandSteering") {
    configuration->mutable_wireless_network()->set_enable_band_steering(enable);
  } else if (name == "Gustmark") {
    configuration->mutable_gustmark()->set_enabled(enable);
  } else if (name == "McsMetrics") {
    configuration->set_enable_mcs_metrics(enable);
  } else if (name == "MeshStats") {
    configuration->set_enable_mesh_stats(enable);
  } else if (name == "ExperimentalDNS") {
    configuration->set_enable_experimental_dns(enable);
  } else if (name == "GroupGuest") {
    configuration->set_enable_group_guest(enable);
  } else if (name == "StationModeRecovery") {
    configuration->set_enable_station_mode_recovery(enable);
  } else {  // ExperimentalDNSOverHttps
    configuration->mutable_wan()->set_dns_type(enable ? Wan::DNS_TYPE_HTTPS
                                                      : Wan::DNS_TYPE_AUTO);
  }
  return true;
}

VariantDictionary GetPsksResults(const DeviceConfiguration& configuration) {
  const WirelessNetwork& wireless = configuration.wireless_network();
  const GuestNetwork& guest = configuration.guest_network();
  return {
      {"_primaryPsk", wireless.primary_psk()},
      {"_primaryPskEnabled", wireless.primary_psk_enabled()},
      {"_secondaryPsk", wireless.secondary_psk()},
      {"_secondaryPskEnabled", wireless.secondary_psk_enabled()},
      {"_guestPsk", guest.psk()},
      {"_guestPskEnabled", guest.enabled()},
  };
}

namespace {

template <typename T>
T Get(const VariantDictionary& parameters, const char* key) {
  return GetVariantValueOrDefault<T>(parameters, key);
}

// The value under |key| when it has exactly the type T, else null.
template <typename T>
const T* FindValue(const VariantDictionary& dictionary, const char* key) {
  auto it = dictionary.find(key);
  return it == dictionary.end() ? nullptr : it->second.GetPtr<T>();
}

class ConfigurePrimaryPskNetwork : public ZeqCommand {
 public:
  using ZeqCommand::ZeqCommand;
  bool Execute(const VariantDictionary& parameters,
               DeviceConfiguration* configuration) override {
    WirelessNetwork* wireless = configuration->mutable_wireless_network();
    wireless->set_ssid(Get<std::string>(parameters, "_ssid"));
    wireless->set_primary_psk(Get<std::string>(parameters, "_psk"));
    wireless->set_primary_psk_enabled(Get<bool>(parameters, "_enabled"));
    return true;
  }
};

class ConfigureSecondaryPskNetwork : public ZeqCommand {
 public:
  using ZeqCommand::ZeqCommand;
  bool Execute(const VariantDictionary& parameters,
               DeviceConfiguration* configuration) override {
    WirelessNetwork* wireless = configuration->mutable_wireless_network();
    wireless->set_secondary_psk(Get<std::string>(parameters, "_psk"));
    wireless->set_secondary_psk_enabled(Get<bool>(parameters, "_enabled"));
    return true;
  }
};

// The station |id| names in the station map.
bool FindStation(ZeqCommandRunner* runner, const std::string& id,
                 MacAddress* address) {
  return runner->station_map() &&
         runner->station_map()->GetMacAddress(id, address);
}

// A command that writes its one parameter _enabled into one field, absent
// meaning false.
template <void (*kSet)(DeviceConfiguration*, bool)>
class ConfigureSwitch : public ZeqCommand {
 public:
  using ZeqCommand::ZeqCommand;
  bool Execute(const VariantDictionary& parameters,
               DeviceConfiguration* configuration) override {
    kSet(configuration, Get<bool>(parameters, "_enabled"));
    return true;
  }
};

void SetUpnp(DeviceConfiguration* c, bool on) { c->set_enable_upnp(on); }
void SetAnonymousMetricsCollection(DeviceConfiguration* c, bool on) {
  c->set_enable_anonymous_metrics_collection(on);
}
void SetTrafficAcceleration(DeviceConfiguration* c, bool on) {
  c->set_enable_traffic_acceleration(on);
}
void SetIpv6(DeviceConfiguration* c, bool on) { c->set_enable_ipv6(on); }
void SetBandSteering(DeviceConfiguration* c, bool on) {
  c->mutable_wireless_network()->set_enable_band_steering(on);
}

using ConfigureUpnp = ConfigureSwitch<SetUpnp>;
using ConfigureAnonymousMetricsCollection =
    ConfigureSwitch<SetAnonymousMetricsCollection>;
using ConfigureTrafficAcceleration = ConfigureSwitch<SetTrafficAcceleration>;
using ConfigureIpv6 = ConfigureSwitch<SetIpv6>;
using ConfigureBandSteering = ConfigureSwitch<SetBandSteering>;

class ConfigureGuestNetwork : public ZeqCommand {
 public:
  using ZeqCommand::ZeqCommand;
  bool Execute(const VariantDictionary& parameters,
               DeviceConfiguration* configuration) override {
    GuestNetwork* guest = configuration->mutable_guest_network();
    guest->set_enabled(Get<bool>(parameters, "_enabled"));
    guest->set_ssid(Get<std::string>(parameters, "_ssid"));
    guest->set_psk(Get<std::string>(parameters, "_psk"));
    guest->clear_shared_station();
    for (const VariantDictionary& element :
         Get<Dictionaries>(parameters, "_sharedStations")) {
      GuestNetwork::SharedStation* station = guest->add_shared_station();
      const std::string id = Get<std::string>(element, "_id");
      MacAddress address;
      if (!runner_->station_map() ||
          !runner_->station_map()->GetMacAddress(id, &address)) {
        LOG(WARNING) << "Station ID doesn't exist: " << id;
        return false;
      }
      station->set_mac_address(address.ToHexString());
      station->set_welcome_mat_properties(
          Get<std::string>(element, "_welcomeMatProperties"));
    }
    const auto welcome = Get<VariantDictionary>(parameters, "_welcomeMat");
    GuestNetwork::WelcomeMat* mat = guest->mutable_welcome_mat();
    mat->set_enabled(Get<bool>(welcome, "_enabled"));
    mat->set_title(Get<std::string>(welcome, "_title"));
    mat->set_introduction_text(Get<std::string>(welcome, "_introductionText"));
    mat->set_photo_url(Get<std::string>(welcome, "_photoUrl"));
    return true;
  }
};

class ConfigureGroupSetupNetwork : public ZeqCommand {
 public:
  using ZeqCommand::ZeqCommand;
  bool Execute(const VariantDictionary& parameters,
               DeviceConfiguration* configuration) override {
    const int32_t expiration =
        Get<int32_t>(parameters, "_expireTimeInSecondsSinceEpoch");
    if (expiration < -1) {
      LOG(WARNING) << "Invalid expiration time";
      return false;
    }
    DeviceConfiguration::GroupSetupNetwork* network =
        configuration->mutable_group_setup_network();
    network->set_ssid(Get<std::string>(parameters, "_ssid"));
    network->set_psk(Get<std::string>(parameters, "_psk"));
    network->set_expiration_time(expiration);
    return true;
  }
};

class ConfigureRadios : public ZeqCommand {
 public:
  using ZeqCommand::ZeqCommand;
  bool Execute(const VariantDictionary& parameters,
               DeviceConfiguration* configuration) override {
    WirelessNetwork list_2400, list_5000;
    const RuntimeState& runtime_state = runner_->runtime_state();
    for (const VariantDictionary& element :
         Get<Dictionaries>(parameters, "_ieee80211Channel")) {
      const int32_t number = Get<int32_t>(element, "_channel");
      WirelessNetwork::Channel* channel;
      if (Ieee80211::IsValid2400MhzChannel(number)) {
        channel = list_2400.add_channel_2400mhz();
      } else if (!Ieee80211::IsValid5000MhzChannel(number)) {
        LOG(WARNING) << "Channel number out of bounds: " << number;
        return false;
      } else {
        if (configuration->mesh_network().enabled() &&
            number != GetMeshChannel(&runtime_state)) {
          LOG(WARNING) << "Not switching channels while mesh is enabled";
          return false;
        }
        if (number == 149 && !runtime_state.is_channel_149_allowed()) {
          LOG(WARNING) << "Channel 149 is not permitted under reg domain "
                          "setting";
          return false;
        }
        channel = list_5000.add_channel_5000mhz();
      }
      channel->set_number(number);
      Ieee80211::HtCapabilities ht;
      Ieee80211::VhtWidth width;
      if (!Ieee80211::HtCapabilityFromName(
              Get<std::string>(element, "_htCapab"), &ht) ||
          !Ieee80211::VhtWidthFromName(
              Get<std::string>(element, "_vhtOperChwidth"), &width)) {
        return false;
      }
      channel->set_ht_capabilities(ht);
      channel->set_vht_width(width);
      channel->set_vht_center_frequency_0(
          Get<int32_t>(element, "_vhtOperCentrFreqSeg0Idx"));
      channel->set_vht_center_frequency_1(
          Get<int32_t>(element, "_vhtOperCentrFreqSeg1Idx"));
    }
    WirelessNetwork* wireless = configuration->mutable_wireless_network();
    if (list_2400.channel_2400mhz_size() > 0) {
      wireless->mutable_channel_2400mhz()->Swap(
          list_2400.mutable_channel_2400mhz());
    }
    if (list_5000.channel_5000mhz_size() > 0) {
      wireless->mutable_channel_5000mhz()->Swap(
          list_5000.mutable_channel_5000mhz());
    }
    return true;
  }
};

class ConfigureMeshNetwork : public ZeqCommand {
 public:
  using ZeqCommand::ZeqCommand;
  bool Execute(const VariantDictionary& parameters,
               DeviceConfiguration* configuration) override {
    MeshNetwork* mesh = configuration->mutable_mesh_network();
    const bool enabled = Get<bool>(parameters, "_enabled");
    mesh->set_enabled(enabled);
    mesh->set_root_node(Get<bool>(parameters, "_rootNode"));
    const std::string ssid = Get<std::string>(parameters, "_ssid");
    if (!ssid.empty()) mesh->set_ssid(ssid);
    const std::string psk = Get<std::string>(parameters, "_psk");
    if (!psk.empty()) mesh->set_psk(psk);
    if (enabled) {
      const RuntimeState& runtime_state = runner_->runtime_state();
      const int number = GetMeshChannel(&runtime_state);
      LOG(INFO) << "Forcing fixed 5GHz channel for mesh";
      int center = 0;
      CHECK(Ieee80211::GetChannelAs80mhzCenterFrequency(number, &center));
      WirelessNetwork* wireless = configuration->mutable_wireless_network();
      wireless->clear_channel_5000mhz();
      WirelessNetwork::Channel* channel = wireless->add_channel_5000mhz();
      channel->set_number(number);
      channel->set_ht_capabilities(WirelessNetwork::Channel::HT_40_PLUS);
      channel->set_vht_width(WirelessNetwork::Channel::WIDTH_80_MHZ);
      channel->set_vht_center_frequency_0(center);
    }
    return true;
  }
};

class ConfigureBackgroundDataCollection : public ZeqCommand {
 public:
  using ZeqCommand::ZeqCommand;
  bool Execute(const VariantDictionary& parameters,
               DeviceConfiguration* configuration) override {
    const bool enabled = Get<bool>(parameters, "_enabled");
    configuration->set_enable_background_data_collection(enabled);
    if (!enabled) {
      WirelessNetwork* wireless = configuration->mutable_wireless_network();
      wireless->clear_channel_2400mhz();
      if (!configuration->mesh_network().enabled()) {
        wireless->clear_channel_5000mhz();
      }
    }
    return true;
  }
};

// The address of a station the command names: the station map's, else an
// address of the list being edited whose identifier matches, so that a
// block can still be changed or lifted once the monitor has dropped the
// station.
template <typename Entry>
bool FindBlockedStation(StationMap* station_map, const std::string& id,
                        const std::map<MacAddress, Entry>& entries,
                        MacAddress* address) {
  if (station_map && station_map->GetMacAddress(id, address)) return true;
  for (const auto& [candidate, entry] : entries) {
    std::string candidate_id;
    if (!station_map || !station_map->GetStationId(candidate, &candidate_id)) {
      LOG(INFO) << "Unable to generate Station Id";
      break;
    }
    if (candidate_id == id) {
      LOG(INFO) << "Station : " << candidate.ToHexString();
      *address = candidate;
      return true;
    }
  }
  LOG(WARNING) << "Station ID doesn't exist: " << id;
  return false;
}

// Edits one blocked list from _stations. The list comes back in address
// order with one entry per address; entries the command doesn't name keep
// their text unchanged.
template <typename Entry>
bool EditBlockedStations(StationMap* station_map,
                         const VariantDictionary& parameters,
                         google::protobuf::RepeatedPtrField<Entry>* list) {
  constexpr bool kFuture =
      std::is_same_v<Entry, DeviceConfiguration::FutureBlockedStation>;
  std::map<MacAddress, Entry> entries;
  for (const Entry& entry : *list) {
    MacAddress address;
    if (!MacAddress::ParseFromString(entry.mac_address(), &address)) {
      // It blocks nothing; no writer of ours stores such a text.
      LOG(WARNING) << "Dropping a blocked station whose address is not a "
                      "MAC address: "
                   << entry.mac_address();
      continue;
    }
    entries[address] = entry;
  }
  for (const VariantDictionary& element :
       Get<Dictionaries>(parameters, "_stations")) {
    const std::string id = Get<std::string>(element, "_id");
    MacAddress address;
    if (!FindBlockedStation(station_map, id, entries, &address)) return false;
    int32_t start = 0;
    if constexpr (kFuture) {
      start = Get<int32_t>(element, "_startTimeInSecondsSinceEpoch");
      if (start < 1) {
        LOG(WARNING) << "Invalid start time";
        return false;
      }
    }
    const int32_t expiration =
        Get<int32_t>(element, "_expireTimeInSecondsSinceEpoch");
    if (expiration < -1) {
      LOG(WARNING) << "Invalid expiration time";
      return false;
    }
    if (expiration == 0) {
      entries.erase(address);
      continue;
    }
    Entry& entry = entries[address];
    entry.set_mac_address(address.ToHexString());
    if constexpr (kFuture) entry.set_start_time(start);
    entry.set_expiration_time(expiration);
  }
  list->Clear();
  for (auto& [address, entry] : entries) *list->Add() = std::move(entry);
  return true;
}

class ConfigureBlockedStations : public ZeqCommand {
 public:
  using ZeqCommand::ZeqCommand;
  bool Execute(const VariantDictionary& parameters,
               DeviceConfiguration* configuration) override {
    return EditBlockedStations(runner_->station_map(), parameters,
                               configuration->mutable_blocked_station());
  }
  void AddState(CloudState* state) override {
    StationIds ids(runner_->station_map());
    Dictionaries stations;
    for (const auto& entry :
         runner_->configuration().device_configuration().blocked_station()) {
      stations.push_back(
          {{"_id", ids.ForText(entry.mac_address())},
           {"_expireTimeInSecondsSinceEpoch", entry.expiration_time()}});
    }
    state->Set("_apConfiguration._blockedStationsConfiguration",
               VariantDictionary{{"_stations", std::move(stations)}});
    AddBlockedStationsState(runner_->runtime_state(), runner_->station_map(),
                            state);
  }
};

class ConfigureFutureBlockedStations : public ZeqCommand {
 public:
  using ZeqCommand::ZeqCommand;
  bool Execute(const VariantDictionary& parameters,
               DeviceConfiguration* configuration) override {
    return EditBlockedStations(runner_->station_map(), parameters,
                               configuration->mutable_future_blocked_station());
  }
  void AddState(CloudState* state) override {
    StationIds ids(runner_->station_map());
    Dictionaries stations;
    for (const auto& entry : runner_->configuration()
                                 .device_configuration()
                                 .future_blocked_station()) {
      stations.push_back(
          {{"_id", ids.ForText(entry.mac_address())},
           {"_startTimeInSecondsSinceEpoch", entry.start_time()},
           {"_expireTimeInSecondsSinceEpoch", entry.expiration_time()}});
    }
    state->Set("_apConfiguration._futureBlockedStationsConfiguration",
               VariantDictionary{{"_stations", std::move(stations)}});
    AddBlockedStationsState(runner_->runtime_state(), runner_->station_map(),
                            state);
  }
};

class ConfigureDhcpReservation : public ZeqCommand {
 public:
  using ZeqCommand::ZeqCommand;
  bool Execute(const VariantDictionary& parameters,
               DeviceConfiguration* configuration) override {
    const std::string id = Get<std::string>(parameters, "_id");
    const std::string ip_address = Get<std::string>(parameters, "_ipAddress");
    MacAddress address;
    if (!FindStation(runner_, id, &address)) {
      LOG(WARNING) << "Station ID doesn't exist: " << id;
      return false;
    }
    auto* reservations = configuration->mutable_dhcp_reservation();
    for (const auto& reservation : *reservations) {
      if (reservation.ip_address() == ip_address) {
        LOG(WARNING) << "IP address already assigned: " << ip_address;
        return false;
      }
    }
    for (int i = 0; i < reservations->size(); ++i) {
      MacAddress stored;
      if (!MacAddress::ParseFromString(reservations->Get(i).mac_address(),
                                       &stored) ||
          stored != address) {
        continue;
      }
      if (ip_address.empty()) {
        reservations->DeleteSubrange(i, 1);
      } else {
        reservations->Mutable(i)->set_ip_address(ip_address);
      }
      return true;
    }
    DeviceConfiguration::DhcpReservation* reservation = reservations->Add();
    reservation->set_mac_address(address.ToHexString());
    reservation->set_ip_address(ip_address);
    return true;
  }
};

class ConfigurePrioritizedDevice : public ZeqCommand {
 public:
  using ZeqCommand::ZeqCommand;
  bool Execute(const VariantDictionary& parameters,
               DeviceConfiguration* configuration) override {
    const std::string id = Get<std::string>(parameters, "_id");
    const int32_t expiration =
        Get<int32_t>(parameters, "_expireTimeInSecondsSinceEpoch");
    if (configuration->enable_bridge_mode()) {
      LOG(WARNING) << "Can't prioritize a device while in bridge mode";
      return false;
    }
    MacAddress address;
    if (!FindStation(runner_, id, &address)) {
      LOG(WARNING) << "Station ID doesn't exist: " << id;
      return false;
    }
    DeviceConfiguration::PrioritizedDevice* device =
        configuration->mutable_prioritized_device();
    device->set_mac_address(address.ToHexString());
    device->set_expiration_time(expiration);
    metrics::MetricsLibrary library;
    library.Init();
    SendPrioritizeEvent(&library, kPrioritizeEventCommand);
    return true;
  }
};

class ConfigureDefaultPrioritizedDevice : public ZeqCommand {
 public:
  using ZeqCommand::ZeqCommand;
  bool Execute(const VariantDictionary& parameters,
               DeviceConfiguration* configuration) override {
    const std::string id = Get<std::string>(parameters, "_id");
    MacAddress address;
    if (!FindStation(runner_, id, &address)) {
      LOG(WARNING) << "Station ID doesn't exist: " << id;
      return false;
    }
    DeviceConfiguration::PrioritizedDevice* device =
        configuration->mutable_default_prioritized_device();
    device->set_mac_address(address.ToHexString());
    device->set_expiration_time(Get<int32_t>(parameters, "_durationInSeconds"));
    return true;
  }
};

class ConfigureGroup : public ZeqCommand {
 public:
  using ZeqCommand::ZeqCommand;
  bool Execute(const VariantDictionary& parameters,
               DeviceConfiguration* configuration) override {
    DeviceConfiguration::Group* group = configuration->mutable_group();
    group->set_id(Get<std::string>(parameters, "_groupId"));
    group->clear_child();
    for (const VariantDictionary& element :
         Get<Dictionaries>(parameters, "_children")) {
      const std::string id = Get<std::string>(element, "_id");
      MacAddress address;
      if (!FindStation(runner_, id, &address)) {
        LOG(WARNING) << "Mac address not found for child: " << id;
        return false;
      }
      group->add_child()->set_mac_address(address.ToHexString());
    }
    return true;
  }
  void AddState(CloudState* state) override {
    const DeviceConfiguration::Group& group =
        runner_->configuration().device_configuration().group();
    StationIds ids(runner_->station_map());
    Dictionaries children;
    children.reserve(group.child_size());
    for (const auto& child : group.child()) {
      children.push_back({{"_id", ids.ForText(child.mac_address())}});
    }
    state->Set("_apConfiguration._groupConfiguration",
               VariantDictionary{{"_groupId", group.id()},
                                 {"_children", std::move(children)}});
  }
};

class ConfigurePortForwarding : public ZeqCommand {
 public:
  using ZeqCommand::ZeqCommand;
  static constexpr int kMaxRules = 300;

  bool Execute(const VariantDictionary& parameters,
               DeviceConfiguration* configuration) override {
    const int32_t wan_start = Get<int32_t>(parameters, "_wanStartPort");
    const int32_t wan_end = Get<int32_t>(parameters, "_wanEndPort");
    const bool tcp = Get<bool>(parameters, "_tcp");
    const bool udp = Get<bool>(parameters, "_udp");
    const std::string lan_address =
        Get<std::string>(parameters, "_lanIpAddress");
    const int32_t lan_start = Get<int32_t>(parameters, "_lanStartPort");
    auto* rules = configuration->mutable_port_forwarding();

    if (lan_address.empty()) {
      // A removal names the rule by its WAN ports and protocols.
      for (int i = 0; i < rules->size(); ++i) {
        const auto& rule = rules->Get(i);
        if (rule.wan_start_port() == wan_start &&
            rule.wan_end_port() == wan_end && rule.forward_tcp() == tcp &&
            rule.forward_udp() == udp) {
          rules->DeleteSubrange(i, 1);
          return true;
        }
      }
      return false;
    }

    // In 64 bits: the LAN start port is the sender's and may be near the
    // top of int32_t.
    const int64_t lan_end = int64_t{wan_end} - wan_start + lan_start;
    const bool valid = 1 <= wan_start && wan_start <= wan_end &&
                       wan_end <= 65535 && lan_start >= 1 && lan_end <= 65535 &&
                       (tcp || udp) &&
                       (wan_start == lan_start || wan_start == wan_end);
    if (!valid) {
      LOG(WARNING) << "Invalid port forwarding configuration";
      return false;
    }
    for (const auto& rule : *rules) {
      const bool ports_meet =
          rule.wan_start_port() <= wan_end && wan_start <= rule.wan_end_port();
      const bool protocol_shared =
          (rule.forward_tcp() && tcp) || (rule.forward_udp() && udp);
      if (ports_meet && protocol_shared) {
        LOG(WARNING) << "Port forwarding rule overlaps with existing rule";
        return false;
      }
    }
    DeviceConfiguration::PortForwarding* rule = rules->Add();
    rule->set_wan_start_port(wan_start);
    rule->set_wan_end_port(wan_end);
    rule->set_forward_tcp(tcp);
    rule->set_forward_udp(udp);
    rule->set_lan_ip_address(lan_address);
    rule->set_lan_start_port(lan_start);
    if (rules->size() > kMaxRules) {
      LOG(WARNING) << "Too many port forwarding rules generated: "
                   << rules->size();
      return false;
    }
    return true;
  }
};

class ConfigureDns : public ZeqCommand {
 public:
  using ZeqCommand::ZeqCommand;
  bool Execute(const VariantDictionary& parameters,
               DeviceConfiguration* configuration) override {
    Wan* wan = configuration->mutable_wan();
    wan->clear_name_server();
    // While DNS over HTTPS is on, the feature decides, not the mode.
    if (wan->dns_type() == Wan::DNS_TYPE_HTTPS) return true;
    const std::string mode = Get<std::string>(parameters, "_mode");
    if (mode == "automatic") {
      wan->set_dns_type(Wan::DNS_TYPE_AUTO);
    } else if (mode == "dhcp") {
      wan->set_dns_type(Wan::DNS_TYPE_DHCP);
    } else if (mode == "custom") {
      wan->set_dns_type(Wan::DNS_TYPE_CUSTOM);
      for (const std::string& server : Get<Strings>(parameters, "_servers")) {
        wan->add_name_server(server);
      }
    }
    return true;
  }
};

class ConfigureBridgeMode : public ZeqCommand {
 public:
  using ZeqCommand::ZeqCommand;
  bool Execute(const VariantDictionary& parameters,
               DeviceConfiguration* configuration) override {
    const bool enabled = Get<bool>(parameters, "_enabled");
    if (enabled) {
      switch (AskWanAddress()) {
        case WanAddress::kUnreachable:
          LOG(WARNING) << "Unable to connect to kestro; rejecting commmand";
          return false;
        case WanAddress::kPublic:
          LOG(WARNING)
              << "Bridge mode command rejected: device has public IP address";
          return false;
        case WanAddress::kNotPublic:
          break;
      }
      // A prioritized device is refused while bridge mode is on.
      configuration->clear_prioritized_device();
    }
    configuration->set_enable_bridge_mode(enabled);
    return true;
  }
  void AddState(CloudState* state) override {
    const VariantDictionary value = {
        {"_enabled",
         runner_->configuration().device_configuration().enable_bridge_mode()}};
    state->Set("_apConfiguration._bridgeMode", value);
    state->Set("_apConfiguration._bridgeModeConfiguration", value);
  }

 private:
  // kNotPublic also stands for "unknown": a failed read or a missing
  // property skips the address test.
  enum class WanAddress { kUnreachable, kNotPublic, kPublic };

  WanAddress AskWanAddress() const {
    namespace plovenix = org::salvetto::plovenix;
    const std::shared_ptr<dbus::Bus>& bus = runner_->bus();
    if (!bus) return WanAddress::kUnreachable;
    std::unique_ptr<plovenix::ServiceProxy> service =
        GetServiceProxyForInterface(bus, "wan0");
    if (!service) return WanAddress::kUnreachable;
    VariantDictionary properties;
    if (!service->GetProperties(&properties)) return WanAddress::kNotPublic;
    const auto* path = FindValue<dbus::ObjectPath>(properties, "IPConfig");
    if (!path || !path->IsValid()) return WanAddress::kNotPublic;
    plovenix::IPConfigProxy ip_config(bus, *path);
    VariantDictionary ip_properties;
    if (!ip_config.GetProperties(&ip_properties)) return WanAddress::kNotPublic;
    const auto* address = FindValue<std::string>(ip_properties, "Address");
    if (!address || IsPrivateIPv4Address(*address)) {
      return WanAddress::kNotPublic;
    }
    return WanAddress::kPublic;
  }
};

class EnableFeature : public ZeqCommand {
 public:
  using ZeqCommand::ZeqCommand;
  bool Execute(const VariantDictionary& parameters,
               DeviceConfiguration* configuration) override {
    return SetFeatureEnabled(Get<std::string>(parameters, "_name"), true,
                             configuration);
  }
};

class DisableFeature : public ZeqCommand {
 public:
  using ZeqCommand::ZeqCommand;
  bool Execute(const VariantDictionary& parameters,
               DeviceConfiguration* configuration) override {
    return SetFeatureEnabled(Get<std::string>(parameters, "_name"), false,
                             configuration);
  }
};

// Replaces the whole set: a feature it doesn't list is switched off.
class ConfigureFeatures : public ZeqCommand {
 public:
  using ZeqCommand::ZeqCommand;
  bool Execute(const VariantDictionary& parameters,
               DeviceConfiguration* configuration) override {
    const Strings listed = Get<Strings>(parameters, "_enabledFeatures");
    const std::set<std::string> enabled(listed.begin(), listed.end());
    for (const std::string& name : SupportedFeatures()) {
      SetFeatureEnabled(name, enabled.count(name) > 0, configuration);
    }
    return true;
  }
  // Station-mode recovery is the node's own business and never listed.
  void AddState(CloudState* state) override {
    const DeviceConfiguration& c =
        runner_->configuration().device_configuration();
    Strings on;
    if (c.wireless_network().enable_band_steering())
      on.push_back("BandSteering");
    if (c.gustmark().enabled()) on.push_back("Gustmark");
    if (c.enable_mcs_metrics()) on.push_back("McsMetrics");
    if (c.enable_mesh_stats()) on.push_back("MeshStats");
    if (c.enable_experimental_dns()) on.push_back("ExperimentalDNS");
    if (c.enable_group_guest()) on.push_back("GroupGuest");
    if (c.wan().dns_type() == Wan::DNS_TYPE_HTTPS) {
      on.push_back("ExperimentalDNSOverHttps");
    }
    state->Set("_apConfiguration._featuresConfiguration",
               VariantDictionary{{"_enabledFeatures", std::move(on)}});
  }
};

class ConfigureLighting : public ZeqCommand {
 public:
  using ZeqCommand::ZeqCommand;
  bool Execute(const VariantDictionary& parameters,
               DeviceConfiguration* configuration) override {
    const int32_t intensity = Get<int32_t>(parameters, "_intensity");
    // A percentage: the lights daemon scales it to the LED's 0-255, where
    // anything else drives the LED out of range.
    if (intensity < 0 || intensity > 100) {
      LOG(WARNING) << "Invalid light intensity: " << intensity;
      return false;
    }
    configuration->set_light_intensity(intensity);
    configuration->set_enable_automatic_intensity(
        Get<bool>(parameters, "_enableAutomaticIntensity"));
    return true;
  }
};

// The configuration stays as it is; the platform's jobs prepare the reset.
class FactoryResetOnNextBoot : public ZeqCommand {
 public:
  using ZeqCommand::ZeqCommand;
  static constexpr char kPrepareEvent[] = "ap-prepare-scourall";

  bool Execute(const VariantDictionary& /*parameters*/,
               DeviceConfiguration* /*configuration*/) override {
    LOG(INFO) << "Preparing scourall";
    UpstartClient upstart;
    return upstart.EmitEvent(kPrepareEvent, {}, true);
  }
};

bool IsUnhandled(const std::string& name) {
  static const std::set<std::string> kUnhandled = {kConfigureTallyrumCommand};
  return kUnhandled.count(name) > 0;
}

}  // namespace

template <typename T>
void ZeqCommandRunner::Register(const std::string& name) {
  commands_[name] = std::make_unique<T>(this);
}

ZeqCommandRunner::ZeqCommandRunner(std::shared_ptr<dbus::Bus> bus,
                                   const Configuration* configuration,
                                   RuntimeStateGetter runtime_state,
                                   StationMap* station_map)
    : bus_(std::move(bus)),
      configuration_(configuration),
      runtime_state_(std::move(runtime_state)),
      station_map_(station_map) {
  const std::string trait = "_apConfiguration.";
  Register<ConfigureBridgeMode>(trait + "_setBridgeMode");
  Register<ConfigureBridgeMode>(trait + "_configureBridgeMode");
  Register<ConfigurePrimaryPskNetwork>(trait + "_configurePrimaryPskNetwork");
  Register<ConfigureSecondaryPskNetwork>(trait +
                                         "_configureSecondaryPskNetwork");
  Register<ConfigureAnonymousMetricsCollection>(
      trait + "_configureAnonymousMetricsCollection");
  Register<ConfigureUpnp>(trait + "_configureUpnp");
  Register<ConfigureDns>(trait + "_configureDns");
  Register<ConfigureDhcpReservation>(trait + "_configureDhcpReservation");
  Register<ConfigurePortForwarding>(trait + "_configurePortForwarding");
  Register<ConfigurePrioritizedDevice>(trait + "_configurePrioritizedDevice");
  Register<ConfigureBackgroundDataCollection>(trait + "_configureRrm");
  Register<ConfigureBackgroundDataCollection>(
      trait + "_configureBackgroundDataCollection");
  Register<ConfigureRadios>(trait + "_configureRadios");
  Register<ConfigureTrafficAcceleration>(trait +
                                         "_configureTrafficAcceleration");
  Register<ConfigureLighting>(trait + "_configureLighting");
  Register<ConfigureIpv6>(trait + "_configureIpv6");
  Register<ConfigureDefaultPrioritizedDevice>(
      trait + "_configureDefaultPrioritizedDevice");
  Register<ConfigureBandSteering>(trait + "_configureBandSteering");
  Register<ConfigureGuestNetwork>(trait + "_configureGuestNetwork");
  Register<ConfigureMeshNetwork>(trait + "_configureMeshNetwork");
  Register<FactoryResetOnNextBoot>(trait + "_factoryResetOnNextBoot");
  Register<ConfigureFeatures>(trait + "_configureFeatures");
  Register<EnableFeature>(trait + "_enableFeature");
  Register<DisableFeature>(trait + "_disableFeature");
  Register<ConfigureBlockedStations>(trait + "_configureBlockedStations");
  Register<ConfigureGroupSetupNetwork>(trait + "_configureGroupSetupNetwork");
  Register<ConfigureGroup>(trait + "_configureGroup");
  Register<ConfigureFutureBlockedStations>(trait +
                                           "_configureFutureBlockedStations");
}

ZeqCommandRunner::~ZeqCommandRunner() = default;

ZeqCommand* ZeqCommandRunner::FindCommand(const std::string& name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : it->second.get();
}

void ZeqCommandRunner::AddState(CloudState* state) {
  for (auto& [name, command] : commands_) command->AddState(state);
}

void ZeqCommandRunner::Dispatch(
    org::salvetto::Tessaly::CommandProxyInterface* command,
    const Effects& effects) {
  namespace tessaly = org::salvetto::Tessaly;
  const std::string& state = command->state();
  if (state != tessaly::kCommandStateQueued &&
      state != tessaly::kCommandStateInProgress) {
    return;
  }
  const std::string name = command->name();
  VLOG(1) << "Received command: " << name;
  if (IsUnhandled(name)) {
    VLOG(1) << "Unhandled command: " << name;
    command->Abort("", "", nullptr);
    return;
  }
  if (name == kGetPsksCommand) {
    command->Complete(GetPsksResults(configuration_->device_configuration()),
                      nullptr);
    return;
  }
  ZeqCommand* handler = FindCommand(name);
  if (!handler) {
    VLOG(1) << "Ignoring command: " << name;
    return;
  }

  Configuration copy;
  copy.CopyFrom(*configuration_);
  if (!handler->Execute(command->parameters(),
                        copy.mutable_device_configuration())) {
    command->Abort("", "", nullptr);
    return;
  }
  command->SetProgress({}, nullptr);
  if (!effects.apply(copy)) {
    command->Abort("", "", nullptr);
    return;
  }
  if (effects.push_full_state) effects.push_full_state();
  command->Complete({}, nullptr);
}

}  // namespace ap
}  // namespace quorvane
