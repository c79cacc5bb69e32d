#include "actions/api-server/connected_devices_request_handler.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "actions/api-server/cloud_state_cache.h"
#include "actions/api-server/hue_endpoint.h"
#include "actions/api-server/local_actions_service.h"
#include "actions/api-server/managed_object_watcher.h"
#include "actions/common/action.h"
#include "actions/common/dbus_conversion.h"
#include "ap-daemons/common/controller_configuration_proxy.h"
#include "ap/common/tessaly_proxy.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/stavro/dbus/dbus_method_call.h"
#include "platform/webserv/request.h"

namespace quorvane {
namespace actions {

namespace {

constexpr char kListingPath[] = "/api/v1/connected-devices";
constexpr char kPairCommand[] = "_localActionConfiguration._pairHueBridge";
constexpr char kUnpairCommand[] = "_localActionConfiguration._unpairHueBridge";
constexpr char kConfigureGuestNetworkCommand[] =
    "_apConfiguration._configureGuestNetwork";

nlohmann::json EmptyObject() { return nlohmann::json::object(); }

// |text| for the log: quoted, with its unprintable bytes replaced.
std::string Quoted(std::string text) {
  for (char& c : text) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return "\"" + text + "\"";
}

}  // namespace

bool AddSharedStation(nlohmann::json* list, const std::string& station_id) {
  for (size_t i = 0; i < list->size(); ++i) {
    const nlohmann::json& station = (*list)[i];
    if (!station.is_object()) {
      LOG_LIMITED(ERROR) << "Failed to get station with index: " << i;
      continue;
    }
    auto id = station.find("_id");
    if (id != station.end() && *id == station_id) return true;
  }
  list->push_back({{"_id", station_id}, {"_welcomeMatProperties", ""}});
  return true;
}

bool RemoveSharedStation(nlohmann::json* list, const std::string& station_id) {
  for (size_t i = 0; i < list->size(); ++i) {
    const nlohmann::json& station = (*list)[i];
    if (!station.is_object()) {
      LOG_LIMITED(ERROR) << "Failed to get station with index: " << i;
      continue;
    }
    auto id = station.find("_id");
    if (id != station.end() && *id == station_id) {
      list->erase(i);
      return true;
    }
  }
  return true;
}

ConnectedDevicesRequestHandler::ConnectedDevicesRequestHandler(
    bool guest, ManagedObjectWatcher* local_actions_object_manager,
    org::salvetto::Tessaly::ObjectManagerProxy* tessaly_object_manager,
    const CloudStateCache* cloud_state,
    ManagedObjectWatcher* controller_object_manager)
    : guest_(guest),
      local_actions_object_manager_(local_actions_object_manager),
      tessaly_object_manager_(tessaly_object_manager),
      cloud_state_(cloud_state),
      controller_object_manager_(controller_object_manager) {
  endpoints_["hue"] = std::make_unique<HueEndpoint>();
}

ConnectedDevicesRequestHandler::~ConnectedDevicesRequestHandler() = default;

void ConnectedDevicesRequestHandler::HandleJsonRequest(
    std::unique_ptr<webserv::Request> request,
    const nlohmann::json& /*parameters*/, ReplyCallback reply) {
  ap::DeviceConfiguration configuration;
  if (!ReadDeviceConfiguration(&configuration)) {
    LOG_LIMITED(ERROR) << "Could not get device configuration";
    reply(401, EmptyObject());
    return;
  }
  if (!configuration.guest_network().welcome_mat().enabled()) {
    reply(401, EmptyObject());
    return;
  }
  const std::string& method = request->GetMethod();
  if (method == "OPTIONS") {
    reply(200, EmptyObject());
    return;
  }
  const std::string& path = request->GetPath();
  if (path == kListingPath) {
    if (method != "GET") {
      reply(405, EmptyObject());
      return;
    }
    int status = 500;
    const nlohmann::json* bridges = ListBridges(&status);
    reply(status, bridges ? *bridges : EmptyObject());
    return;
  }

  const std::vector<std::string> pieces =
      base::SplitString(path, "/", base::TRIM_WHITESPACE, base::SPLIT_WANT_ALL);
  if (pieces.size() != 6 && pieces.size() != 7) {
    LOG_LIMITED(WARNING) << "Invalid request path: " << Quoted(path);
    reply(404, EmptyObject());
    return;
  }
  const std::vector<std::string> device_id = base::SplitString(
      pieces[4], ":", base::TRIM_WHITESPACE, base::SPLIT_WANT_ALL);
  const std::string& command = pieces[5];
  const std::string parameter = pieces.size() == 7 ? pieces[6] : "";
  auto endpoint = endpoints_.find(device_id[0]);
  if (endpoint == endpoints_.end()) {
    LOG_LIMITED(WARNING) << "Unsupported device type: " << Quoted(device_id[0]);
    reply(404, EmptyObject());
    return;
  }
  std::string command_name;
  stavro::VariantDictionary action;
  if (!endpoint->second->ParseCommand(device_id, method, command, parameter,
                                      guest_, &command_name, &action)) {
    reply(404, EmptyObject());
    return;
  }
  const std::string bridge_id =
      stavro::GetVariantValueOrDefault<std::string>(action, "_bridgeId");

  if (guest_) {
    if (!CloudStateUsable() ||
        cloud_state_->shared_stations().count(bridge_id) == 0) {
      LOG_LIMITED(WARNING) << "Bridge " << Quoted(bridge_id)
                           << " is not shared with the guest network";
      reply(404, EmptyObject());
      return;
    }
  }

  bool share = false;
  bool unshare = false;
  if (command_name == kPairCommand && action.count(HueEndpoint::kAutoShare)) {
    action.erase(HueEndpoint::kAutoShare);
    share = true;
  } else if (command_name == kUnpairCommand &&
             action.count(HueEndpoint::kAutoUnshare)) {
    action.erase(HueEndpoint::kAutoUnshare);
    unshare = true;
  }

  dbus::ObjectProxy* local_actions =
      local_actions_object_manager_->GetObjectProxy();
  if (!local_actions) {
    LOG_LIMITED(ERROR) << "Local actions daemon is not up yet.";
    reply(500, EmptyObject());
    return;
  }
  base::WeakPtr<ConnectedDevicesRequestHandler> weak =
      weak_ptr_factory_.GetWeakPtr();
  stavro::dbus_utils::CallMethod<stavro::VariantDictionary>(
      local_actions, org::salvetto::actions::LocalActions::kManagerInterface,
      org::salvetto::actions::LocalActions::kExecuteCommandMethod,
      [weak, reply, bridge_id, share,
       unshare](const stavro::VariantDictionary& result) {
        if (weak)
          weak->OnCommandSuccess(reply, bridge_id, share, unshare, result);
      },
      [weak, reply](const stavro::Error* error) {
        if (!weak) return;
        reply(error && error->GetCode() == kInvalidArguments ? 404 : 500,
              EmptyObject());
      },
      command_name, action);
}

void ConnectedDevicesRequestHandler::OnCommandSuccess(
    const ReplyCallback& reply, const std::string& bridge_id, bool share,
    bool unshare, const stavro::VariantDictionary& result) {
  stavro::ErrorPtr error;
  std::optional<nlohmann::json> value =
      DictionaryFromVariantDictionary(result, &error);
  if (!value) {
    LOG_LIMITED(ERROR) << "Failed to convert result into a DictionaryValue: "
                       << (error ? error->GetMessage() : std::string());
    reply(500, EmptyObject());
    return;
  }
  if (share && !UpdateSharedStations([&bridge_id](nlohmann::json* list) {
        return AddSharedStation(list, bridge_id);
      })) {
    LOG_LIMITED(ERROR) << "Unable to add bridge [" << bridge_id
                       << "] to the shared stations";
    reply(500, EmptyObject());
    return;
  }
  if (unshare && !UpdateSharedStations([&bridge_id](nlohmann::json* list) {
        return RemoveSharedStation(list, bridge_id);
      })) {
    LOG_LIMITED(ERROR) << "Unable to remove bridge [" << bridge_id
                       << "] from the shared stations";
    reply(500, EmptyObject());
    return;
  }
  reply(200, *value);
}

bool ConnectedDevicesRequestHandler::CloudStateUsable() {
  switch (cloud_state_->status()) {
    case CloudStateCache::Status::kNotUp:
      LOG_LIMITED(ERROR) << "Tessaly is not up yet.";
      return false;
    case CloudStateCache::Status::kInvalid:
      LOG_LIMITED(ERROR) << "Device info is invalid.";
      return false;
    case CloudStateCache::Status::kValid:
      return true;
  }
  return false;
}

const nlohmann::json* ConnectedDevicesRequestHandler::ListBridges(int* status) {
  *status = 500;
  if (!CloudStateUsable()) return nullptr;
  const nlohmann::json* bridges = cloud_state_->bridges(guest_);
  if (!bridges) {
    LOG_LIMITED(ERROR) << "Unable to find Hue bridge configuration.";
    return nullptr;
  }
  *status = 200;
  return bridges;
}

bool ConnectedDevicesRequestHandler::ReadDeviceConfiguration(
    ap::DeviceConfiguration* configuration) {
  dbus::ObjectProxy* controller = controller_object_manager_->GetObjectProxy();
  if (!controller) {
    LOG_LIMITED(ERROR) << "Configuration proxy does not exist";
    return false;
  }
  stavro::ErrorPtr error;
  std::vector<uint8_t> bytes;
  std::unique_ptr<dbus::Response> response =
      stavro::dbus_utils::CallMethodAndBlock(
          controller, org::salvetto::ap::Controller::kConfigurationInterface,
          "Get", &error);
  if (!response || !stavro::dbus_utils::ExtractMethodCallResults(
                       response.get(), &error, &bytes)) {
    LOG_LIMITED(ERROR) << "Failed to get configuration proto: "
                       << (error ? error->GetCode() + " " + error->GetMessage()
                                 : std::string());
    return false;
  }
  if (!configuration->ParseFromArray(bytes.data(),
                                     static_cast<int>(bytes.size()))) {
    LOG_LIMITED(ERROR) << "Failed to parse device configuration proto";
    return false;
  }
  return true;
}

bool ConnectedDevicesRequestHandler::UpdateSharedStations(
    const ListOperation& operation) {
  org::salvetto::Tessaly::ManagerProxy* manager =
      tessaly_object_manager_->GetManagerProxy();
  if (!manager) {
    LOG_LIMITED(ERROR) << "Tessaly service is not up yet";
    return false;
  }
  if (cloud_state_->status() != CloudStateCache::Status::kValid) {
    LOG_LIMITED(ERROR) << "Failed to get tessaly state to dictionary";
    return false;
  }
  if (!cloud_state_->guest_configuration()) {
    LOG_LIMITED(ERROR) << "Failed to get guest configuration";
    return false;
  }
  // The command carries the whole configuration, changed: a copy.
  nlohmann::json guest = *cloud_state_->guest_configuration();
  auto stations = guest.find("_sharedStations");
  if (stations == guest.end() || !stations->is_array()) {
    LOG_LIMITED(ERROR) << "Failed to get shared stations";
    return false;
  }
  if (!operation(&*stations)) {
    LOG_LIMITED(ERROR) << "Operation failed";
    return false;
  }
  ap::DeviceConfiguration configuration;
  if (!ReadDeviceConfiguration(&configuration)) {
    LOG_LIMITED(ERROR) << "Failed to get PSK for guest network";
    return false;
  }
  guest["_psk"] = configuration.guest_network().psk();
  const nlohmann::json command = {{"name", kConfigureGuestNetworkCommand},
                                  {"parameters", std::move(guest)}};
  const std::string text =
      command.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  stavro::ErrorPtr error;
  std::string command_id;
  if (!manager->AddCommand(text, &command_id, &error)) {
    LOG_LIMITED(ERROR) << "Failed to add guest network configuration command: "
                       << (error ? error->GetCode() + " " + error->GetMessage()
                                 : std::string());
    return false;
  }
  return true;
}

}  // namespace actions
}  // namespace quorvane
