#include "actions/local-actions/hue/hue_module.h"

#include <google/protobuf/text_format.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "actions/common/dbus_conversion.h"
#include "actions/local-actions/connected_device_info.h"
#include "actions/local-actions/metrics.h"
#include "platform/base/free_memory.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"

namespace quorvane {
namespace actions {

namespace {

using nlohmann::json;

constexpr char kHueCommandMetric[] = "Actions.LocalActions.HueCommand";
constexpr int kHueCommandBound = 13;
constexpr char kPairingResultMetric[] = "Actions.LocalActions.HuePairingResult";
constexpr int kPairingResultBound = 2;
constexpr char kTargetMetric[] = "Actions.LocalActions.HueLightControlTarget";
constexpr int kTargetBound = 3;
constexpr char kTypeMetric[] = "Actions.LocalActions.HueLightControlType";
constexpr int kTypeBound = 5;
constexpr char kStatusMetric[] = "Actions.LocalActions.HueLightControlStatus";
constexpr int kStatusBound = 2;
constexpr char kBrightnessMetric[] =
    "Actions.LocalActions.HueLightControlBrightness";
constexpr char kColorMetric[] = "Actions.LocalActions.HueLightControlColor";
constexpr int kColorBound = 13;
constexpr char kRecipeMetric[] = "Actions.LocalActions.HueLightControlRecipe";
constexpr int kRecipeBound = 5;

// Samples of kTypeMetric.
enum LightControlType {
  kControlOnOff = 0,
  kControlBrightness = 1,
  kControlHueSaturation = 2,
  kControlColorCoordinates = 3,
  kControlColorTemperature = 4,
};

constexpr char kMissingBridgeId[] = "Missing bridge ID";
constexpr char kBridgeNotFound[] = "Invalid bridge ID - bridge not found";
constexpr char kBridgeNotEnabled[] = "Bridge not enabled for quillpane control";
constexpr char kWriteFailed[] = "Failed to write configuration to file";
constexpr char kTooManyBridges[] = "Too many Hue bridges";

// Parameters count only when they hold the named type; an integer is also
// a real number.
bool GetString(const json& parameters, const char* key, std::string* out) {
  auto it = parameters.find(key);
  if (it == parameters.end() || !it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool GetBool(const json& parameters, const char* key, bool* out) {
  auto it = parameters.find(key);
  if (it == parameters.end() || !it->is_boolean()) return false;
  *out = it->get<bool>();
  return true;
}

// Numbers beyond 32 bits saturate.
bool GetInt(const json& parameters, const char* key, int32_t* out) {
  auto it = parameters.find(key);
  if (it == parameters.end()) return false;
  if (it->is_number_unsigned()) {
    uint64_t value = it->get<uint64_t>();
    *out = value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
               ? std::numeric_limits<int32_t>::max()
               : static_cast<int32_t>(value);
    return true;
  }
  if (!it->is_number_integer()) return false;
  int64_t value = it->get<int64_t>();
  if (value > std::numeric_limits<int32_t>::max()) {
    value = std::numeric_limits<int32_t>::max();
  } else if (value < std::numeric_limits<int32_t>::min()) {
    value = std::numeric_limits<int32_t>::min();
  }
  *out = static_cast<int32_t>(value);
  return true;
}

bool GetDouble(const json& parameters, const char* key, double* out) {
  auto it = parameters.find(key);
  if (it == parameters.end() || !it->is_number()) return false;
  *out = it->get<double>();
  return true;
}

void Succeed(const ActionCallback& callback, json result = json::object()) {
  callback(true, ActionError(), result);
}

void Fail(const ActionCallback& callback, const std::string& code,
          const std::string& message) {
  callback(false, ActionError{code, message}, json::object());
}

void Fail(const ActionCallback& callback, const ActionError& error) {
  callback(false, error, json::object());
}

// Hands a bridge's answer on to the command's callback.
HueBridge::CompletionCallback OnCommandResult(const ActionCallback& callback) {
  return [callback](bool success, const ActionError& error) {
    if (success) {
      Succeed(callback);
    } else {
      Fail(callback, error);
    }
  };
}

// A parameter a command needs: |callback| fails with |missing| without it.
template <typename T>
bool Require(bool (*get)(const json&, const char*, T*), const json& parameters,
             const char* key, const char* missing,
             const ActionCallback& callback, T* out) {
  if (get(parameters, key, out)) return true;
  Fail(callback, kInvalidArguments, missing);
  return false;
}

bool RequireString(const json& parameters, const char* key, const char* missing,
                   const ActionCallback& callback, std::string* out) {
  return Require(GetString, parameters, key, missing, callback, out);
}

bool RequireInt(const json& parameters, const char* key, const char* missing,
                const ActionCallback& callback, int32_t* out) {
  return Require(GetInt, parameters, key, missing, callback, out);
}

bool RequireBool(const json& parameters, const char* key, const char* missing,
                 const ActionCallback& callback, bool* out) {
  return Require(GetBool, parameters, key, missing, callback, out);
}

bool GetBridgeId(const json& parameters, const ActionCallback& callback,
                 std::string* bridge_id) {
  return RequireString(parameters, "_bridgeId", kMissingBridgeId, callback,
                       bridge_id);
}

bool RequireEnabled(const HueBridge& bridge, const ActionCallback& callback) {
  if (bridge.quillpane_control_enabled()) return true;
  Fail(callback, kInvalidArguments, kBridgeNotEnabled);
  return false;
}

json LightDictionary(const HueLight& light) {
  return json{{"_lightId", light.id},
              {"_uniqueId", light.unique_id},
              {"_name", light.name},
              {"_type", light.type},
              {"_modelId", light.model_id},
              {"_swversion", light.sw_version},
              {"_on", light.on},
              {"_brightness", light.brightness},
              {"_hue", light.hue},
              {"_sat", light.saturation},
              {"_colorCoordX", light.x},
              {"_colorCoordY", light.y},
              {"_colorTemperature", light.color_temperature},
              {"_colorMode", light.color_mode},
              {"_reachable", light.reachable}};
}

// The twelve colours of the phone application's palette.
struct PaletteColor {
  int32_t hue;
  int32_t saturation;
};
constexpr PaletteColor kPalette[] = {
    {64605, 243}, {54606, 254}, {50176, 245}, {44982, 254},
    {38502, 225}, {31538, 254}, {27274, 175}, {18643, 145},
    {14658, 254}, {9373, 254},  {6619, 254},  {3255, 254},
};

}  // namespace

HueModule::HueModule(HttpClient* http_client,
                     ConnectedDeviceInfo* connected_devices, Metrics* metrics,
                     NupnpClient* nupnp_client, SsdpClient* ssdp_client,
                     const base::FilePath& configuration_path)
    : http_client_(http_client),
      connected_devices_(connected_devices),
      metrics_(metrics),
      nupnp_client_(nupnp_client),
      ssdp_client_(ssdp_client),
      configuration_path_(configuration_path) {
  commands_ = {
      {"_localActionConfiguration._configureHueBridge",
       {&HueModule::HandleConfigureHueBridge, 0}},
      {"_localActionConfiguration._addHueBridge",
       {&HueModule::HandleAddHueBridge, 1}},
      {"_localActionConfiguration._pairHueBridge",
       {&HueModule::HandlePairHueBridge, 2}},
      {"_localActionConfiguration._unpairHueBridge",
       {&HueModule::HandleUnpairHueBridge, 3}},
      {"_localActionConfiguration._enableHueBridge",
       {&HueModule::HandleEnableHueBridge, 4}},
      {"_localActionConfiguration._disableHueBridge",
       {&HueModule::HandleDisableHueBridge, 5}},
      {"_hueLocalAction._setLight", {&HueModule::HandleSetLight, 6}},
      {"_hueLocalAction._getLights", {&HueModule::HandleGetLights, 7}},
      {"_hueLocalAction._setRecipe", {&HueModule::HandleSetRecipe, 8}},
      {"_hueLocalAction._setLightAttribute",
       {&HueModule::HandleSetLightAttribute, 9}},
      {"_hueLocalAction._getScenes", {&HueModule::HandleGetScenes, 10}},
      {"_hueLocalAction._recallScene", {&HueModule::HandleRecallScene, 11}},
      {"_localActionConfiguration._listPairableHueBridges",
       {&HueModule::HandleListPairableHueBridges, 12}},
  };
  LoadConfiguration();
  CreateBridgesFromConfiguration();
  ssdp_client_->AddListener(
      [this](const SsdpDevice& device) { return OnSsdpDevice(device); });
  DiscoverBridges();
}

HueModule::~HueModule() = default;

void HueModule::ExecuteCommand(const std::string& command,
                               const json& parameters,
                               ActionCallback callback) {
  auto it = commands_.find(command);
  if (it == commands_.end()) {
    LOG(ERROR) << "Unreachable: unknown command " << command;
    Fail(callback, kInvalidArguments, "Unknown command");
    return;
  }
  metrics_->SendEnumToVix(kHueCommandMetric, it->second.sample,
                          kHueCommandBound);
  (this->*it->second.handler)(parameters, callback);
}

json HueModule::GetState() const {
  json bridges = json::array();
  for (const auto& [id, bridge] : bridges_) {
    json entry = {
        {"_bridgeId", id},
        {"_quillpaneControlEnabled", bridge->quillpane_control_enabled()},
        {"_quillpaneControlPaired", bridge->IsPaired()}};
    if (bridge->polled()) {
      entry["_bridgeReachable"] = bridge->reachable();
      json lights = json::array();
      for (const HueLight& light : bridge->lights()) {
        lights.push_back(LightDictionary(light));
      }
      entry["_lights"] = std::move(lights);
    }
    bridges.push_back(std::move(entry));
  }
  json state = json::object();
  SetValueAtPath(&state, kHueBridgeConfigurationState,
                 json{{"_hueBridges", std::move(bridges)}});
  return state;
}

void HueModule::NotifyStateChanged() {
  if (bridges_.empty()) return;
  RunStateChangedCallback(GetState());
}

std::vector<std::string> HueModule::GetCommands() const {
  std::vector<std::string> names;
  for (const auto& [name, command] : commands_) names.push_back(name);
  return names;
}

// --- bridges -----------------------------------------------------------------

void HueModule::HandleAddHueBridge(const json& parameters,
                                   const ActionCallback& callback) {
  std::string bridge_id;
  if (!GetBridgeId(parameters, callback, &bridge_id)) return;
  if (!FindOrCreateBridge(bridge_id, callback)) return;
  Succeed(callback);
}

void HueModule::HandlePairHueBridge(const json& parameters,
                                    const ActionCallback& callback) {
  std::string bridge_id;
  if (!GetBridgeId(parameters, callback, &bridge_id)) return;
  HueBridge* bridge = FindOrCreateBridge(bridge_id, callback);
  if (!bridge) return;
  if (bridge->IsPaired()) {
    Succeed(callback);
    return;
  }
  bridge->Pair(OnPairing(bridge, callback));
}

void HueModule::HandleUnpairHueBridge(const json& parameters,
                                      const ActionCallback& callback) {
  std::string bridge_id;
  if (!GetBridgeId(parameters, callback, &bridge_id)) return;
  HueBridge* bridge = FindOrCreateBridge(bridge_id, callback);
  if (!bridge) return;
  const std::string username = bridge->username();
  const bool enabled = bridge->quillpane_control_enabled();
  std::vector<HueLight> lights = bridge->ClearUsername();
  bridge->set_quillpane_control_enabled(false);
  if (!PersistAndPublish()) {
    // The file still holds the user name: so does the bridge.
    bridge->RestorePairing(username, std::move(lights));
    bridge->set_quillpane_control_enabled(enabled);
    Fail(callback, kInternalError, kWriteFailed);
    return;
  }
  Succeed(callback);
  if (!lights.empty()) {
    lights = std::vector<HueLight>();
    base::ReleaseFreeMemory();
  }
}

void HueModule::HandleEnableHueBridge(const json& parameters,
                                      const ActionCallback& callback) {
  SetBridgeEnabled(parameters, true, callback);
}

void HueModule::HandleDisableHueBridge(const json& parameters,
                                       const ActionCallback& callback) {
  SetBridgeEnabled(parameters, false, callback);
}

void HueModule::SetBridgeEnabled(const json& parameters, bool enabled,
                                 const ActionCallback& callback) {
  std::string bridge_id;
  if (!GetBridgeId(parameters, callback, &bridge_id)) return;
  HueBridge* bridge = FindOrCreateBridge(bridge_id, callback);
  if (!bridge) return;
  if (bridge->quillpane_control_enabled() != enabled &&
      !SetEnabledAndPersist(bridge, enabled, callback)) {
    return;
  }
  Succeed(callback);
}

bool HueModule::SetEnabledAndPersist(HueBridge* bridge, bool enabled,
                                     const ActionCallback& callback) {
  const bool previous = bridge->quillpane_control_enabled();
  bridge->set_quillpane_control_enabled(enabled);
  if (PersistAndPublish()) return true;
  bridge->set_quillpane_control_enabled(previous);
  Fail(callback, kInternalError, kWriteFailed);
  return false;
}

void HueModule::HandleConfigureHueBridge(const json& parameters,
                                         const ActionCallback& callback) {
  std::string bridge_id;
  if (!GetBridgeId(parameters, callback, &bridge_id)) return;
  bool enabled = false;
  if (!RequireBool(parameters, "_quillpaneControlEnabled",
                   "Missing quillpane control enabled", callback, &enabled)) {
    return;
  }
  HueBridge* bridge = FindOrCreateBridge(bridge_id, callback);
  if (!bridge) return;
  if (bridge->quillpane_control_enabled() == enabled) {
    Succeed(callback);
    return;
  }
  if (enabled && !bridge->IsPaired()) {
    bridge->Pair(OnPairing(bridge, callback));
    return;
  }
  if (!SetEnabledAndPersist(bridge, enabled, callback)) return;
  Succeed(callback);
}

void HueModule::HandleListPairableHueBridges(const json& /*parameters*/,
                                             const ActionCallback& callback) {
  json pairable = json::array();
  for (const auto& [id, bridge] : bridges_) {
    if (!bridge->polled()) {
      Fail(callback, kInternalError, "Hue bridge not polled yet");
      return;
    }
    if (!bridge->IsPaired()) pairable.push_back(id);
  }
  Succeed(callback, json{{"_pairableHueBridges", std::move(pairable)}});
}

void HueModule::OnPairingResult(HueBridge* bridge, bool was_enabled,
                                const ActionCallback& callback, bool success,
                                const ActionError& error) {
  if (success && !PersistAndPublish()) {
    // A user name only in memory would be lost at the next start, with the
    // bridge still counting it as issued: the pairing fails now instead,
    // and can be done again.
    bridge->ClearUsername();
    bridge->set_quillpane_control_enabled(was_enabled);
    Fail(callback, kInternalError, kWriteFailed);
    metrics_->SendEnumToVix(kPairingResultMetric, 1, kPairingResultBound);
    return;
  }
  if (success) {
    Succeed(callback);
    metrics_->SendEnumToVix(kPairingResultMetric, 0, kPairingResultBound);
  } else {
    Fail(callback, error);
    metrics_->SendEnumToVix(kPairingResultMetric, 1, kPairingResultBound);
  }
}

// --- lights ------------------------------------------------------------------

HueBridge* HueModule::FindBridge(const std::string& bridge_id,
                                 const ActionCallback& callback) {
  auto it = bridges_.find(bridge_id);
  if (it == bridges_.end()) {
    Fail(callback, kInvalidArguments, kBridgeNotFound);
    return nullptr;
  }
  return it->second.get();
}

HueBridge* HueModule::FindOrCreateBridge(const std::string& bridge_id,
                                         const ActionCallback& callback) {
  std::string failure;
  HueBridge* bridge = GetOrCreateBridge(bridge_id, &failure);
  if (bridge) return bridge;
  if (!failure.empty()) {
    Fail(callback, kInternalError, failure);
  } else {
    Fail(callback, kInvalidArguments, kBridgeNotFound);
  }
  return nullptr;
}

HueBridge::CompletionCallback HueModule::OnPairing(
    HueBridge* bridge, const ActionCallback& callback) {
  // Bridges live as long as the module.
  const bool was_enabled = bridge->quillpane_control_enabled();
  return [this, bridge, was_enabled, callback](bool success,
                                               const ActionError& error) {
    OnPairingResult(bridge, was_enabled, callback, success, error);
  };
}

void HueModule::HandleSetLight(const json& parameters,
                               const ActionCallback& callback) {
  std::string bridge_id, entity_type;
  int32_t entity_id = 0;
  if (!GetBridgeId(parameters, callback, &bridge_id)) return;
  if (!RequireString(parameters, "_entityType", "Missing entity type", callback,
                     &entity_type)) {
    return;
  }
  if (!RequireInt(parameters, "_entityId", "Missing entity ID", callback,
                  &entity_id)) {
    return;
  }
  ReportLightControlTarget(entity_type);

  json state = json::object();
  bool on = false;
  if (GetBool(parameters, "_on", &on)) {
    state["on"] = on;
    metrics_->SendEnumToVix(kTypeMetric, kControlOnOff, kTypeBound);
    metrics_->SendEnumToVix(kStatusMetric, on ? 0 : 1, kStatusBound);
  }
  int32_t brightness = 0;
  if (GetInt(parameters, "_brightness", &brightness)) {
    state["bri"] = brightness;
    metrics_->SendEnumToVix(kTypeMetric, kControlBrightness, kTypeBound);
    // In 64 bits: 100 times a 32-bit number does not fit in 32.
    const int64_t percent = int64_t{100} * brightness / 254;
    metrics_->SendToVix(kBrightnessMetric, static_cast<int>(percent), 0, 100,
                        20);
  }
  int32_t saturation = 0, hue = 0;
  if (GetInt(parameters, "_sat", &saturation) &&
      GetInt(parameters, "_hue", &hue)) {
    state["sat"] = saturation;
    state["hue"] = hue;
    metrics_->SendEnumToVix(kTypeMetric, kControlHueSaturation, kTypeBound);
    ReportLightControlColor(hue, saturation);
  }
  double x = 0, y = 0;
  if (GetDouble(parameters, "_colorCoordX", &x) &&
      GetDouble(parameters, "_colorCoordY", &y)) {
    state["xy"] = json::array({x, y});
    metrics_->SendEnumToVix(kTypeMetric, kControlColorCoordinates, kTypeBound);
  }
  int32_t color_temperature = 0;
  if (GetInt(parameters, "_colorTemperature", &color_temperature)) {
    state["ct"] = color_temperature;
    metrics_->SendEnumToVix(kTypeMetric, kControlColorTemperature, kTypeBound);
  }
  int32_t transition_time = 0;
  if (GetInt(parameters, "_transitionTime", &transition_time)) {
    state["transitiontime"] = transition_time;
  }

  HueBridge* bridge = FindBridge(bridge_id, callback);
  if (!bridge) return;
  if (!RequireEnabled(*bridge, callback)) return;
  bridge->SetLightState(entity_type, entity_id, state,
                        OnCommandResult(callback));
}

void HueModule::HandleGetLights(const json& parameters,
                                const ActionCallback& callback) {
  std::string bridge_id;
  if (!GetBridgeId(parameters, callback, &bridge_id)) return;
  HueBridge* bridge = FindBridge(bridge_id, callback);
  if (!bridge) return;
  if (!RequireEnabled(*bridge, callback)) return;
  bridge->GetLights([callback](bool success, const ActionError& error,
                               const std::vector<HueLight>& lights) {
    if (!success) {
      Fail(callback, error);
      return;
    }
    json list = json::array();
    for (const HueLight& light : lights) list.push_back(LightDictionary(light));
    Succeed(callback, json{{"_lights", std::move(list)}});
  });
}

void HueModule::HandleSetRecipe(const json& parameters,
                                const ActionCallback& callback) {
  std::string bridge_id, recipe, entity_type;
  int32_t entity_id = 0;
  if (!GetBridgeId(parameters, callback, &bridge_id)) return;
  if (!RequireString(parameters, "_recipe", "Missing recipe parameter",
                     callback, &recipe)) {
    return;
  }
  if (!RequireString(parameters, "_entityType", "Missing entity type", callback,
                     &entity_type)) {
    return;
  }
  if (!RequireInt(parameters, "_entityId", "Missing entity ID", callback,
                  &entity_id)) {
    return;
  }
  ReportLightControlTarget(entity_type);
  HueBridge* bridge = FindBridge(bridge_id, callback);
  if (!bridge) return;
  if (!RequireEnabled(*bridge, callback)) return;
  ReportLightControlRecipe(recipe);
  bridge->SetRecipe(entity_type, entity_id, recipe, OnCommandResult(callback));
}

void HueModule::HandleSetLightAttribute(const json& parameters,
                                        const ActionCallback& callback) {
  std::string bridge_id, name;
  int32_t light_id = 0;
  if (!GetBridgeId(parameters, callback, &bridge_id)) return;
  if (!RequireInt(parameters, "_lightId", "Missing light ID", callback,
                  &light_id)) {
    return;
  }
  if (!RequireString(parameters, "_name", "Missing light name", callback,
                     &name)) {
    return;
  }
  HueBridge* bridge = FindBridge(bridge_id, callback);
  if (!bridge) return;
  bridge->SetLightName(light_id, name, OnCommandResult(callback));
}

void HueModule::HandleGetScenes(const json& parameters,
                                const ActionCallback& callback) {
  std::string bridge_id;
  if (!GetBridgeId(parameters, callback, &bridge_id)) return;
  HueBridge* bridge = FindBridge(bridge_id, callback);
  if (!bridge) return;
  bridge->GetScenes([callback](bool success, const ActionError& error,
                               const HueBridge::Scenes& scenes) {
    if (!success) {
      Fail(callback, error);
      return;
    }
    json list = json::array();
    for (const auto& [id, name] : scenes) {
      list.push_back(json{{"_sceneId", id}, {"_name", name}});
    }
    Succeed(callback, json{{"_scenes", std::move(list)}});
  });
}

void HueModule::HandleRecallScene(const json& parameters,
                                  const ActionCallback& callback) {
  std::string bridge_id, scene_id;
  if (!GetBridgeId(parameters, callback, &bridge_id)) return;
  HueBridge* bridge = FindBridge(bridge_id, callback);
  if (!bridge) return;
  if (!RequireString(parameters, "_sceneId", "Missing scene ID", callback,
                     &scene_id)) {
    return;
  }
  bridge->RecallScene(scene_id, OnCommandResult(callback));
}

void HueModule::ReportLightControlTarget(const std::string& entity_type) {
  int sample = 0;
  if (entity_type == kEntityTypeLight) {
    sample = 1;
  } else if (entity_type == kEntityTypeGroup) {
    sample = 2;
  }
  metrics_->SendEnumToVix(kTargetMetric, sample, kTargetBound);
}

void HueModule::ReportLightControlColor(int32_t hue, int32_t saturation) {
  int sample = 0;
  for (size_t i = 0; i < std::size(kPalette); ++i) {
    if (kPalette[i].hue == hue && kPalette[i].saturation == saturation) {
      sample = static_cast<int>(i) + 1;
      break;
    }
  }
  if (sample == 0) {
    LOG(ERROR) << "Unknown color: hue=" << hue << " sat=" << saturation;
  }
  metrics_->SendEnumToVix(kColorMetric, sample, kColorBound);
}

void HueModule::ReportLightControlRecipe(const std::string& recipe) {
  static const char* const kRecipes[] = {"concentrate", "energize", "reading",
                                         "relax"};
  int sample = 0;
  for (size_t i = 0; i < std::size(kRecipes); ++i) {
    if (recipe == kRecipes[i]) sample = static_cast<int>(i) + 1;
  }
  metrics_->SendEnumToVix(kRecipeMetric, sample, kRecipeBound);
}

// --- configuration and discovery ---------------------------------------------

void HueModule::LoadConfiguration() {
  std::string text;
  if (!base::ReadFileToString(configuration_path_, &text)) {
    // A new device has paired no bridge yet.
    if (!base::PathExists(configuration_path_)) {
      LOG(INFO) << "No bridge configuration yet";
      return;
    }
    LOG(ERROR) << "Failed to read configuration from file";
    return;
  }
  google::protobuf::TextFormat::Parser parser;
  if (!parser.ParseFromString(text, &configuration_)) {
    LOG(ERROR) << "Failed to parse configuration string";
  }
}

void HueModule::CreateBridgesFromConfiguration() {
  // Of entries with the same id, the first counts. A file of an earlier
  // version can name more bridges than are kept: the paired and enabled
  // ones come first, then the others while there is room.
  std::vector<const HueConfiguration::HueBridge*> entries;
  std::set<std::string> ids;
  for (const auto& entry : configuration_.bridge()) {
    if (ids.insert(entry.bridge_id()).second) entries.push_back(&entry);
  }
  size_t left_out = 0;
  for (bool holding : {true, false}) {
    for (const HueConfiguration::HueBridge* entry_pointer : entries) {
      const HueConfiguration::HueBridge& entry = *entry_pointer;
      const bool holds =
          !entry.username().empty() || entry.quillpane_control_enabled();
      if (holds != holding) continue;
      if (bridges_.size() == kMaxHueBridges) {
        ++left_out;
        continue;
      }
      bridges_.emplace(entry.bridge_id(),
                       MakeBridge(entry.bridge_id(), entry.username(),
                                  entry.quillpane_control_enabled()));
    }
  }
  if (left_out) {
    LOG(WARNING) << "Left out " << left_out << " bridges of the configuration";
  }
}

std::unique_ptr<HueBridge> HueModule::MakeBridge(const std::string& bridge_id,
                                                 const std::string& username,
                                                 bool enabled) {
  return std::make_unique<HueBridge>(
      http_client_, connected_devices_, [this]() { OnBridgeStateChanged(); },
      bridge_id, username, enabled);
}

HueBridge* HueModule::GetOrCreateBridge(const std::string& bridge_id,
                                        std::string* failure) {
  auto it = bridges_.find(bridge_id);
  if (it != bridges_.end()) return it->second.get();
  if (connected_devices_->GetIpAddress(bridge_id).empty()) return nullptr;
  if (!MakeRoomForBridge()) {
    LOG_LIMITED(WARNING) << kTooManyBridges;
    if (failure) *failure = kTooManyBridges;
    return nullptr;
  }
  it = bridges_.emplace(bridge_id, MakeBridge(bridge_id, "", false)).first;
  if (!PersistAndPublish()) {
    // Not known after a restart, so not known now: the next command or
    // report that names it tries again.
    bridges_.erase(it);
    if (failure) *failure = kWriteFailed;
    return nullptr;
  }
  return it->second.get();
}

bool HueModule::MakeRoomForBridge() {
  if (bridges_.size() < kMaxHueBridges) return true;
  for (auto it = bridges_.begin(); it != bridges_.end(); ++it) {
    const HueBridge& bridge = *it->second;
    if (!bridge.IsPaired() && !bridge.quillpane_control_enabled() &&
        !bridge.pairing()) {
      // It can be made again from the connected-device table at any time:
      // its entry in the file goes with the next save.
      bridges_.erase(it);
      return true;
    }
  }
  return false;
}

void HueModule::OnBridgeDetected(const std::string& bridge_id,
                                 const std::string& ip_address) {
  if (bridge_id.empty() || ip_address.empty()) return;
  std::string id = bridge_id;
  for (char& c : id) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  VLOG(3) << "Detected a Hue bridge with ID [ " << id << "] and IP ["
          << ip_address << "]";
  connected_devices_->SetIpAddress(id, ip_address);
  GetOrCreateBridge(id);
}

void HueModule::DiscoverBridges() {
  nupnp_client_->Discover([this](bool success, const ActionError& error,
                                 const NupnpClient::BridgeList& bridges) {
    OnNupnpDiscovered(success, error, bridges);
  });
}

void HueModule::OnNupnpDiscovered(bool success, const ActionError& /*error*/,
                                  const NupnpClient::BridgeList& bridges) {
  if (success) {
    for (const auto& [id, address] : bridges) {
      OnBridgeDetected(id, address);
      VLOG(3) << "Hue bridge detected by cloud: " << address;
    }
    return;
  }
  if (discovery_retries_left_ > 0) {
    --discovery_retries_left_;
    DiscoverBridges();
  }
}

bool HueModule::OnSsdpDevice(const SsdpDevice& device) {
  bool bridge = false;
  for (const std::string& token : device.server_tokens) {
    if (base::StartsWith(token, "IpBridge",
                         base::CompareCase::INSENSITIVE_ASCII)) {
      bridge = true;
      break;
    }
  }
  if (!bridge) return false;
  std::string id;
  for (const auto& [name, value] : device.headers) {
    if (base::EqualsCaseInsensitiveASCII(name, "hue-bridgeid")) {
      id = value;
      break;
    }
  }
  OnBridgeDetected(id, device.address);
  VLOG(3) << "Hue bridge detected by SSDP: " << device.address;
  return true;
}

bool HueModule::PersistAndPublish() {
  UpdateConfiguration();
  if (!SaveConfiguration()) return false;
  RunStateChangedCallback(GetState());
  return true;
}

void HueModule::UpdateConfiguration() {
  configuration_.clear_bridge();
  for (const auto& [id, bridge] : bridges_) {
    HueConfiguration::HueBridge* entry = configuration_.add_bridge();
    entry->set_bridge_id(id);
    entry->set_username(bridge->username());
    entry->set_quillpane_control_enabled(bridge->quillpane_control_enabled());
  }
}

bool HueModule::SaveConfiguration() {
  std::string text;
  if (!google::protobuf::TextFormat::PrintToString(configuration_, &text)) {
    LOG(ERROR) << "Failed to serialize configuration to string";
    return false;
  }
  // The file holds the bridges' user names, which grant control of them:
  // readable by this daemon only, and replaced whole so that a crash leaves
  // the old or the new list.
  if (!base::DirectoryExists(configuration_path_.parent_path())) {
    base::CreateDirectory(configuration_path_.parent_path(), 0700);
  }
  if (!base::WriteFileAtomically(configuration_path_, text, 0600)) {
    LOG(ERROR) << kWriteFailed;
    return false;
  }
  return true;
}

void HueModule::OnBridgeStateChanged() { RunStateChangedCallback(GetState()); }

}  // namespace actions
}  // namespace quorvane
