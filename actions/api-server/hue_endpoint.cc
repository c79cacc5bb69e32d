#include "actions/api-server/hue_endpoint.h"

#include <climits>
#include <cstdlib>

#include "platform/base/logging.h"
#include "platform/base/string_util.h"

namespace quorvane {
namespace actions {

namespace {

constexpr char kPairCommand[] = "_localActionConfiguration._pairHueBridge";
constexpr char kUnpairCommand[] = "_localActionConfiguration._unpairHueBridge";
constexpr char kGetLightsCommand[] = "_hueLocalAction._getLights";
constexpr char kSetLightCommand[] = "_hueLocalAction._setLight";
constexpr char kSetRecipeCommand[] = "_hueLocalAction._setRecipe";

// Refuses the request: logs |reason| (text from the request shown with its
// unprintable bytes replaced) and returns false.
bool Refuse(const std::string& reason) {
  std::string printable = reason;
  for (char& c : printable) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  // A client's mistake, not the daemon's.
  LOG_LIMITED(WARNING) << "\"" << printable << "\"";
  return false;
}

// A decimal number as strtol reads it (leading whitespace and a sign, up to
// the first other character; 0 without digits), within 32 bits.
int32_t ToDecimal(const std::string& text) {
  long value = strtol(text.c_str(), nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// Pairing and unpairing differ only in their words.
bool BuildPairing(const std::string& word, const char* option,
                  const char* command, const std::string& method,
                  const std::string& parameter, bool target_present,
                  const std::string& bridge_id, bool guest,
                  std::string* command_name,
                  stavro::VariantDictionary* parameters) {
  if (target_present) {
    return Refuse("Invalid device ID: target ID not needed for " + word +
                  " command");
  }
  if (method != "POST") return Refuse(word + " only allowed for POST request");
  if (guest) return Refuse(word + " only allowed on the primary network");
  if (!parameter.empty() && parameter != option) {
    return Refuse("Invalid parameter for " + word + " action: " + parameter);
  }
  if (!parameter.empty()) (*parameters)[option] = true;
  *command_name = command;
  (*parameters)["_bridgeId"] = bridge_id;
  return true;
}

}  // namespace

HueEndpoint::HueEndpoint()
    : commands_{{"pair", &HueEndpoint::BuildPair},
                {"unpair", &HueEndpoint::BuildUnpair},
                {"lights", &HueEndpoint::BuildLights},
                {"status", &HueEndpoint::BuildStatus},
                {"brightness", &HueEndpoint::BuildBrightness},
                {"color", &HueEndpoint::BuildColor},
                {"recipe", &HueEndpoint::BuildRecipe}} {}

HueEndpoint::~HueEndpoint() = default;

bool HueEndpoint::ParseCommand(const std::vector<std::string>& device_id,
                               const std::string& method,
                               const std::string& command,
                               const std::string& parameter, bool guest,
                               std::string* command_name,
                               stavro::VariantDictionary* parameters) {
  VLOG(2) << "ParseCommand"
          << " method: " << method << " command: " << command
          << " parameter: " << parameter;
  if (device_id.size() != 2 && device_id.size() != 4) {
    return Refuse("Invalid device ID");
  }
  Target target;
  target.bridge_id = device_id[1];
  if (device_id.size() == 4) {
    if (device_id[2] != "group" && device_id[2] != "light") {
      return Refuse("Invalid ID type: " + device_id[2]);
    }
    target.entity_type = device_id[2];
    target.entity_id = ToDecimal(device_id[3]);
  }
  auto it = commands_.find(command);
  if (it == commands_.end()) return Refuse("Unknown request: " + command);
  return it->second(method, parameter, target, guest, command_name, parameters);
}

bool HueEndpoint::BuildPair(const std::string& method,
                            const std::string& parameter, const Target& target,
                            bool guest, std::string* command_name,
                            stavro::VariantDictionary* parameters) {
  return BuildPairing("pair", kAutoShare, kPairCommand, method, parameter,
                      target.present(), target.bridge_id, guest, command_name,
                      parameters);
}

bool HueEndpoint::BuildUnpair(const std::string& method,
                              const std::string& parameter,
                              const Target& target, bool guest,
                              std::string* command_name,
                              stavro::VariantDictionary* parameters) {
  return BuildPairing("unpair", kAutoUnshare, kUnpairCommand, method, parameter,
                      target.present(), target.bridge_id, guest, command_name,
                      parameters);
}

bool HueEndpoint::BuildLights(const std::string& method,
                              const std::string& parameter,
                              const Target& target, bool /*guest*/,
                              std::string* command_name,
                              stavro::VariantDictionary* parameters) {
  if (target.present()) {
    return Refuse("Invalid device ID: target ID not needed for lights command");
  }
  if (!parameter.empty()) {
    return Refuse("Parameter not needed for lights command");
  }
  if (method != "GET") return Refuse("lights only allowed for GET request");
  *command_name = kGetLightsCommand;
  (*parameters)["_bridgeId"] = target.bridge_id;
  return true;
}

namespace {

// The checks every command on a light or group makes, in their order.
bool CheckTargetCommand(const std::string& word, const char* parameter_text,
                        const std::string& method, const std::string& parameter,
                        bool target_present) {
  if (!target_present) {
    return Refuse("Invalid device ID: target ID needed for " + word +
                  " request");
  }
  if (parameter.empty()) return Refuse(parameter_text);
  if (method != "POST") return Refuse(word + " only allowed for POST request");
  return true;
}

void PutTarget(const std::string& bridge_id, const std::string& entity_type,
               int32_t entity_id, stavro::VariantDictionary* parameters) {
  (*parameters)["_bridgeId"] = bridge_id;
  (*parameters)["_entityType"] = entity_type;
  (*parameters)["_entityId"] = entity_id;
}

}  // namespace

bool HueEndpoint::BuildStatus(const std::string& method,
                              const std::string& parameter,
                              const Target& target, bool /*guest*/,
                              std::string* command_name,
                              stavro::VariantDictionary* parameters) {
  if (!CheckTargetCommand("status", "Parameter is required for status command",
                          method, parameter, target.present())) {
    return false;
  }
  *command_name = kSetLightCommand;
  PutTarget(target.bridge_id, target.entity_type, target.entity_id, parameters);
  (*parameters)["_on"] = parameter == "on";
  return true;
}

bool HueEndpoint::BuildBrightness(const std::string& method,
                                  const std::string& parameter,
                                  const Target& target, bool /*guest*/,
                                  std::string* command_name,
                                  stavro::VariantDictionary* parameters) {
  if (!CheckTargetCommand("brightness",
                          "Parameter is required for brightness command",
                          method, parameter, target.present())) {
    return false;
  }
  *command_name = kSetLightCommand;
  PutTarget(target.bridge_id, target.entity_type, target.entity_id, parameters);
  (*parameters)["_brightness"] = ToDecimal(parameter);
  (*parameters)["_transitionTime"] = int32_t{1};
  return true;
}

bool HueEndpoint::BuildColor(const std::string& method,
                             const std::string& parameter, const Target& target,
                             bool /*guest*/, std::string* command_name,
                             stavro::VariantDictionary* parameters) {
  if (!CheckTargetCommand("color", "Parameter is required for color command",
                          method, parameter, target.present())) {
    return false;
  }
  const std::vector<std::string> parts = base::SplitString(
      parameter, ":", base::TRIM_WHITESPACE, base::SPLIT_WANT_ALL);
  const std::string invalid = "Invalid color parameter: " + parameter;
  if (parts[0] == "hs") {
    if (parts.size() != 3) return Refuse(invalid);
    (*parameters)["_hue"] = ToDecimal(parts[1]);
    (*parameters)["_sat"] = ToDecimal(parts[2]);
  } else if (parts[0] == "xy") {
    if (parts.size() != 3) return Refuse(invalid);
    double x = 0;
    double y = 0;
    if (!base::StringToDouble(parts[1], &x) ||
        !base::StringToDouble(parts[2], &y)) {
      return Refuse("Failed to parse XY coordinates: " + parameter);
    }
    (*parameters)["_colorCoordX"] = x;
    (*parameters)["_colorCoordY"] = y;
  } else if (parts[0] == "ct") {
    if (parts.size() != 2) return Refuse(invalid);
    (*parameters)["_colorTemperature"] = ToDecimal(parts[1]);
  } else {
    return Refuse(invalid);
  }
  *command_name = kSetLightCommand;
  PutTarget(target.bridge_id, target.entity_type, target.entity_id, parameters);
  return true;
}

bool HueEndpoint::BuildRecipe(const std::string& method,
                              const std::string& parameter,
                              const Target& target, bool /*guest*/,
                              std::string* command_name,
                              stavro::VariantDictionary* parameters) {
  if (!CheckTargetCommand("recipe", "Parameter is required for recipe request",
                          method, parameter, target.present())) {
    return false;
  }
  *command_name = kSetRecipeCommand;
  PutTarget(target.bridge_id, target.entity_type, target.entity_id, parameters);
  (*parameters)["_recipe"] = parameter;
  return true;
}

}  // namespace actions
}  // namespace quorvane
