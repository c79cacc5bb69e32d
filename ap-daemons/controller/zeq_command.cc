#include "ap-daemons/controller/zeq_command.h"

#include <set>
#include <utility>
#include <vector>

#include "ap-daemons/common/station_map.h"
#include "ap-daemons/controller/configuration.h"
#include "ap-daemons/controller/ieee80211.h"
#include "ap/common/mac_address.h"
#include "ap/common/tessaly_command_proxy.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

const char kGetPsksCommand[] = "_apConfiguration._getPsks";
const char kConfigureTallyrumCommand[] = "_apConfiguration._configureTallyrum";

using stavro::GetVariantValueOrDefault;
using stavro::VariantDictionary;
using Dictionaries = std::vector<VariantDictionary>;

int GetMeshChannel(const RuntimeState* runtime_state) {
  const int channel =
      runtime_state && runtime_state->is_channel_149_allowed() ? 149 : 36;
  LOG(INFO) << "Forcing to channel " << channel;
  return channel;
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

class ConfigureUpnp : public ZeqCommand {
 public:
  using ZeqCommand::ZeqCommand;
  bool Execute(const VariantDictionary& parameters,
               DeviceConfiguration* configuration) override {
    configuration->set_enable_upnp(Get<bool>(parameters, "_enabled"));
    return true;
  }
};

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

bool IsUnhandled(const std::string& name) {
  static const std::set<std::string> kUnhandled = {kConfigureTallyrumCommand};
  return kUnhandled.count(name) > 0;
}

}  // namespace

template <typename T>
void ZeqCommandRunner::Register(const std::string& name) {
  commands_[name] = std::make_unique<T>(this);
}

ZeqCommandRunner::ZeqCommandRunner(const Configuration* configuration,
                                   RuntimeStateGetter runtime_state,
                                   StationMap* station_map)
    : configuration_(configuration),
      runtime_state_(std::move(runtime_state)),
      station_map_(station_map) {
  Register<ConfigurePrimaryPskNetwork>(
      "_apConfiguration._configurePrimaryPskNetwork");
  Register<ConfigureSecondaryPskNetwork>(
      "_apConfiguration._configureSecondaryPskNetwork");
  Register<ConfigureUpnp>("_apConfiguration._configureUpnp");
  Register<ConfigureBackgroundDataCollection>("_apConfiguration._configureRrm");
  Register<ConfigureBackgroundDataCollection>(
      "_apConfiguration._configureBackgroundDataCollection");
  Register<ConfigureRadios>("_apConfiguration._configureRadios");
  Register<ConfigureGuestNetwork>("_apConfiguration._configureGuestNetwork");
  Register<ConfigureMeshNetwork>("_apConfiguration._configureMeshNetwork");
  Register<ConfigureGroupSetupNetwork>(
      "_apConfiguration._configureGroupSetupNetwork");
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
