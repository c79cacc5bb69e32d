#include "actions/local-actions/hue/hue_bridge.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "actions/local-actions/connected_device_info.h"
#include "actions/local-actions/http_client.h"
#include "actions/local-actions/outside_text.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"

namespace quorvane {
namespace actions {

namespace {

using nlohmann::json;

constexpr base::TimeDelta kPollInterval = base::TimeDelta::Seconds(10);
constexpr char kDeviceType[] = "tarn-well#";

ActionError Error(const std::string& code, const std::string& message) {
  return ActionError{code, message};
}

// A member of |object| when it has the type |T| reads; otherwise |out|
// keeps its value.
void ReadString(const json& object, const char* key, std::string* out) {
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) *out = it->get<std::string>();
}

// A text of a light or a scene, which this daemon keeps or hands on.
void ReadText(const json& object, const char* key, std::string* out) {
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) {
    *out =
        CutOutsideText(it->get_ref<const std::string&>(), kMaxBridgeTextLength);
  }
}

void ReadBool(const json& object, const char* key, bool* out) {
  auto it = object.find(key);
  if (it != object.end() && it->is_boolean()) *out = it->get<bool>();
}

// Numbers wider than 32 bits saturate.
int32_t Saturate(int64_t value) {
  if (value > std::numeric_limits<int32_t>::max()) {
    return std::numeric_limits<int32_t>::max();
  }
  if (value < std::numeric_limits<int32_t>::min()) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(value);
}

void ReadInt(const json& object, const char* key, int32_t* out) {
  auto it = object.find(key);
  if (it == object.end()) return;
  if (it->is_number_unsigned()) {
    uint64_t value = it->get<uint64_t>();
    *out = value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
               ? std::numeric_limits<int32_t>::max()
               : static_cast<int32_t>(value);
  } else if (it->is_number_integer()) {
    *out = Saturate(it->get<int64_t>());
  }
}

// The description of a bridge's {"error": {"description": ...}}.
std::string ErrorDescription(const json& object) {
  std::string description;
  auto error = object.find("error");
  if (error != object.end() && error->is_object()) {
    ReadString(*error, "description", &description);
  }
  return CutOutsideText(description);
}

// A lights or scenes answer is a dictionary without an error.
bool CheckDictionaryAnswer(const json& response, ActionError* error) {
  if (!response.is_object()) {
    *error = Error(kParsingError, "Unable to parse response as dictionary");
    return false;
  }
  if (response.contains("error")) {
    *error = Error(kRemoteError, ErrorDescription(response));
    return false;
  }
  return true;
}

HueLight ParseLight(const std::string& key, const json& light) {
  HueLight result;
  int64_t id = 0;
  if (base::StringToInt64(key, &id)) {
    result.id = Saturate(id);
  } else {
    // Keys beyond 64 bits still saturate.
    bool digits = !key.empty() &&
                  key.find_first_not_of("0123456789", key[0] == '-' ? 1 : 0) ==
                      std::string::npos;
    if (digits && key.size() > 1) {
      result.id = key[0] == '-' ? std::numeric_limits<int32_t>::min()
                                : std::numeric_limits<int32_t>::max();
    }
  }
  ReadText(light, "uniqueid", &result.unique_id);
  ReadText(light, "name", &result.name);
  ReadText(light, "type", &result.type);
  ReadText(light, "modelid", &result.model_id);
  ReadText(light, "swversion", &result.sw_version);
  auto state = light.find("state");
  if (state == light.end() || !state->is_object()) return result;
  ReadBool(*state, "on", &result.on);
  ReadInt(*state, "bri", &result.brightness);
  ReadInt(*state, "hue", &result.hue);
  ReadInt(*state, "sat", &result.saturation);
  ReadBool(*state, "reachable", &result.reachable);
  auto xy = state->find("xy");
  if (xy != state->end() && xy->is_array() && xy->size() == 2 &&
      (*xy)[0].is_number() && (*xy)[1].is_number()) {
    result.x = (*xy)[0].get<double>();
    result.y = (*xy)[1].get<double>();
  }
  ReadInt(*state, "ct", &result.color_temperature);
  ReadText(*state, "colormode", &result.color_mode);
  return result;
}

// User names go into the path of every request.
bool IsValidUsername(const std::string& username) {
  return !username.empty() &&
         username.find_first_not_of(
             "abcdefghijklmnopqrstuvwxyz"
             "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") == std::string::npos;
}

}  // namespace

bool HueLight::operator==(const HueLight& other) const {
  return id == other.id && unique_id == other.unique_id && name == other.name &&
         type == other.type && model_id == other.model_id &&
         sw_version == other.sw_version && on == other.on &&
         brightness == other.brightness && hue == other.hue &&
         saturation == other.saturation && reachable == other.reachable &&
         x == other.x && y == other.y &&
         color_temperature == other.color_temperature &&
         color_mode == other.color_mode;
}

const std::map<std::string, HueRecipe>& HueRecipes() {
  static const auto* recipes = new std::map<std::string, HueRecipe>{
      {"concentrate", {233, 0.3693, 0.3695, 254}},
      {"energize", {156, 0.3151, 0.3252, 254}},
      {"reading", {346, 0.4449, 0.4066, 254}},
      {"relax", {454, 0.5055, 0.4151, 144}},
  };
  return *recipes;
}

HueBridge::HueBridge(HttpClient* http_client,
                     ConnectedDeviceInfo* connected_devices,
                     base::RepeatingClosure state_changed,
                     const std::string& bridge_id, const std::string& username,
                     bool quillpane_control_enabled)
    : bridge_id_(bridge_id),
      username_(username),
      quillpane_control_enabled_(quillpane_control_enabled),
      http_client_(http_client),
      connected_devices_(connected_devices),
      state_changed_(std::move(state_changed)) {
  PollLightsTask();
  poll_timer_.Start(kPollInterval, [this]() { PollLightsTask(); });
}

HueBridge::~HueBridge() {
  weak_factory_.InvalidateWeakPtrs();
  poll_timer_.Stop();
}

std::string HueBridge::BuildUrl(const std::string& path, bool needs_user,
                                ActionError* error) const {
  if (needs_user && !IsValidUsername(username_)) {
    // A user name that could change the request's path is no user name.
    if (IsPaired()) LOG(WARNING) << "Ignoring an invalid bridge user name";
    *error = Error(kInvalidArguments, "Bridge user not created");
    return "";
  }
  const std::string address = connected_devices_->GetIpAddress(bridge_id_);
  if (address.empty() || !IsIpLiteral(address)) {
    *error = Error(kInternalError, "Unable to find IP address for the bridge");
    return "";
  }
  const bool ipv6 = address.find(':') != std::string::npos;
  return "http://" + (ipv6 ? "[" + address + "]" : address) + "/api" +
         (needs_user ? "/" + username_ : "") + path;
}

void HueBridge::Pair(CompletionCallback callback) {
  ActionError error;
  const std::string url = BuildUrl("", false, &error);
  if (url.empty()) {
    callback(false, error);
    return;
  }
  const json body = {{"devicetype", kDeviceType}};
  base::WeakPtr<HueBridge> weak = weak_factory_.GetWeakPtr();
  pairing_ = true;
  http_client_->PostJson(
      url, &body, base::BindWeak(weak, &HueBridge::OnPairResponse, callback),
      [weak, callback](const ActionError& error) {
        if (weak) weak->pairing_ = false;
        callback(false, error);
      });
}

void HueBridge::OnPairResponse(CompletionCallback callback,
                               const json& response) {
  pairing_ = false;
  if (!response.is_array()) {
    callback(false, Error(kParsingError, "Unable to parse response as list"));
    return;
  }
  if (response.size() != 1 || !response[0].is_object()) {
    callback(false,
             Error(kParsingError, "Unable to get dictionary from the list"));
    return;
  }
  const json& answer = response[0];
  if (answer.contains("error")) {
    callback(false, Error(kRemoteError, ErrorDescription(answer)));
    return;
  }
  std::string username;
  auto success = answer.find("success");
  if (success != answer.end() && success->is_object()) {
    ReadString(*success, "username", &username);
  }
  if (!IsValidUsername(username)) {
    callback(false, Error(kParsingError,
                          "Unable to parse username from the response"));
    return;
  }
  username_ = username;
  quillpane_control_enabled_ = true;
  callback(true, ActionError());
  PollLightsTask();
}

std::vector<HueLight> HueBridge::ClearUsername() {
  username_.clear();
  std::vector<HueLight> lights;
  lights.swap(lights_);
  return lights;
}

void HueBridge::RestorePairing(const std::string& username,
                               std::vector<HueLight> lights) {
  username_ = username;
  lights_ = std::move(lights);
}

void HueBridge::PollLightsTask() {
  VLOG(3) << "PollLightsTask";
  if (username_.empty()) return;
  GetLights([](bool, const ActionError&, const std::vector<HueLight>&) {});
}

void HueBridge::GetLights(LightsCallback callback) {
  ActionError error;
  const std::string url = BuildUrl("/lights", true, &error);
  if (url.empty()) {
    callback(false, error, {});
    return;
  }
  base::WeakPtr<HueBridge> weak = weak_factory_.GetWeakPtr();
  const std::string user = username_;
  http_client_->Get(
      url, base::BindWeak(weak, &HueBridge::OnLightsResponse, user, callback),
      [weak, user, callback](const ActionError& error) {
        if (weak) weak->UpdateLights(user, false, {}, error, callback);
      });
}

void HueBridge::OnLightsResponse(const std::string& user,
                                 LightsCallback callback,
                                 const json& response) {
  ActionError error;
  if (!CheckDictionaryAnswer(response, &error)) {
    callback(false, error, {});
    return;
  }
  std::vector<HueLight> lights;
  size_t offered = 0;
  for (const auto& [key, light] : response.items()) {
    if (!light.is_object()) continue;
    if (++offered <= kMaxLightsPerBridge) {
      lights.push_back(ParseLight(key, light));
    }
  }
  if (offered > kMaxLightsPerBridge) {
    LOG_LIMITED(WARNING) << "A bridge answered with " << offered
                         << " lights; keeping the first "
                         << kMaxLightsPerBridge;
  }
  UpdateLights(user, true, std::move(lights), ActionError(), callback);
}

void HueBridge::UpdateLights(const std::string& user, bool success,
                             std::vector<HueLight> lights,
                             const ActionError& error,
                             LightsCallback callback) {
  if (user != username_) {
    callback(success, error, lights);
    return;
  }
  polled_ = true;
  callback(success, error, lights);
  if (lights == lights_ && success == reachable_) return;
  VLOG(2) << "Notify state chanaged";
  reachable_ = success;
  lights_ = std::move(lights);
  if (state_changed_) state_changed_();
}

void HueBridge::SetLightState(const std::string& entity_type, int32_t entity_id,
                              const json& state, CompletionCallback callback) {
  ActionError error;
  std::string path;
  if (entity_type == kEntityTypeLight) {
    path = "/lights/" + std::to_string(entity_id) + "/state";
  } else if (entity_type == kEntityTypeGroup) {
    path = "/groups/" + std::to_string(entity_id) + "/action";
  }
  std::string url = BuildUrl(path, true, &error);
  if (url.empty()) {
    callback(false, error);
    return;
  }
  if (path.empty()) {
    callback(false,
             Error(kInvalidArguments, "Unknown entity type: " + entity_type));
    return;
  }
  PutChange(url, state, std::move(callback));
}

void HueBridge::SetRecipe(const std::string& entity_type, int32_t entity_id,
                          const std::string& recipe,
                          CompletionCallback callback) {
  ActionError error;
  if (BuildUrl("", true, &error).empty()) {
    callback(false, error);
    return;
  }
  auto it = HueRecipes().find(recipe);
  if (it == HueRecipes().end()) {
    callback(false, Error(kInvalidArguments, "Invalid recipe: " + recipe));
    return;
  }
  const HueRecipe& values = it->second;
  const json state = {{"ct", values.color_temperature},
                      {"xy", json::array({values.x, values.y})},
                      {"bri", values.brightness},
                      {"on", true}};
  SetLightState(entity_type, entity_id, state, std::move(callback));
}

void HueBridge::SetLightName(int32_t light_id, const std::string& name,
                             CompletionCallback callback) {
  ActionError error;
  const std::string url =
      BuildUrl("/lights/" + std::to_string(light_id), true, &error);
  if (url.empty()) {
    callback(false, error);
    return;
  }
  PutChange(url, json{{"name", name}}, std::move(callback));
}

void HueBridge::RecallScene(const std::string& scene_id,
                            CompletionCallback callback) {
  ActionError error;
  const std::string url = BuildUrl("/groups/0/action", true, &error);
  if (url.empty()) {
    callback(false, error);
    return;
  }
  PutChange(url, json{{"scene", scene_id}}, std::move(callback));
}

void HueBridge::PutChange(const std::string& url, const json& body,
                          CompletionCallback callback) {
  http_client_->PutJson(
      url, &body,
      base::BindWeak(weak_factory_.GetWeakPtr(), &HueBridge::OnChangeResponse,
                     callback),
      [callback](const ActionError& error) { callback(false, error); });
}

void HueBridge::OnChangeResponse(CompletionCallback callback,
                                 const json& response) {
  if (!response.is_array()) {
    callback(false, Error(kParsingError, "Unable to parse response as list"));
    return;
  }
  for (const json& element : response) {
    if (element.is_object() && element.contains("error")) {
      callback(false, Error(kRemoteError, ErrorDescription(element)));
      return;
    }
  }
  callback(true, ActionError());
  PollLightsTask();
}

void HueBridge::GetScenes(ScenesCallback callback) {
  ActionError error;
  const std::string url = BuildUrl("/scenes", true, &error);
  if (url.empty()) {
    callback(false, error, {});
    return;
  }
  http_client_->Get(
      url,
      base::BindWeak(weak_factory_.GetWeakPtr(), &HueBridge::OnScenesResponse,
                     callback),
      [callback](const ActionError& error) { callback(false, error, {}); });
}

void HueBridge::OnScenesResponse(ScenesCallback callback,
                                 const json& response) {
  ActionError error;
  if (!CheckDictionaryAnswer(response, &error)) {
    callback(false, error, {});
    return;
  }
  Scenes scenes;
  for (const auto& [key, scene] : response.items()) {
    if (!scene.is_object()) continue;
    if (scenes.size() == kMaxScenesPerBridge) {
      LOG_LIMITED(WARNING) << "A bridge answered with more than "
                           << kMaxScenesPerBridge << " scenes";
      break;
    }
    std::string name;
    ReadText(scene, "name", &name);
    scenes.emplace_back(CutOutsideText(key, kMaxBridgeTextLength), name);
  }
  callback(true, ActionError(), scenes);
}

}  // namespace actions
}  // namespace quorvane
