#include "actions/api-server/hue_endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/log_rate_limit.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"

namespace quorvane {
namespace actions {
namespace {

using stavro::VariantDictionary;

struct Case {
  const char* method;
  // The device path after "/api/v1/connected-devices/".
  const char* path;
  bool guest;
  const char* command;
  VariantDictionary parameters;
};

// Splits |path| as the connected-devices handler does.
bool Parse(const Case& c, std::string* command_name,
           VariantDictionary* parameters) {
  std::vector<std::string> pieces = base::SplitString(
      c.path, "/", base::TRIM_WHITESPACE, base::SPLIT_WANT_ALL);
  std::vector<std::string> device_id = base::SplitString(
      pieces[0], ":", base::TRIM_WHITESPACE, base::SPLIT_WANT_ALL);
  HueEndpoint endpoint;
  return endpoint.ParseCommand(device_id, c.method, pieces[1],
                               pieces.size() > 2 ? pieces[2] : "", c.guest,
                               command_name, parameters);
}

TEST(HueEndpointTest, Grammar) {
  const std::string kPair = "_localActionConfiguration._pairHueBridge";
  const std::string kUnpair = "_localActionConfiguration._unpairHueBridge";
  const std::string kSetLight = "_hueLocalAction._setLight";
  auto target = [](const char* type, int32_t id) {
    return VariantDictionary{{"_bridgeId", std::string("B")},
                             {"_entityType", std::string(type)},
                             {"_entityId", id}};
  };
  auto with = [](VariantDictionary base, VariantDictionary more) {
    for (auto& [key, value] : more) base[key] = value;
    return base;
  };
  const VariantDictionary bridge{{"_bridgeId", std::string("B")}};
  const Case kCases[] = {
      {"POST", "hue:B/pair/autoshare", false, kPair.c_str(),
       with(bridge, {{"autoshare", true}})},
      {"POST", "hue:B/pair", false, kPair.c_str(), bridge},
      {"POST", "hue:B/unpair/autounshare", false, kUnpair.c_str(),
       with(bridge, {{"autounshare", true}})},
      {"GET", "hue:B/lights", true, "_hueLocalAction._getLights", bridge},
      {"POST", "hue:B:light:3/status/on", true, kSetLight.c_str(),
       with(target("light", 3), {{"_on", true}})},
      {"POST", "hue:B:light:3/status/ON", false, kSetLight.c_str(),
       with(target("light", 3), {{"_on", false}})},
      {"POST", "hue:B:group:1/brightness/128", false, kSetLight.c_str(),
       with(target("group", 1),
            {{"_brightness", int32_t{128}}, {"_transitionTime", int32_t{1}}})},
      {"POST", "hue:B:group:1/brightness/bright", false, kSetLight.c_str(),
       with(target("group", 1),
            {{"_brightness", int32_t{0}}, {"_transitionTime", int32_t{1}}})},
      {"POST", "hue:B:light:2/color/xy:0.3:0.4", false, kSetLight.c_str(),
       with(target("light", 2),
            {{"_colorCoordX", 0.3}, {"_colorCoordY", 0.4}})},
      {"POST", "hue:B:light:2/color/hs:100:-5x", false, kSetLight.c_str(),
       with(target("light", 2),
            {{"_hue", int32_t{100}}, {"_sat", int32_t{-5}}})},
      {"POST", "hue:B:light:2/color/ct:300", false, kSetLight.c_str(),
       with(target("light", 2), {{"_colorTemperature", int32_t{300}}})},
      {"POST", "hue:B:group:0/recipe/R", true, "_hueLocalAction._setRecipe",
       with(target("group", 0), {{"_recipe", std::string("R")}})},
      // A number part without digits is entity 0.
      {"POST", "hue:B:light:x/status/on", false, kSetLight.c_str(),
       with(target("light", 0), {{"_on", true}})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path +
                 (c.guest ? " (guest)" : ""));
    std::string command_name;
    VariantDictionary parameters;
    ASSERT_TRUE(Parse(c, &command_name, &parameters));
    EXPECT_EQ(c.command, command_name);
    EXPECT_EQ(c.parameters, parameters);
  }
}

TEST(HueEndpointTest, Refusals) {
  const struct {
    const char* method;
    const char* path;
    bool guest;
    const char* reason;
  } kCases[] = {
      {"POST", "hue/pair", false, "Invalid device ID"},
      {"POST", "hue:B:light/status/on", false, "Invalid device ID"},
      {"POST", "hue:B:lamp:1/status/on", false, "Invalid ID type: lamp"},
      {"POST", "hue:B/dance", false, "Unknown request: dance"},
      {"POST", "hue:B:light:1/pair", true,
       "Invalid device ID: target ID not needed for pair command"},
      {"GET", "hue:B/pair", true, "pair only allowed for POST request"},
      {"POST", "hue:B/pair", true, "pair only allowed on the primary network"},
      {"POST", "hue:B/pair/share", false,
       "Invalid parameter for pair action: share"},
      {"POST", "hue:B:group:2/unpair", false,
       "Invalid device ID: target ID not needed for unpair command"},
      {"GET", "hue:B/unpair", false, "unpair only allowed for POST request"},
      {"POST", "hue:B/unpair", true,
       "unpair only allowed on the primary network"},
      {"POST", "hue:B/unpair/autoshare", false,
       "Invalid parameter for unpair action: autoshare"},
      {"GET", "hue:B:light:1/lights", false,
       "Invalid device ID: target ID not needed for lights command"},
      {"GET", "hue:B/lights/all", false,
       "Parameter not needed for lights command"},
      {"POST", "hue:B/lights", false, "lights only allowed for GET request"},
      {"POST", "hue:B/status/on", false,
       "Invalid device ID: target ID needed for status request"},
      {"POST", "hue:B:light:1/status", false,
       "Parameter is required for status command"},
      {"GET", "hue:B:light:1/status/on", false,
       "status only allowed for POST request"},
      {"POST", "hue:B/brightness/1", false,
       "Invalid device ID: target ID needed for brightness request"},
      {"POST", "hue:B:light:1/brightness", false,
       "Parameter is required for brightness command"},
      {"GET", "hue:B:light:1/brightness/1", false,
       "brightness only allowed for POST request"},
      {"POST", "hue:B/color/ct:1", false,
       "Invalid device ID: target ID needed for color request"},
      {"POST", "hue:B:light:1/color", false,
       "Parameter is required for color command"},
      {"GET", "hue:B:light:1/color/ct:1", false,
       "color only allowed for POST request"},
      {"POST", "hue:B:light:1/color/xy:0.3", false,
       "Invalid color parameter: xy:0.3"},
      {"POST", "hue:B:light:1/color/xy:a:b", false,
       "Failed to parse XY coordinates: xy:a:b"},
      {"POST", "hue:B:light:1/color/XY:0.3:0.4", false,
       "Invalid color parameter: XY:0.3:0.4"},
      {"POST", "hue:B:light:1/color/hs:1", false,
       "Invalid color parameter: hs:1"},
      {"POST", "hue:B:light:1/color/ct:1:2", false,
       "Invalid color parameter: ct:1:2"},
      {"POST", "hue:B/recipe/R", false,
       "Invalid device ID: target ID needed for recipe request"},
      {"POST", "hue:B:group:0/recipe", false,
       "Parameter is required for recipe request"},
      {"GET", "hue:B:group:0/recipe/R", false,
       "recipe only allowed for POST request"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path +
                 (c.guest ? " (guest)" : ""));
    // Every refusal logs through one rate-limited line.
    logging::ResetLogRateLimitsForTesting();
    logging::ScopedLogCapture log;
    std::string command_name;
    VariantDictionary parameters;
    EXPECT_FALSE(
        Parse({c.method, c.path, c.guest, "", {}}, &command_name, &parameters));
    EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                             std::string("\"") + c.reason + "\""));
    EXPECT_TRUE(parameters.empty());
  }
}

}  // namespace
}  // namespace actions
}  // namespace quorvane
